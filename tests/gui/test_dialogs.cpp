// Configuration, Help, About and Sponsors dialogs, with and without their data files.
#include "about_dialog.hpp"
#include "config_dialog.hpp"
#include "help_dialog.hpp"
#include "sponsors_dialog.hpp"
#include "theme.hpp"
#include "ui_hooks.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

using namespace Tavelin_Halvern::gui;

namespace {

// One recorded box; kind is "information", "warning", "critical" or "question".
struct Box {
  QString kind, title, text;
};

// Truncate replaces any earlier contents. A failed open fails the test, and QVERIFY returns only
// from this helper.
void write_all(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Returns an empty array when the file cannot be opened, so a missing file compares unequal to any
// non-empty expected contents.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns the first button whose visible text matches exactly, or nullptr when none does.
QPushButton* button(QWidget* w, const QString& text) {
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Compares red, green, blue and alpha channel by channel, by default within 12 each. The frame
// check below widens this to 40.
bool near(QColor a, QColor b, int tolerance = 12) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

}  // namespace

// Every test gets a fresh temporary folder as the application folder, and hooks that record boxes,
// questions, colour picks and URL openings instead of showing anything.
class DialogsTest : public QObject {
  Q_OBJECT
  QList<Box> boxes_;
  // Returned to every yes/no question; false means No.
  bool answer_ = false;
  // Returned by the colour picker. The default, invalid colour acts as a cancelled pick.
  QColor picked_;
  // Titles of every colour-picker call, in order.
  QStringList picker_titles_;
  // Every URL passed to the open hook, whether or not opening succeeded.
  QList<QUrl> opened_;
  // Held by unique_ptr so init can replace it. The previous folder is removed when its
  // QTemporaryDir is destroyed.
  std::unique_ptr<QTemporaryDir> dir_;

  // Maps a file name into the current test's temporary folder.
  QString path(const char* name) const { return dir_->filePath(QString::fromUtf8(name)); }

 private slots:
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    // The configuration file and default data files are looked up here, so tests never touch a
    // real installation.
    set_application_folder(dir_->path());
    apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
    boxes_.clear();
    answer_ = false;
    picked_ = QColor();
    picker_titles_.clear();
    opened_.clear();
    // These hooks replace message boxes, the colour picker and URL opening, and write into the
    // fields above for the tests to inspect.
    auto& h = ui_hooks();
    h.information = [this](QWidget*, const QString& t, const QString& x) { boxes_.append({"information", t, x}); };
    h.warning = [this](QWidget*, const QString& t, const QString& x) { boxes_.append({"warning", t, x}); };
    h.critical = [this](QWidget*, const QString& t, const QString& x) { boxes_.append({"critical", t, x}); };
    h.ask_yes_no = [this](QWidget*, const QString& t, const QString& x) {
      boxes_.append({"question", t, x});
      return answer_;
    };
    h.pick_color = [this](QWidget*, const QColor&, const QString& title) {
      picker_titles_ << title;
      return picked_;
    };
    h.open_url = [this](const QUrl& url) {
      opened_ << url;
      // Opening is reported as successful unless a test replaces this hook.
      return true;
    };
  }
  // Restores the hooks, clears the application folder and reapplies the default theme, because all
  // three are global.
  void cleanup() {
    reset_ui_hooks();
    set_application_folder({});
    apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
  }

  // ---- Configuration ------------------------------------------------------------------------

  void config_lists_roles_with_readable_swatches() {
    ConfigDialog d;
    QCOMPARE(d.objectName(), QString("ConfigDialog"));
    QCOMPARE(d.windowTitle(), QString("Tavelin Halvern — Configuration"));
    QStringList labels;
    // Collects only the labels named "Muted" inside the scroll area's contents, in creation order.
    // They must match the labels of COLOR_LABELS in the same order.
    for (QLabel* l : d.findChild<QScrollArea*>()->widget()->findChildren<QLabel*>())
      if (l->objectName() == "Muted") labels << l->text();
    QStringList expected;
    for (const auto& [role, label] : COLOR_LABELS) expected << label;
    QCOMPARE(labels, expected);
    QVERIFY(d.findChildren<QLabel*>().size() > 0);
    bool found_path = false;
    // Looks for the label that names the configuration file inside the temporary folder.
    for (QLabel* l : d.findChildren<QLabel*>())
      found_path |= l->text() == "Config file: " + path("Tavelin_Halvern_GUI_config.json");
    QVERIFY(found_path);

    QStringList dark_text;
    for (const auto& [role, color] : DEFAULT_COLORS) {
      // Each swatch shows its colour's code as text and uses that colour as its background.
      QCOMPARE(d._swatches[role]->text(), color);
      QVERIFY(d._swatches[role]->styleSheet().contains("background-color: " + color));
      // Collects the roles whose swatch uses the dark text colour; under the default colours only
      // text and brass_light do.
      if (d._swatches[role]->styleSheet().contains("; color: #141A20;")) dark_text << role;
    }
    QCOMPARE(dark_text, QStringList({"text", "brass_light"}));  // danger (159) stays light
    QCOMPARE(d.font_family->currentText(), QString("Segoe UI"));
    QCOMPARE(d.font_size->minimum(), 8);
    QCOMPARE(d.font_size->maximum(), 20);
    // The default font, size range and style, as set by DEFAULT_STYLE.
    QCOMPARE(d.qt_style->currentText(), QString("Fusion"));
  }

  // A swatch with the keyboard focus shows it, whatever its colour.
  void config_swatch_shows_keyboard_focus() {
    // The dialog is shown and made active, because keyboard focus is only drawn in an active
    // window.
    ConfigDialog d;
    d.show();
    QApplication::setActiveWindow(&d);
    QVERIFY(QTest::qWaitForWindowActive(&d));
    for (const QString role : {"bg", "teal", "text"}) {
      QPushButton* swatch = d._swatches[role];
      // Moves focus away first, so the "before" grab shows the swatch without focus.
      d.font_size->setFocus(Qt::TabFocusReason);
      QApplication::processEvents();
      const QImage before = swatch->grab().toImage();
      swatch->setFocus(Qt::TabFocusReason);
      QVERIFY(swatch->hasFocus());
      QApplication::processEvents();
      const QImage after = swatch->grab().toImage();
      // A ring: changed pixels along the whole top edge, in the text colour.
      const QColor ring(swatch_text_color(DEFAULT_COLORS.value(role)));
      int changed = 0;
      // Scans the top three pixel rows. A pixel counts only if it changed and now exactly equals
      // the ring colour.
      for (int x = 0; x < after.width(); ++x)
        for (int y = 0; y < 3; ++y)
          changed += after.pixelColor(x, y) != before.pixelColor(x, y) && after.pixelColor(x, y) == ring;
      // At least half the width must count. For a 100-pixel swatch that is 50 ring pixels.
      QVERIFY2(changed >= after.width() / 2,
               qPrintable(
                   QStringLiteral("%1: %2 ring pixels on a %3 wide swatch").arg(role).arg(changed).arg(after.width())));
    }
  }

  void config_pick_changes_only_the_working_copy_until_preview() {
    ConfigDialog d;
    // picked_ is still invalid here, so the pick counts as cancelled and the working colour is
    // unchanged.
    d._pick_color("teal");  // cancelled
    QCOMPARE(d._colors.value("teal"), QString("#3DB8A8"));
    // The picker's title names the role's label and its key.
    QCOMPARE(picker_titles_, QStringList({"Choose color — Highlight (teal)"}));

    // A pick is stored as an upper-case hex code in the working copy and on the swatch.
    picked_ = QColor(0x12, 0xab, 0xef);
    d._pick_color("teal");
    QCOMPARE(d._colors.value("teal"), QString("#12ABEF"));
    QCOMPARE(d._swatches["teal"]->text(), QString("#12ABEF"));
    QCOMPARE(COLORS.value("teal"), QString("#3DB8A8"));  // the application is unchanged

    // A border colour is checked through the bg swatch, whose style uses it for its border.
    picked_ = QColor("#445566");
    d._pick_color("border");
    d.font_size->setValue(14);
    // Preview applies the working copy to the global colours, the style and the application
    // stylesheet, without writing a file or showing a box.
    d._preview();
    QCOMPARE(COLORS.value("teal"), QString("#12ABEF"));
    QCOMPARE(STYLE.font_size, 14);
    QVERIFY(qApp->styleSheet().contains("#12ABEF"));
    QVERIFY(d._swatches["bg"]->styleSheet().contains("border: 1px solid #445566"));
    QVERIFY(!QFile::exists(path("Tavelin_Halvern_GUI_config.json")));
    QVERIFY(boxes_.isEmpty());
  }

  void config_save_writes_the_file_and_reports_its_path() {
    ConfigDialog d;
    picked_ = QColor("#010203");
    d._pick_color("bg");
    // The family is typed with surrounding spaces; the saved style below has them trimmed.
    d.font_family->setCurrentText("  My Family ");
    d.font_size->setValue(12);
    d._save();
    const QString file = path("Tavelin_Halvern_GUI_config.json");
    ThemeConfig expected = default_theme_config();
    expected.colors.set("bg", "#010203");
    expected.style = StyleSettings{"My Family", 12, "Fusion"};
    // Compares the file byte for byte with theme_config_text of the expected config, so any change
    // in format fails.
    QCOMPARE(read_all(file), QByteArray::fromStdString(theme_config_text(expected)));
    // Save also applies the colours to the application.
    QCOMPARE(COLORS.value("bg"), QString("#010203"));
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].title, QString("Tavelin Halvern"));
    QCOMPARE(boxes_[0].text, "Configuration saved:\n" + file);

