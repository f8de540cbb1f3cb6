#include "help_dialog.hpp"

#include "theme.hpp"
#include "ui_hooks.hpp"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

namespace {
bool is_regular_file(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && info.isFile();
}

// Shows HTML pages in the colours of the theme in effect.
class ThemedBrowser : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;
  QVariant loadResource(int type, const QUrl& name) override {
    QVariant data = QTextBrowser::loadResource(type, name);
    if (type != QTextDocument::HtmlResource || !data.isValid()) return data;
    const QString html =
        data.userType() == QMetaType::QString ? data.toString() : QString::fromUtf8(data.toByteArray());
    return themed_html(html);
  }
};
}  // namespace

QString themed_html(const QString& html) {
  // The page is written in the default theme's colours; each is replaced by its role's colour
  // now (in one pass, so a colour already replaced is not replaced again).
  static const QRegularExpression hex(QStringLiteral("#[0-9A-Fa-f]{6}\\b"));
  QString out;
  out.reserve(html.size());
  qsizetype last = 0;
  for (auto it = hex.globalMatch(html); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    QString color = m.captured();
    for (const auto& [role, fallback] : DEFAULT_COLORS)
      if (fallback.compare(color, Qt::CaseInsensitive) == 0) {
        color = COLORS.value(role, fallback);
        break;
      }
    out += QStringView(html).mid(last, m.capturedStart() - last);
    out += color;
    last = m.capturedEnd();
  }
  out += QStringView(html).mid(last);
  return out;
}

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

  browser = new ThemedBrowser(this);
  // Links are followed here so that one the desktop cannot open says so (QTextBrowser's own
  // external-link handling ignores a failure).
  browser->setOpenLinks(false);
  connect(browser, &QTextBrowser::anchorClicked, this, &HelpDialog::_follow_link);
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

void HelpDialog::_follow_link(const QUrl& link) {
  const QUrl url = browser->source().resolved(link);
  // Sections and pages of the help stay in this window; everything else goes to the desktop.
  const QString suffix = QFileInfo(url.toLocalFile()).suffix().toLower();
  if (url.isLocalFile() && (suffix == QLatin1String("html") || suffix == QLatin1String("htm")) &&
      is_regular_file(url.toLocalFile())) {
    browser->setSource(url);
    return;
  }
  if (!ui_hooks().open_url(url))
    ui_hooks().warning(this, QStringLiteral("Tavelin Halvern"),
                       QStringLiteral("The link could not be opened (is a default application set up for it?):\n%1")
                           .arg(url.toDisplayString()));
}

void HelpDialog::_open_in_browser() {
  if (!is_regular_file(help_path_)) {
    ui_hooks().warning(this, QStringLiteral("Tavelin Halvern"),
                       QStringLiteral("Help file not found:\n%1").arg(help_path_));
    return;
  }
  // Where no browser is set up the desktop refuses quietly; say so rather than do nothing.
  if (!ui_hooks().open_url(QUrl::fromLocalFile(help_path_)))
    ui_hooks().warning(this, QStringLiteral("Tavelin Halvern"),
                       QStringLiteral("The help page could not be opened in a web browser (is a default "
                                      "browser set up?):\n%1\n\nIt stays readable in this window.")
                           .arg(help_path_));
}

}  // namespace Tavelin_Halvern::gui
