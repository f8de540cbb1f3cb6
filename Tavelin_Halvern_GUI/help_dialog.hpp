#pragma once
/// The Help dialog: the user help page from the application's folder, with a button that opens
/// it in the system's browser.

#include <QDialog>
#include <QString>

class QTextBrowser;

namespace Tavelin_Halvern::gui {

class HelpDialog : public QDialog {
  Q_OBJECT
 public:
  HelpDialog(const QString& help_path, QWidget* parent = nullptr);

  void _load_help();
  void _open_in_browser();

  QTextBrowser* browser = nullptr;

 private:
  QString help_path_;
};

/// `html` with every colour of the default theme replaced by the same role's colour in the
/// current theme (the help page is written in the default colours).
QString themed_html(const QString& html);

}  // namespace Tavelin_Halvern::gui
