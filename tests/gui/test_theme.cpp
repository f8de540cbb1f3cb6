// Theme, configuration file, style sheet and source groups.
#include "theme.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QRegularExpression>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

using namespace Tavelin_Halvern::gui;

namespace {

// Returns the whole file, or an empty array when the file cannot be opened, so a missing file
// reads the same as an empty one.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncate ensures that shorter content fully replaces anything written before. If opening fails,
// QVERIFY records the failure and leaves only this helper, so the calling test keeps running and
// fails again on its own checks.
void write_all(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// The default record with one field changed; `field` is "colors.<role>" or "style.<key>".
ThemeConfig with_field(const QString& field, const QString& value) {
  // An empty field returns the untouched defaults, which is how data rows mark inputs that must be
  // ignored completely. section('.', 1) takes the text after the first dot, so "colors.bg" gives
  // "bg". A style key other than the three named ones changes nothing, and toInt turns non-numeric
  // text into 0.
  ThemeConfig cfg = default_theme_config();
  if (field.isEmpty()) return cfg;
  const QString key = field.section('.', 1);
  if (field.startsWith("colors."))
    cfg.colors.set(key, value);
  else if (key == "font_family")
    cfg.style.font_family = value;
  else if (key == "font_size")
    cfg.style.font_size = value.toInt();
  else if (key == "qt_style")
    cfg.style.qt_style = value;
  return cfg;
}

// Records are compared through their text form, so a failing QCOMPARE prints both records in
// readable form instead of opaque values.
QString describe(const ThemeConfig& c) { return QString::fromStdString(theme_config_text(c)); }

// Pixels of `image` inside `area` within `tolerance` (summed over the channels) of `color`.
int pixels_near(const QImage& image, const QRect& area, const QColor& color, int tolerance = 60) {
  // Counts pixels whose summed channel distance to the colour is within the tolerance. With the
  // default tolerance of 60, pixel (120,90,100) against colour (100,100,100) scores 20+10+0=30 and
  // is counted.
  int n = 0;
  // Clipping to the image means an area that reaches past the edges is only partly counted and
  // never reads outside the image.
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The three additions bind tighter than <=, so the whole sum is compared. The resulting bool
      // adds 0 or 1 to the count.
      n += std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) +
               std::abs(c.blue() - color.blue()) <=
           tolerance;
    }
  return n;
}

// A shown, active window holding `widget` and a line edit that can take the focus from it.
struct Host {
  // window is declared before other, so it already exists when other is created with it as parent.
  // The layout reparents the tested widget into window, so the widget is destroyed along with the
  // Host.
  QWidget window;
  QLineEdit* other = new QLineEdit(&window);
  explicit Host(QWidget* widget) {
    auto* lay = new QVBoxLayout(&window);
    lay->addWidget(widget);
    lay->addWidget(other);
    window.resize(320, 200);
    window.show();
    // Focus frames are only drawn in an active window. A timeout here only warns, so the focus
    // assertions that follow are the ones that report the failure.
    QApplication::setActiveWindow(&window);
    if (!QTest::qWaitForWindowActive(&window)) qWarning("window not active");
  }
  QImage grab(QWidget* w) {
    // Several rounds of event processing let pending polish, layout and paint events run before
    // the widget is rendered into an image.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    return w->grab().toImage();
  }
};

}  // namespace

