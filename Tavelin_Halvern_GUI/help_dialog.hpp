#pragma once
/// The Help dialog: the user help page from the application's folder, with a button that opens
/// it in the system's browser.

#include <QDialog>
#include <QString>

class QTextBrowser;
class QUrl;

namespace Tavelin_Halvern::gui {

class HelpDialog : public QDialog {
  Q_OBJECT
 public:
  HelpDialog(const QString& help_path, QWidget* parent = nullptr);

  void _load_help();
  void _open_in_browser();
  /// A link clicked in the page: the help's own pages and sections here, others on the desktop.
  void _follow_link(const QUrl& link);

  QTextBrowser* browser = nullptr;

 private:
  QString help_path_;
};

/// `html` with every colour of the default theme replaced by the same role's colour in the
/// current theme (the help page is written in the default colours).
QString themed_html(const QString& html);

}  // namespace Tavelin_Halvern::gui