    // Opened again, the hand-typed family heads the list.
    ConfigDialog again;
    // The family typed by hand is the first item in the list.
    QCOMPARE(again.font_family->itemText(0), QString("My Family"));
    QCOMPARE(again.font_family->currentText(), QString("My Family"));
  }

  void config_save_failure_is_reported_without_confirmation() {
    // A folder with the configuration file's name makes the write fail.
    QDir(dir_->path()).mkdir("Tavelin_Halvern_GUI_config.json");  // a folder in the way
    ConfigDialog d;
    d._save();
    // Only the warning appears; there is no "saved" box.
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].kind, QString("warning"));
  }

  void config_unknown_style_shows_and_saves_fusion() {
    // Applying an unknown style name is expected to leave Fusion in effect.
    apply_app_theme(std::nullopt, StyleSettings{"Segoe UI", 10, "NoSuchStyle"});
    ConfigDialog d;
    // The dialog shows the style in effect, not the unknown name.
    QCOMPARE(d.qt_style->currentText(), QString("Fusion"));
    d._save();
    // The file written names Fusion.
    QCOMPARE(load_theme_config(path("Tavelin_Halvern_GUI_config.json")).style.qt_style, QString("Fusion"));
  }

  // The style shown is the one in effect: a configured style this system lacks fell back to
  // Fusion when applied, and is listed but cannot be chosen.
  void config_shows_the_style_in_effect_data() {
    QTest::addColumn<QString>("configured");
    QTest::newRow("available") << "Windows";
    QTest::newRow("other case") << "fusion";
    QTest::newRow("listed, maybe not here") << "windowsvista";
    QTest::newRow("unknown") << "NoSuchStyle";
  }
  void config_shows_the_style_in_effect() {
    QFETCH(QString, configured);
    apply_app_theme(std::nullopt, StyleSettings{"Segoe UI", 10, configured});
    // Which styles exist depends on the system, so the expected entry is worked out here.
    const QStringList keys = QStyleFactory::keys();
    ConfigDialog d;
    // Fusion is expected unless one of the three listed entries exists here and matches the
    // configured name ignoring case. Then its listed spelling is expected, so "fusion" shows
    // "Fusion".
    QString expected = "Fusion";
    for (const QString entry : {"Fusion", "Windows", "windowsvista"})
      if (keys.contains(entry, Qt::CaseInsensitive) && entry.compare(configured, Qt::CaseInsensitive) == 0)
        expected = entry;
    QCOMPARE(d.qt_style->currentText(), expected);
    auto* model = qobject_cast<QStandardItemModel*>(d.qt_style->model());
    QVERIFY(model);
    for (int i = 0; i < d.qt_style->count(); ++i)
      QCOMPARE(model->item(i)->isEnabled(), keys.contains(d.qt_style->itemText(i), Qt::CaseInsensitive));
  }

  // The dialog says where Save writes: beside the application when its folder is writable,
  // otherwise in the user's configuration folder; the confirmation names the same file.
  void config_says_where_the_file_goes_data() {
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QString>("place");
    QTest::newRow("application folder writable") << true << "next to the application";
    QTest::newRow("no application folder") << false << "to your configuration folder";
  }
  void config_says_where_the_file_goes() {
    QFETCH(bool, writable);
    QFETCH(QString, place);
    QStandardPaths::setTestModeEnabled(true);  // never the real user's folder
    // Pointing the application folder at a folder that does not exist makes the file go to the
    // configuration folder.
    if (!writable) set_application_folder(path("not-there"));
    const QString file = config_file_path();
    // The file sits in the temporary folder only in the writable case.
    QCOMPARE(QFileInfo(file).absolutePath() == QFileInfo(path("")).absoluteFilePath(), writable);
    ConfigDialog d;
    QStringList muted;
    for (QLabel* l : d.findChildren<QLabel*>("Muted")) muted << l->text();
    // The first "Muted" label explains where Save writes; the second names the file.
    QCOMPARE(muted.value(0), "Customize colors and style. Save writes Tavelin_Halvern_GUI_config.json " + place +
                                 " so the theme is restored on the next startup. Reset restores the built-in "
                                 "defaults.");
    QCOMPARE(muted.value(1), "Config file: " + file);
    d._save();
    // Save reports the same file the dialog showed.
    QCOMPARE(boxes_.last().text, "Configuration saved:\n" + file);
    QVERIFY(QFile::exists(file));
    // Removes the file from the test-mode configuration folder, so runs do not leave files behind.
    if (!writable) QFile::remove(file);
    QStandardPaths::setTestModeEnabled(false);
  }

  void config_reset_asks_then_restores_defaults_and_removes_the_file() {
    const QString file = path("Tavelin_Halvern_GUI_config.json");
    // A non-default bg, font, size and style are both applied and saved, so Reset has something to
    // undo.
    StringMap colors = DEFAULT_COLORS;
    colors.set("bg", "#000000");
    apply_app_theme(colors, StyleSettings{"Inter", 15, "Windows"});
    save_theme_config(ThemeConfig{1, COLORS, STYLE}, file);

    ConfigDialog d;
    // The dialog opens with the style in effect, here font size 15.
    QCOMPARE(d.font_size->value(), 15);
    d._reset();  // answered No
    QCOMPARE(boxes_.size(), 1);
    // The question names the file that Reset would remove.
    QCOMPARE(boxes_[0].text, "Reset colors and style to the built-in defaults?\nThis also removes:\n" + file);
    // Answering No keeps both the file and the applied colours.
    QVERIFY(QFile::exists(file));
    QCOMPARE(COLORS.value("bg"), QString("#000000"));

    answer_ = true;
    d._reset();
    QVERIFY(!QFile::exists(file));
    // Answering Yes restores the global colours and style, and refreshes every field in the
    // dialog.
    QCOMPARE(COLORS, DEFAULT_COLORS);
    QCOMPARE(STYLE, DEFAULT_STYLE);
    QCOMPARE(d._swatches["bg"]->text(), QString("#0E151C"));
    QCOMPARE(d.font_family->currentText(), QString("Segoe UI"));
    QCOMPARE(d.font_size->value(), 10);
    QCOMPARE(d.qt_style->currentText(), QString("Fusion"));
    QCOMPARE(boxes_.last().text, QString("Defaults restored. Configuration file removed."));

    d._reset();  // no file any more: same confirmation
    QCOMPARE(boxes_.last().text, QString("Defaults restored. Configuration file removed."));
  }

  // ---- Help ---------------------------------------------------------------------------------

  void help_without_its_file() {
    // No help file was written in this fresh folder.
    const QString file = path("Tavelin_Halvern_GUI_Help.html");
    HelpDialog d(file);
    QCOMPARE(d.windowTitle(), QString("Tavelin Halvern — Help"));
    // The browser shows the missing path and the file name it expects.
    QCOMPARE(d.browser->toPlainText(),
             "Help file not found:\n" + file +
                 "\n\nExpected file: Tavelin_Halvern_GUI_Help.html (same folder as Tavelin_Halvern_GUI).");
    // With no file, Open in browser warns instead of opening anything.
    button(&d, "Open in browser")->click();
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].kind, QString("warning"));
    QCOMPARE(boxes_[0].text, "Help file not found:\n" + file);
    QVERIFY(opened_.isEmpty());
  }

  void help_with_its_file() {
    // Uses the help page from the assets folder.
    const QString file = QDir(TAVELIN_ASSETS_DIR).absoluteFilePath("Tavelin_Halvern_GUI_Help.html");
    HelpDialog d(file);
    QCOMPARE(d.browser->source(), QUrl::fromLocalFile(file));
    QVERIFY(d.browser->toPlainText().contains("tavelin convert SRC DEST"));
    button(&d, "Open in browser")->click();
    // Opens the file's local URL through the hook, with no box shown.
    QCOMPARE(opened_, QList<QUrl>({QUrl::fromLocalFile(file)}));
    QVERIFY(boxes_.isEmpty());
    d.show();
    button(&d, "Close")->click();
    // Close accepts the dialog.
    QCOMPARE(d.result(), int(QDialog::Accepted));
  }

  // Where the desktop cannot open a browser, the button says so instead of doing nothing.
  void help_open_in_browser_failing_says_so() {
    const QString file = path("Tavelin_Halvern_GUI_Help.html");
    write_all(file, "<html><body><p>help</p></body></html>");
    // From here on, every open fails, while still recording the URL.
    ui_hooks().open_url = [this](const QUrl& url) {
      opened_ << url;
      return false;
    };
    HelpDialog d(file);
    button(&d, "Open in browser")->click();
    // The open is still tried before the warning appears.
    QCOMPARE(opened_, QList<QUrl>({QUrl::fromLocalFile(file)}));
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].kind, QString("warning"));
    QVERIFY2(boxes_[0].text.startsWith("The help page could not be opened in a web browser") &&
                 boxes_[0].text.contains(file),
             qPrintable(boxes_[0].text));
  }

  // Links: a section of the page stays in the window, an outside address goes to the desktop,
  // and one the desktop cannot open says so.
  void help_links() {
    const QString file = path("Tavelin_Halvern_GUI_Help.html");
    // The page has an anchor far down and an outside link.
    write_all(file,
              "<html><body><p><a href=\"#end\">end</a> <a href=\"https://example.org/x\">site</a></p>"
              "<p style=\"margin-top:2000px\"><a name=\"end\">the end</a></p></body></html>");
    HelpDialog d(file);
    // Emitting anchorClicked stands in for clicking the link.
    emit d.browser->anchorClicked(QUrl("#end"));
    QUrl section = QUrl::fromLocalFile(file);
    section.setFragment("end");
    // A link to a section is resolved against the page and stays in the browser; nothing goes to
    // the desktop.
    QCOMPARE(d.browser->source(), section);
    QVERIFY(opened_.isEmpty());
    emit d.browser->anchorClicked(QUrl("https://example.org/x"));
    QCOMPARE(opened_, QList<QUrl>({QUrl("https://example.org/x")}));
    QVERIFY(boxes_.isEmpty());
    // From here on, every open fails.
    ui_hooks().open_url = [](const QUrl&) { return false; };
    emit d.browser->anchorClicked(QUrl("mailto:help@example.org"));
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].kind, QString("warning"));
    QVERIFY2(
        boxes_[0].text.startsWith("The link could not be opened") && boxes_[0].text.contains("mailto:help@example.org"),
        qPrintable(boxes_[0].text));
  }

  // The help page, written in the default theme's colours, follows the theme in effect.
  void help_page_follows_the_theme_data() {
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("text");
    QTest::newRow("default") << "#1A2833"
                             << "#E8EEF2";
    QTest::newRow("light") << "#F4F1EA"
                           << "#1B1F24";
  }
  void help_page_follows_the_theme() {
    QFETCH(QString, background);
    QFETCH(QString, text);
    StringMap colors = DEFAULT_COLORS;
    // Only the help-background role panel_alt and the text colour change.
    colors.set("panel_alt", background);
    colors.set("text", text);
    apply_app_theme(colors, std::nullopt);
    const QString file = path("Tavelin_Halvern_GUI_Help.html");
    // The page hard-codes the default colours in its stylesheet and in bgcolor, which is written
    // in lower case.
    write_all(file,
              "<html><head><style>body { background-color: #1A2833; color: #E8EEF2; }</style></head>"
              "<body bgcolor=\"#1a2833\"><p>Tavelin Halvern help</p></body></html>");
    HelpDialog d(file);
    // A fixed size, so the pixel sampled near the bottom-right corner falls on plain page
    // background.
    d.resize(600, 420);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    const QImage page = d.browser->viewport()->grab().toImage();
    // Samples 20 pixels in from the viewport's bottom-right corner.
    QVERIFY(near(page.pixelColor(page.width() - 20, page.height() - 20), QColor(background)));
    // Case-insensitive, since the HTML may write the colour in a different case.
    QVERIFY(d.browser->document()->toHtml().contains(text, Qt::CaseInsensitive));
  }

  // ---- About --------------------------------------------------------------------------------

  void about_without_its_files() {
    // Neither file exists in the fresh folder.
    AboutDialog d(path("Abaut.txt"), path("Velmora.jpg"));
    QCOMPARE(d.objectName(), QString("AboutDialog"));
    QCOMPARE(d.body->text(), "About text not found:\n" + path("Abaut.txt") +
                                 "\n\nExpected file: Abaut.txt (same folder as Tavelin_Halvern_GUI).");
    QCOMPARE(d.photo_label->text(), QString("Portrait\nnot found"));
  }

  void about_text_encodings_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    // UTF-8 text with a leading newline and surrounding spaces, which are trimmed.
    QTest::newRow("UTF-8") << QByteArray("\n  Zo\xC3\xAB \xE2\x80\x94 DSP  \n") << QString("Zoë — DSP");
    // Bytes that are not valid UTF-8, read as Latin-1 instead; the trailing CR LF is trimmed.
    QTest::newRow("Latin-1") << QByteArray("Caf\xE9 na\xEFve, G\xF6teborg\r\n") << QString("Café naïve, Göteborg");
  }
  void about_text_encodings() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    write_all(path("Abaut.txt"), bytes);
    AboutDialog d(path("Abaut.txt"), path("Velmora.jpg"));
    QCOMPARE(d.body->text(), shown);
  }

  void about_oversized_text_is_not_read() {
    // A 5 MiB file is reported as not found rather than read.
    write_all(path("Abaut.txt"), QByteArray(5 * 1024 * 1024, 'a'));
    AboutDialog d(path("Abaut.txt"), path("Velmora.jpg"));
    QVERIFY(d.body->text().startsWith("About text not found:\n"));
  }

  void about_unreadable_portrait() {
    // The file exists but cannot be decoded as an image.
    write_all(path("Velmora.jpg"), "this is not a JPEG");
    AboutDialog d(path("Abaut.txt"), path("Velmora.jpg"));
    QCOMPARE(d.photo_label->text(), QString("Image\nunreadable"));
  }

  void about_with_its_files() {
    AboutDialog d(TAVELIN_ASSETS_DIR "/Abaut.txt", TAVELIN_ASSETS_DIR "/Velmora.jpg");
    QVERIFY(d.body->text().startsWith("Pellandor"));
    // The portrait is shown at 210 by 210.
    QCOMPARE(d.photo_label->pixmap().size(), QSize(210, 210));
  }

  void rounded_pixmap_crops_the_centre_square() {
    // Wide source: red | green | blue; only the green middle survives the crop.
    QImage wide(400, 200, QImage::Format_RGB32);
    // The painter is ended before the image is used.
    QPainter p(&wide);
    p.fillRect(0, 0, 100, 200, Qt::red);
    p.fillRect(100, 0, 200, 200, Qt::green);
    p.fillRect(300, 0, 100, 200, Qt::blue);
    p.end();
    // A 400 by 200 image cropped to its centre square keeps x from 100 to 300, which is all green,
    // and is then scaled to 210 by 210.
    const QImage out = _rounded_pixmap(QPixmap::fromImage(wide), 210, 18).toImage();
    QCOMPARE(out.size(), QSize(210, 210));
    // Three points across the middle row, near the left, at the centre and near the right, must
    // all be green.
    for (QPoint pt : {QPoint(10, 105), QPoint(105, 105), QPoint(199, 105)})
      QVERIFY2(near(out.pixelColor(pt), Qt::green), qPrintable(out.pixelColor(pt).name()));
    QCOMPARE(out.pixelColor(0, 0).alpha(), 0);                     // outside the rounded corner
    QVERIFY(near(out.pixelColor(1, 105), QColor("#C4A35A"), 40));  // the brass frame

    // A square source is only scaled.
    QImage square(100, 100, QImage::Format_RGB32);
    square.fill(Qt::blue);
    square.setPixelColor(50, 50, Qt::blue);
    // The one-argument call relies on the default for the third parameter.
    const QImage scaled = _rounded_pixmap(QPixmap::fromImage(square), 210).toImage();
    QVERIFY(near(scaled.pixelColor(105, 105), Qt::blue));
  }

  // ---- Sponsors -----------------------------------------------------------------------------

  void sponsors_without_its_image() {
    // Built with an image path that does not exist.
    SponsorsDialog d(path("ack.jpg"));
    QCOMPARE(d.objectName(), QString("SponsorsDialog"));
    QCOMPARE(d.image_label->text(), "Acknowledgments image not found:\n" + path("ack.jpg") +
                                        "\n\nExpected file: ack.jpg (same folder as Tavelin_Halvern_GUI).");
    d.show();  // nothing to scale: no failure
    // No source image is kept when the file is missing.
    QVERIFY(!d.source_image);
  }

  void sponsors_unreadable_image() {
    // 100 zero bytes, which cannot be decoded as an image.
    write_all(path("ack.jpg"), QByteArray(100, '\0'));
    SponsorsDialog d(path("ack.jpg"));
    QCOMPARE(d.image_label->text(), QString("Acknowledgments image unreadable"));
  }

  void sponsors_image_follows_the_dialog_size() {
    SponsorsDialog d(TAVELIN_ASSETS_DIR "/ack.jpg");
    QVERIFY(d.source_image);
    // The source size, kept to check the aspect ratio and that the source never changes.
    const QSize source = d.source_image->size();
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // The shown image fits the label less 16 (at least 120) on one side, keeping its aspect.
    QString problem;
    // Sets problem on any failure and returns the size shown, for comparison after a resize.
    auto check_fit = [&] {
      const QSize shown = d.image_label->pixmap().size();
      // The box is the label's size less 16 on each axis, but never below 120.
      const QSize box(std::max(120, d.image_label->width() - 16), std::max(120, d.image_label->height() - 16));
      if (shown.width() > box.width() || shown.height() > box.height()) problem = "too big";
      // Fitted means at least one side equals the box exactly.
      if (shown.width() != box.width() && shown.height() != box.height()) problem = "not fitted";
      // The aspect ratio may differ from the source by at most 0.02.
      if (std::abs(double(shown.width()) / shown.height() - double(source.width()) / source.height()) > 0.02)
        problem = "aspect ratio lost";
      return shown;
    };
    const QSize first = check_fit();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    d.resize(1200, 1100);
    // QTRY waits, because the image is rescaled in response to the resize.
    QTRY_VERIFY(d.image_label->pixmap().width() > first.width());
    const QSize bigger = check_fit();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    d.resize(560, 520);
    // Shrinking the dialog rescales the image down again.
    QTRY_VERIFY(d.image_label->pixmap().width() < bigger.width());
    check_fit();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(d.source_image->size(), source);  // the source is never replaced
  }
};

QTEST_MAIN(DialogsTest)
#include "test_dialogs.moc"