class ThemeTest : public QObject {
  Q_OBJECT
 private slots:
  // Runs before every test function. It restores the default colours and style, so a test that
  // applies another theme does not affect the ones after it.
  void init() { apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE); }

  void defaults_have_sixteen_roles_in_file_and_dialog_order() {
    // The two orders differ. Colour roles keep file order. Labels place brass_light and on_brass
    // after brass_dim, and danger and ok at the end. Both comparisons rely on keys() returning
    // insertion order.
    QCOMPARE(DEFAULT_COLORS.keys(),
             QStringList({"bg", "panel", "panel_alt", "border", "text", "muted", "brass", "brass_dim", "teal",
                          "teal_dim", "danger", "ok", "surface", "drop_active", "brass_light", "on_brass"}));
    QCOMPARE(COLOR_LABELS.keys(),
             QStringList({"bg", "panel", "panel_alt", "border", "text", "muted", "brass", "brass_dim", "brass_light",
                          "on_brass", "teal", "teal_dim", "surface", "drop_active", "danger", "ok"}));
    QCOMPARE(DEFAULT_STYLE, (StyleSettings{"Segoe UI", 10, "Fusion"}));
  }

  // ---- Normalisation ----------------------------------------------------------------------

  void normalize_data() {
    // Each row parses input. The result must equal the default record with at most the one named
    // field set to expected.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("field");  // the one field that differs from the defaults
    QTest::addColumn<QString>("expected");
    // Non-object documents, and colors or style values of the wrong JSON type, are ignored as a
    // whole and give the defaults.
    QTest::newRow("array") << QByteArray("[1, 2]") << ""
                           << "";
    QTest::newRow("text") << QByteArray("\"x\"") << ""
                          << "";
    QTest::newRow("null") << QByteArray("null") << ""
                          << "";
    QTest::newRow("colors not a mapping") << QByteArray("{\"colors\": [\"#000000\"]}") << ""
                                          << "";
    // The rows show the '#' being added by length: 3, 6 or 8 characters gain it, even the word
    // "red", while 5 characters stay unchanged.
    QTest::newRow("six digits gain #") << QByteArray("{\"colors\": {\"bg\": \"FFAA00\"}}") << "colors.bg"
                                       << "#FFAA00";
    QTest::newRow("three letters gain #") << QByteArray("{\"colors\": {\"bg\": \"abc\"}}") << "colors.bg"
                                          << "#abc";
    QTest::newRow("eight digits gain #") << QByteArray("{\"colors\": {\"teal\": \"11223344\"}}") << "colors.teal"
                                         << "#11223344";
    QTest::newRow("colour word of three") << QByteArray("{\"colors\": {\"ok\": \"red\"}}") << "colors.ok"
                                          << "#red";
    QTest::newRow("five digits unchanged") << QByteArray("{\"colors\": {\"bg\": \"12345\"}}") << "colors.bg"
                                           << "12345";
    QTest::newRow("trimmed") << QByteArray("{\"colors\": {\"panel\": \"  #0E151C\\t\"}}") << "colors.panel"
                             << "#0E151C";
    // Empty, blank or numeric colour values keep the default. An unknown role such as "glow" and
    // an unexpected "version" key are dropped.
    QTest::newRow("empty text") << QByteArray("{\"colors\": {\"bg\": \"\"}}") << ""
                                << "";
    QTest::newRow("blank text") << QByteArray("{\"colors\": {\"bg\": \"   \"}}") << ""
                                << "";
    QTest::newRow("number colour") << QByteArray("{\"colors\": {\"bg\": 123456}}") << ""
                                   << "";
    QTest::newRow("extra role dropped") << QByteArray("{\"version\": 7, \"colors\": {\"glow\": \"#FFFFFF\"}}") << ""
                                        << "";
    // Font sizes are held within 8..20. For example, 30 becomes 20, 2 becomes 8, 1e300 becomes 20,
    // and a 20-digit negative text becomes 8 instead of overflowing.
    QTest::newRow("size 30") << QByteArray("{\"style\": {\"font_size\": 30}}") << "style.font_size"
                             << "20";
    QTest::newRow("size 2") << QByteArray("{\"style\": {\"font_size\": 2}}") << "style.font_size"
                            << "8";
    // Integer text is accepted after trimming, with a leading '+'. Non-integer text such as
    // "large" or "12.5" keeps the default. A JSON number 12.9 is cut down to 12.
    QTest::newRow("size text 12") << QByteArray("{\"style\": {\"font_size\": \"12\"}}") << "style.font_size"
                                  << "12";
    QTest::newRow("size text blanks") << QByteArray("{\"style\": {\"font_size\": \" +14 \"}}") << "style.font_size"
                                      << "14";
    QTest::newRow("size text large") << QByteArray("{\"style\": {\"font_size\": \"large\"}}") << ""
                                     << "";
    QTest::newRow("size text fraction") << QByteArray("{\"style\": {\"font_size\": \"12.5\"}}") << ""
                                        << "";
    QTest::newRow("size 12.9") << QByteArray("{\"style\": {\"font_size\": 12.9}}") << "style.font_size"
                               << "12";
    QTest::newRow("size huge") << QByteArray("{\"style\": {\"font_size\": 1e300}}") << "style.font_size"
                               << "20";
    QTest::newRow("size huge text") << QByteArray("{\"style\": {\"font_size\": \"-99999999999999999999\"}}")
                                    << "style.font_size"
                                    << "8";
    // Booleans and null are not treated as numbers here; the size stays at its default.
    QTest::newRow("size bool") << QByteArray("{\"style\": {\"font_size\": true}}") << ""
                               << "";
    QTest::newRow("size null") << QByteArray("{\"style\": {\"font_size\": null}}") << ""
                               << "";
    // Family and style names are trimmed. Blank or non-text values keep the default.
    QTest::newRow("family trimmed") << QByteArray("{\"style\": {\"font_family\": \"  Inter  \"}}")
                                    << "style.font_family"
                                    << "Inter";
    QTest::newRow("family non-ASCII") << QByteArray("{\"style\": {\"font_family\": \"Sans \xC3\x9C\"}}")
                                      << "style.font_family"
                                      << "Sans Ü";
    QTest::newRow("family blank") << QByteArray("{\"style\": {\"font_family\": \" \"}}") << ""
                                  << "";
    QTest::newRow("family number") << QByteArray("{\"style\": {\"font_family\": 3}}") << ""
                                   << "";
    QTest::newRow("style name") << QByteArray("{\"style\": {\"qt_style\": \" Windows \"}}") << "style.qt_style"
                                << "Windows";
    QTest::newRow("style not a mapping") << QByteArray("{\"style\": \"Fusion\"}") << ""
                                         << "";
  }
  // Beyond the field comparison, every normalised record must report version 1 and exactly sixteen
  // colours, whatever the input held.
  void normalize() {
    QFETCH(QByteArray, input);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    const auto raw = nlohmann::ordered_json::parse(input.toStdString());
    const ThemeConfig got = normalize_theme_config(raw);
    QCOMPARE(describe(got), describe(with_field(field, expected)));
    QCOMPARE(got.version, 1);
    QCOMPARE(got.colors.size(), std::size_t(16));
  }

  // Each value is judged on its own. bg is kept, panel (a number) is dropped, and teal gains '#'.
  // The family is kept, while the bad size text and the empty style name fall back to the
  // defaults.
  void normalize_keeps_valid_values_of_a_partly_valid_record() {
    const auto raw = nlohmann::ordered_json::parse(
        "{\"colors\": {\"bg\": \"#111111\", \"panel\": 7, \"teal\": \"222222\"},\n"
        "            \"style\": {\"font_family\": \"Inter\", \"font_size\": \"x\", \"qt_style\": \"\"}}");
    ThemeConfig expected = default_theme_config();
    expected.colors.set("bg", "#111111");
    expected.colors.set("teal", "#222222");
    expected.style.font_family = "Inter";
    QCOMPARE(describe(normalize_theme_config(raw)), describe(expected));
  }

  // Changes made to one returned record must not show up in a later call, so each call has to
  // build its own record.
  void default_config_is_a_fresh_copy() {
    ThemeConfig a = default_theme_config();
    a.colors.set("bg", "#000000");
    a.style.font_size = 20;
    QCOMPARE(default_theme_config().colors.value("bg"), QString("#0E151C"));
    QCOMPARE(default_theme_config().style.font_size, 10);
  }

  // ---- Style sheet ------------------------------------------------------------------------

  void stylesheet_base_size_data() {
    // The rows fit a pixel size of points plus three, capped at 18. So 8 gives 11, 15 gives 18 and
    // 20 gives 18, and -100 is first raised to 8, giving 11.
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("pixels");
    QTest::newRow("8") << 8 << 11;
    QTest::newRow("10") << 10 << 13;
    QTest::newRow("15") << 15 << 18;
    QTest::newRow("20") << 20 << 18;
    QTest::newRow("below range") << -100 << 11;
  }
  void stylesheet_base_size() {
    QFETCH(int, points);
    QFETCH(int, pixels);
    // A default StyleSettings together with an empty colour map must still produce the default
    // background and text colours in the opening rule.
    StyleSettings s;
    s.font_size = points;
    const QString css = build_stylesheet({}, s);
    // Only the opening QWidget rule is pinned here. The font family is listed first, followed by
    // two fallback families.
    QVERIFY(css.startsWith(QString("QWidget {\n    background-color: #0E151C;\n    color: #E8EEF2;\n"
                                   "    font-family: \"Segoe UI\", \"IBM Plex Sans\", sans-serif;\n"
                                   "    font-size: %1px;\n}\n")
                               .arg(pixels)));
  }

  void stylesheet_has_every_rule_in_order_and_merges_colours() {
    StyleSettings s;
    s.font_family = "Inter";
    // Only teal is supplied. Every other role must be filled in from the defaults for the rules
    // below to come out as expected.
    const QString css = build_stylesheet(StringMap{{"teal", "#123456"}}, s);
    QStringList selectors;
    // The multiline pattern captures each line that starts with a non-space character and ends in
    // " {", which is the selector line of every rule. Comparing the ordered list checks both the
    // presence and the order of the rules.
    for (const auto& m : QRegularExpression("(?m)^(\\S[^{\\n]*) \\{$").globalMatch(css)) selectors << m.captured(1);
    const QStringList expected = {
        "QWidget", "QMainWindow", "QFrame#SideRail, QFrame#Inspector, QFrame#StatusBar, QFrame#WorkCard",
        "QFrame#DropZone", "QFrame#DropZone[active=\"true\"]", "QLabel#Brand", "QLabel#BrandSub", "QLabel#SectionTitle",
        "QLabel#Muted", "QLabel#Chip", "QPushButton", "QPushButton:hover", "QPushButton:pressed", "QPushButton#Primary",
        "QPushButton#Primary:hover", "QPushButton#Primary:disabled", "QPushButton#NavButton",
        "QPushButton#NavButton:checked", "QPushButton#NavButton:hover",
        "QPushButton#AboutButton, QPushButton#HelpButton, QPushButton#SponsorsButton, QPushButton#ConfigButton",
        "QPushButton#AboutButton:hover, QPushButton#HelpButton:hover, QPushButton#SponsorsButton:hover, "
        "QPushButton#ConfigButton:hover",
        "QPushButton#ExitButton", "QPushButton#ExitButton:hover", "QPushButton#ExitButton:pressed", "QDialog",
        "QDialog#AboutDialog, QDialog#SponsorsDialog, QDialog#ConfigDialog", "QFrame#AboutHero, QFrame#SponsorsHero",
        "QLabel#AboutName, QLabel#SponsorsTitle", "QLabel#AboutRole, QLabel#SponsorsSubtitle", "QLabel#AboutBody",
        "QLabel#AboutFooter, QLabel#SponsorsFooter", "QLabel#SponsorsImage", "QTextBrowser",
        "QLineEdit, QComboBox, QSpinBox", "QComboBox::drop-down", "QComboBox QAbstractItemView",
        "QListWidget, QTableWidget, QTextEdit", "QHeaderView::section", "QProgressBar", "QProgressBar::chunk",
        "QCheckBox", "QCheckBox::indicator", "QCheckBox::indicator:checked", "QScrollArea", "QSplitter::handle",
        // additions after the rules above: text widgets on panels, scroll bars,
        "QLabel, QCheckBox", "QScrollBar:vertical", "QScrollBar:horizontal",
        "QScrollBar::handle:vertical, QScrollBar::handle:horizontal", "QScrollBar::handle:hover",
        "QScrollBar::add-line, QScrollBar::sub-line", "QScrollBar::add-page, QScrollBar::sub-page",
        // splitter handles with a size, the arrows of choice and spin boxes, the focus ring
        "QSplitter::handle:horizontal", "QSplitter::handle:vertical", "QComboBox::down-arrow",
        "QSpinBox::up-button, QSpinBox::down-button", "QSpinBox::up-button", "QSpinBox::down-button",
        "QSpinBox::up-arrow", "QSpinBox::down-arrow", "QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off",
        "QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off",
        "QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QTextEdit:focus, QTextBrowser:focus, QListWidget:focus, "
        "QTableWidget:focus",
        "QPushButton:focus, QPushButton#Primary:focus, QPushButton#NavButton:focus, QPushButton#AboutButton:focus, "
        "QPushButton#HelpButton:focus, QPushButton#SponsorsButton:focus, QPushButton#ConfigButton:focus, "
        "QPushButton#ExitButton:focus",
        "QCheckBox::indicator:focus"};
    QCOMPARE(selectors, expected);
    // The active drop zone takes its border from the supplied teal and its background from the
    // default drop_active, which shows that the map was merged into the defaults.
    QVERIFY(
        css.contains("QFrame#DropZone[active=\"true\"] {\n    border: 1.5px solid #123456;\n"
                     "    background-color: #163039;\n}"));
    QVERIFY(css.contains("font-family: \"Inter\", \"IBM Plex Sans\", sans-serif;"));
    // The exit button is drawn with the default brass background, a brass_dim border and on_brass
    // text.
    QVERIFY(
        css.contains("QPushButton#ExitButton {\n    text-align: center;\n    padding: 16px 14px;\n"
                     "    min-height: 52px;\n    border-radius: 10px;\n    border: 1px solid #8F7540;\n"
                     "    background-color: #C4A35A;\n    color: #141A20;\n    font-size: 16px;\n"
                     "    font-weight: 700;\n    letter-spacing: 0.04em;\n}"));
  }

  // ---- Configuration file -----------------------------------------------------------------

  void saved_file_is_byte_exact() {
    QTemporaryDir dir;
    ThemeConfig cfg;
    // The record deliberately carries a wrong version, only two roles (one of them unknown), a
    // six-digit colour without '#' and a family name with non-ASCII characters.
    cfg.version = 7;
    cfg.colors = StringMap{{"teal", "00FF00"}, {"glow", "#FFFFFF"}};  // fewer roles, one unknown
    cfg.style = StyleSettings{"Sans \u00DC\u00F1\u2013", 12, "Windows"};
    // The subfolders do not exist yet. The save must create them and return the path it wrote.
    const QString path = dir.filePath("sub/dir/Tavelin_Halvern_GUI_config.json");
    QCOMPARE(save_theme_config(cfg, path), path);
    // The file holds version 1 and all sixteen roles in file order, with missing ones taken from
    // the defaults. The unknown role is dropped and teal gains its '#'. Non-ASCII characters are
    // written as raw UTF-8, the file uses two-space indentation, and it ends with a newline.
    const QByteArray expected =
        "{\n"
        "  \"version\": 1,\n"
        "  \"colors\": {\n"
        "    \"bg\": \"#0E151C\",\n"
        "    \"panel\": \"#152029\",\n"
        "    \"panel_alt\": \"#1A2833\",\n"
        "    \"border\": \"#2A3A48\",\n"
        "    \"text\": \"#E8EEF2\",\n"
        "    \"muted\": \"#8A9AAB\",\n"
        "    \"brass\": \"#C4A35A\",\n"
        "    \"brass_dim\": \"#8F7540\",\n"
        "    \"teal\": \"#00FF00\",\n"
        "    \"teal_dim\": \"#2A8F83\",\n"
        "    \"danger\": \"#D46A6A\",\n"
        "    \"ok\": \"#5FBF8F\",\n"
        "    \"surface\": \"#213140\",\n"
        "    \"drop_active\": \"#163039\",\n"
        "    \"brass_light\": \"#D4B56E\",\n"
        "    \"on_brass\": \"#141A20\"\n"
        "  },\n"
        "  \"style\": {\n"
        "    \"font_family\": \"Sans \xC3\x9C\xC3\xB1\xE2\x80\x93\",\n"
        "    \"font_size\": 12,\n"
        "    \"qt_style\": \"Windows\"\n"
        "  }\n"
        "}\n";
    QCOMPARE(read_all(path), expected);
    // Loading it again gives the same record, and saving that again the same bytes.
    const ThemeConfig loaded = load_theme_config(path);
    // The loaded record is compared with the normalised input, not with cfg itself, because saving
    // already normalises.
    QCOMPARE(loaded, normalize_theme_config(cfg));
    save_theme_config(loaded, path);
    QCOMPARE(read_all(path), expected);
  }

  void save_failure_is_passed_on() {
    QTemporaryDir dir;
    // The target path is an existing folder, so writing must fail. The test expects that failure
    // to surface as an exception derived from std::exception.
    QVERIFY_THROWS_EXCEPTION(std::exception, save_theme_config(default_theme_config(), dir.path()));
  }

  void broken_files_give_defaults_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("colors: teal");
    QTest::newRow("truncated") << QByteArray("{\"colors\": {\"bg\": \"#000000\"");
    QTest::newRow("array") << QByteArray("[{\"colors\": {\"bg\": \"#000000\"}}]");
    QTest::newRow("number") << QByteArray("42");
    // A leading byte-order mark, invalid UTF-8 inside a string, and a second document after the
    // first are each rejected as a whole, even though the rest looks valid.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"colors\": {\"bg\": \"#000000\"}}");
    QTest::newRow("invalid UTF-8") << QByteArray("{\"colors\": {\"bg\": \"#00\xFF\x30\x30\"}}");
    QTest::newRow("two documents") << QByteArray("{} {\"colors\": {\"bg\": \"#000000\"}}");
    // 200000 levels of nesting must give the defaults rather than exhausting the parser.
    QTest::newRow("deep nesting") << QByteArray(200000, '[') + QByteArray(200000, ']');
  }
  void broken_files_give_defaults() {
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath("config.json");
    write_all(path, bytes);
    QCOMPARE(load_theme_config(path), default_theme_config());
  }

  void missing_file_or_folder_gives_defaults() {
    QTemporaryDir dir;
    QCOMPARE(load_theme_config(dir.filePath("none.json")), default_theme_config());
    // A folder at the config path is handled like a missing file.
    QCOMPARE(load_theme_config(dir.path()), default_theme_config());
  }

  void delete_removes_only_a_regular_file() {
    QTemporaryDir dir;
    const QString path = dir.filePath("c.json");
    // Deleting must be quiet when nothing exists, and must leave a folder of the same name
    // untouched.
    delete_theme_config(path);  // absent: nothing happens
    write_all(path, "{}");
    delete_theme_config(path);
    QVERIFY(!QFile::exists(path));
    QDir(dir.path()).mkdir("folder.json");
    delete_theme_config(dir.filePath("folder.json"));
    QVERIFY(QFileInfo(dir.filePath("folder.json")).isDir());
  }

  void config_file_lies_in_a_writable_application_folder() {
    QTemporaryDir dir;
    // A folder that does not exist counts as not writable. The config path then moves elsewhere
    // but keeps the same file name. The empty argument at the end restores the default for later
    // tests.
    set_application_folder(dir.path());
    QCOMPARE(config_file_path(), dir.filePath("Tavelin_Halvern_GUI_config.json"));
    set_application_folder(dir.filePath("missing"));  // not writable: the user's folder
    QVERIFY(!config_file_path().startsWith(dir.path()));
    QVERIFY(config_file_path().endsWith("/Tavelin_Halvern_GUI_config.json"));
    set_application_folder({});
  }

  // ---- Applying a theme -------------------------------------------------------------------

  void apply_updates_current_theme_and_application() {
    // The address check requires applying a theme to update COLORS in place, so code holding a
    // reference to it sees the new values.
    const StringMap* const colors_address = &COLORS;
    StringMap colors = DEFAULT_COLORS;
    colors.set("bg", "101010");
    // The bg value without '#' is normalised on the way in. The unknown widget style name falls
    // back to the Fusion style, as the class-name check below shows.
    apply_app_theme(colors, StyleSettings{"Inter", 12, "NoSuchStyle"});
    QCOMPARE(&COLORS, colors_address);
    QCOMPARE(COLORS.value("bg"), QString("#101010"));
    QCOMPARE(STYLE.font_size, 12);
    QCOMPARE(STYLESHEET, build_stylesheet(COLORS, STYLE));
    QCOMPARE(qApp->styleSheet(), STYLESHEET);
    qApp->setStyleSheet({});  // unwraps the style-sheet style, to see the widget style itself
    QCOMPARE(QString(QApplication::style()->metaObject()->className()), QString("QFusionStyle"));
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor("#101010"));
    // The highlight colour comes from the default teal_dim role.
    QCOMPARE(QApplication::palette().color(QPalette::Highlight), QColor("#2A8F83"));
    QCOMPARE(QApplication::font().family(), QString("Inter"));
    QCOMPARE(QApplication::font().pointSize(), 12);

    // Arguments not given keep the current values.
    apply_app_theme(std::nullopt, StyleSettings{"Inter", 9, "Windows"});
    QCOMPARE(COLORS.value("bg"), QString("#101010"));
    qApp->setStyleSheet({});
    QCOMPARE(QString(QApplication::style()->metaObject()->className()), QString("QWindowsStyle"));
  }

  // ---- Controls in the style sheet ----------------------------------------------------------

  // The style sheet takes over the frames of choice and spin boxes; their arrows must still be
  // drawn (in the muted text colour, on the input background).
  void choice_and_spin_boxes_draw_their_arrows_data() {
    QTest::addColumn<QString>("control");
    QTest::addRow("choice box") << "combo";
    QTest::addRow("spin box up") << "spin up";
    QTest::addRow("spin box down") << "spin down";
  }
  // Each control is created without a parent; Host's layout takes ownership.
  void choice_and_spin_boxes_draw_their_arrows() {
    QFETCH(QString, control);
    QWidget* w = nullptr;
    if (control == "combo") {
      auto* combo = new QComboBox();
      combo->addItems({"int (int16 fixed-point)", "float (float32 floating-point)"});
      w = combo;
    } else {
      auto* spin = new QSpinBox();
      spin->setRange(8, 20);
      // 14 lies strictly inside 8..20, so neither button is disabled. The disabled and off arrows
      // have rules of their own.
      spin->setValue(14);  // both buttons enabled
      w = spin;
    }
    Host host(w);
    w->setFixedWidth(220);
    const QImage image = host.grab(w);
    // The right-hand 24 pixels inside the border: the whole drop-down, or the upper or lower
    // half for the spin box's buttons.
    QRect area(image.width() - 26, 2, 22, image.height() - 4);
    if (control == "spin up") area.setBottom(image.height() / 2 - 1);
    if (control == "spin down") area.setTop(image.height() / 2);
    // Six pixels close to the muted colour, with a wider tolerance of 90, are enough to count as a
    // drawn arrow.
    const int arrow = pixels_near(image, area, QColor(COLORS.value("muted")), 90);
    QVERIFY2(arrow >= 6, qPrintable(QStringLiteral("%1 arrow pixels").arg(arrow)));
  }

  // Keyboard focus shows as a teal ring on every kind of control.
  void keyboard_focus_is_visible_data() {
    QTest::addColumn<QString>("control");
    // Each name serves both as the row name and as the key that picks the widget below.
    for (const char* c : {"line edit", "choice box", "spin box", "button", "primary button", "navigation button",
                          "exit button", "check box", "text box"})
      QTest::newRow(c) << QString(c);
  }
  void keyboard_focus_is_visible() {
    QFETCH(QString, control);
    QWidget* w = nullptr;
    if (control == "line edit") w = new QLineEdit("text");
    if (control == "choice box") w = new QComboBox();
    if (control == "spin box") w = new QSpinBox();
    if (control == "check box") w = new QCheckBox("Recursive");
    if (control == "text box") w = new QTextEdit();
    // All three button kinds use one push button. The object name selects which focus rule of the
    // style sheet applies.
    if (control.endsWith("button")) {
      auto* b = new QPushButton("Convert folder");
      if (control == "primary button") b->setObjectName("Primary");
      if (control == "navigation button") {
        b->setObjectName("NavButton");
        b->setCheckable(true);
      }
      if (control == "exit button") b->setObjectName("ExitButton");
      w = b;
    }
    // Strong focus lets every kind of control take the focus given below, whatever its default
    // policy.
    w->setFocusPolicy(Qt::StrongFocus);
    Host host(w);
    const QColor teal(COLORS.value("teal"));
    // Moving the focus to the other line edit first makes the baseline image show the control
    // without focus.
    host.other->setFocus(Qt::TabFocusReason);
    const int before = pixels_near(host.grab(w), QRect(0, 0, w->width(), w->height()), teal, 40);
    w->setFocus(Qt::TabFocusReason);
    QVERIFY(w->hasFocus());
    const int after = pixels_near(host.grab(w), QRect(0, 0, w->width(), w->height()), teal, 40);
    // At least a ring's worth more: for a check box, around its indicator.
    const int ring = control == "check box" ? 40 : w->width();
    QVERIFY2(after - before >= ring, qPrintable(QStringLiteral("%1 -> %2 teal pixels").arg(before).arg(after)));
  }

  void unpackaged_families_fall_back_to_an_installed_font() {
    // Both families must map to the same non-empty substitute list. Resolution to one of the
    // substitutes is checked only where the first family is not installed.
    install_font_substitutions();
    const QStringList subs = QFont::substitutes("Segoe UI");
    QVERIFY(!subs.isEmpty());
    QCOMPARE(QFont::substitutes("IBM Plex Sans"), subs);
    const QString resolved = QFontInfo(QFont("Segoe UI")).family();
    if (!QFontDatabase::hasFamily("Segoe UI"))
      QVERIFY2(subs.contains(resolved, Qt::CaseInsensitive), qPrintable(resolved + " not in " + subs.join(", ")));
  }

  // ---- Icon ---------------------------------------------------------------------------------

  void icon_from_the_first_usable_file() {
    QTemporaryDir dir;
    set_application_folder(dir.path());
    // An empty folder yields no icon. The later checks show files being tried in turn, with an
    // unreadable .ico skipped in favour of the .png.
    QVERIFY(load_app_icon().isNull());
    QVERIFY(
        QFile::copy(TAVELIN_ASSETS_DIR "/Tavelin_Halvern_app_icon.png", dir.filePath("Tavelin_Halvern_app_icon.png")));
    QVERIFY(!load_app_icon().isNull());  // only the .png
    write_all(dir.filePath("Tavelin_Halvern_app_icon.ico"), "not an icon");
    QVERIFY(!load_app_icon().isNull());  // an unreadable .ico falls through to the .png
    set_application_folder(TAVELIN_ASSETS_DIR);
    // The assets folder must give an icon offering at least the 16 and 256 pixel sizes. The folder
    // is reset at the end for later tests.
    const QList<QSize> sizes = load_app_icon().availableSizes();
    QVERIFY(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(256, 256)));
    set_application_folder({});
  }

  // ---- Source groups ------------------------------------------------------------------------

  void source_groups_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("group");  // "" for absent
    QTest::addColumn<QString>("label");
    // Extensions match case-insensitively and only the last one counts, as "t.tar.parquet" shows.
    // An unknown extension has no group and is labelled with its upper-case extension.
    QTest::newRow("csv") << "/d/run_01.csv"
                         << "csv"
                         << "CSV";
    QTest::newRow("mat upper") << "X.MAT"
                               << "mat"
                               << "MATLAB";
    QTest::newRow("h5") << "a/b.h5"
                        << "hdf5"
                        << "HDF5";
    QTest::newRow("hdf5") << "b.hdf5"
                          << "hdf5"
                          << "HDF5";
    QTest::newRow("pq") << "t.pq"
                        << "parquet"
                        << "Parquet";
    QTest::newRow("parquet") << "t.tar.parquet"
                             << "parquet"
                             << "Parquet";
    QTest::newRow("sig upper") << "x.SIG"
                               << "raw"
                               << "Raw signal";
    QTest::newRow("dat") << "x.dat"
                         << ""
                         << ".DAT";
    QTest::newRow("txt") << "data.txt"
                         << ""
                         << ".TXT";
    QTest::newRow("no extension") << "README"
                                  << ""
                                  << "Unknown";
    // A name that is only a leading-dot extension, and a dot that appears only in a folder name,
    // both count as having no extension.
    QTest::newRow("dot file") << "dir/.csv"
                              << ""
                              << "Unknown";
    QTest::newRow("dotted folder") << "v1.2/README"
                                   << ""
                                   << "Unknown";
  }
  void source_groups() {
    QFETCH(QString, path);
    QFETCH(QString, group);
    QFETCH(QString, label);
    QCOMPARE(format_group(path).value_or(QString()), group);
    QCOMPARE(format_label(path), label);
  }

  void sample_type_from_choice_box() {
    // The list of readable extensions is compared in order, with both HDF5 and both Parquet
    // spellings.
    QCOMPARE(SUPPORTED_READ, QStringList({".csv", ".mat", ".h5", ".hdf5", ".parquet", ".pq"}));
    QComboBox box;
    box.addItems(RAW_DTYPE_CHOICES);
    // With nothing chosen, the first choice is current and maps to "int". Text matching is
    // case-insensitive, as "FLOAT" shows.
    QCOMPARE(dtype_from_combo(box), QString("int"));
    box.setCurrentText("float (float32 floating-point)");
    QCOMPARE(dtype_from_combo(box), QString("float"));
    QCOMPARE(dtype_from_text("FLOAT"), QString("float"));
  }
};

// QTEST_MAIN creates the QApplication that Host, the style sheet and apply_app_theme need before
// any test runs.
QTEST_MAIN(ThemeTest)
#include "test_theme.moc"
