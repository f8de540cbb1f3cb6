#pragma once
/// The Help dialog: the user help page from the application's folder, with a button that opens
/// it in the system's browser.

#include <QDialog>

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

}  // namespace Tavelin_Halvern::gui
