#include "help_dialog.hpp"

#include "ui_hooks.hpp"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

namespace {
bool is_regular_file(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && info.isFile();
}
}  // namespace

HelpDialog::HelpDialog(const QString& help_path, QWidget* parent)
    : QDialog(parent), help_path_(QFileInfo(help_path).absoluteFilePath()) {
  setWindowTitle(QStringLiteral("Tavelin Halvern — Help"));
  resize(820, 640);
  setMinimumSize(560, 420);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(14, 14, 14, 14);
  lay->setSpacing(10);

  auto* title = new QLabel(QStringLiteral("USER HELP"), this);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);

  browser = new QTextBrowser(this);
  browser->setOpenExternalLinks(true);  // outside locations go to the system's browser
  lay->addWidget(browser, 1);

  auto* box = new QDialogButtonBox(QDialogButtonBox::Close, this);
  QPushButton* open = box->addButton(QStringLiteral("Open in browser"), QDialogButtonBox::ActionRole);
  connect(open, &QPushButton::clicked, this, &HelpDialog::_open_in_browser);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::accept);  // Close closes as accepted
  lay->addWidget(box);

  _load_help();
}

void HelpDialog::_load_help() {
  if (!is_regular_file(help_path_)) {
    browser->setPlainText(QStringLiteral("Help file not found:\n%1\n\nExpected file: "
                                         "Tavelin_Halvern_GUI_Help.html (same folder as "
                                         "Tavelin_Halvern_GUI).")
                              .arg(help_path_));
    return;
  }
  // By URL, so that relative links and images resolve against the file's folder.
  browser->setSource(QUrl::fromLocalFile(help_path_));
}

void HelpDialog::_open_in_browser() {
  if (!is_regular_file(help_path_)) {
    ui_hooks().warning(this, QStringLiteral("Tavelin Halvern"),
                       QStringLiteral("Help file not found:\n%1").arg(help_path_));
    return;
  }
  ui_hooks().open_url(QUrl::fromLocalFile(help_path_));
}

}  // namespace Tavelin_Halvern::gui
