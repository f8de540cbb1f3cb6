#include "theme.hpp"

#include "main_window.hpp"
#include "read_page.hpp"
#include "ui_hooks.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>

#include <Tavelin_Halvern/formats.hpp>
#include <Tavelin_Halvern/memory.hpp>
#include <Tavelin_Halvern/paths.hpp>
#include <Tavelin_Halvern/printed.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Tavelin_Halvern::gui {

using json = nlohmann::ordered_json;

// ---- StringMap ------------------------------------------------------------------------------

StringMap::StringMap(std::initializer_list<std::pair<QString, QString>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

QString StringMap::value(const QString& key, const QString& fallback) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return fallback;
}

bool StringMap::contains(const QString& key) const {
  for (const auto& item : items_)
    if (item.first == key) return true;
  return false;
}

void StringMap::set(const QString& key, const QString& value) {
  for (auto& item : items_)
    if (item.first == key) {
      item.second = value;
      return;
    }
  items_.emplace_back(key, value);
}

QStringList StringMap::keys() const {
  QStringList out;
  for (const auto& item : items_) out << item.first;
  return out;
}

// ---- Constants and the current theme (defined in this order: each initialiser uses the
// ones above it) -------------------------------------------------------------------------------

const StringMap DEFAULT_COLORS = {
    {"bg", "#0E151C"},      {"panel", "#152029"},       {"panel_alt", "#1A2833"},   {"border", "#2A3A48"},
    {"text", "#E8EEF2"},    {"muted", "#8A9AAB"},       {"brass", "#C4A35A"},       {"brass_dim", "#8F7540"},
    {"teal", "#3DB8A8"},    {"teal_dim", "#2A8F83"},    {"danger", "#D46A6A"},      {"ok", "#5FBF8F"},
    {"surface", "#213140"}, {"drop_active", "#163039"}, {"brass_light", "#D4B56E"}, {"on_brass", "#141A20"},
};

const StringMap COLOR_LABELS = {
    {"bg", "Window background"},     {"panel", "Panels / cards"},
    {"panel_alt", "Inputs / lists"}, {"border", "Borders"},
    {"text", "Primary text"},        {"muted", "Muted text"},
    {"brass", "Accent (brass)"},     {"brass_dim", "Accent dim"},
    {"brass_light", "Accent light"}, {"on_brass", "Text on accent"},
    {"teal", "Highlight (teal)"},    {"teal_dim", "Highlight dim"},
    {"surface", "Chrome / buttons"}, {"drop_active", "Drop zone active"},
    {"danger", "Danger / error"},    {"ok", "OK / success"},
};

const StyleSettings DEFAULT_STYLE{};

StringMap COLORS = DEFAULT_COLORS;
StyleSettings STYLE = DEFAULT_STYLE;
QString STYLESHEET = build_stylesheet(DEFAULT_COLORS, DEFAULT_STYLE);

namespace {
// The extensions of every format that the Read page opens, in the format table's order.
QStringList inspectable_extensions() {
  QStringList out;
  for (const FormatInfo& info : format_table())
    if (info.inspectable)
      for (std::string_view ext : info.extensions) out << QString::fromUtf8(ext.data(), qsizetype(ext.size()));
  return out;
}
}  // namespace

const QStringList SUPPORTED_READ = inspectable_extensions();
const QStringList RAW_DTYPE_CHOICES = {"int (int16 fixed-point)", "float (float32 floating-point)"};

// ---- The application's folder ----------------------------------------------------------------

namespace {
QString& folder_override() {
  static QString folder;
  return folder;
}
}  // namespace

QString application_folder() {
  if (!folder_override().isEmpty()) return folder_override();
  return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
}

void set_application_folder(const QString& folder) { folder_override() = folder; }

QString app_file(const char* name) { return QDir(application_folder()).absoluteFilePath(QString::fromUtf8(name)); }

QString config_file_path() {
  const QString folder = application_folder();
  const QFileInfo info(folder);
  if (info.isDir() && info.isWritable()) return app_file(CONFIG_FILE);
  // An installed build usually lives in a read-only folder: keep the theme per user instead.
  QString user = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  if (user.isEmpty()) return app_file(CONFIG_FILE);
  return QDir(user).absoluteFilePath(QString::fromUtf8(CONFIG_FILE));
}

// ---- Style sheet ----------------------------------------------------------------------------

int stylesheet_base_size(int font_size) {
  const long long px = static_cast<long long>(font_size) + 3;
  return static_cast<int>(std::clamp<long long>(px, 11, 18));
}

namespace {

struct RuleWriter {
  QString out;
  void rule(const QString& selectors, const QStringList& declarations) {
    out += selectors + " {\n";
    for (const QString& d : declarations) out += "    " + d + ";\n";
    out += "}\n";
  }
};

}  // namespace

namespace {
// One folder for the process, removed when it ends.
QTemporaryDir& arrow_folder() {
  static QTemporaryDir folder;
  return folder;
}
}  // namespace

QString arrow_image_name(const char* direction, const QString& color) {
  return QDir(arrow_folder().path()).filePath(QStringLiteral("%1-%2.png").arg(direction, QColor(color).name().mid(1)));
}

void install_arrow_images(const QStringList& colors) {
  if (!arrow_folder().isValid()) return;
  for (const QString& color : colors)
    for (const char* direction : {"up", "down"}) {
      const QString path = arrow_image_name(direction, color);
      if (QFileInfo::exists(path)) continue;
      // Drawn at twice the size, for sharp arrows on high-density screens too.
      QImage image(20, 12, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(2.0);
      image.fill(Qt::transparent);
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(color));
      const bool up = std::string_view(direction) == "up";
      const QPolygonF triangle = up ? QPolygonF({{0, 6}, {10, 6}, {5, 0}}) : QPolygonF({{0, 0}, {10, 0}, {5, 6}});
      p.drawPolygon(triangle);
      p.end();
      image.save(path, "PNG");
    }
}

QString build_stylesheet(const StringMap& colors, const std::optional<StyleSettings>& style) {
  StringMap c = DEFAULT_COLORS;
  for (const auto& [role, value] : colors) c.set(role, value);
  const StyleSettings s = style.value_or(DEFAULT_STYLE);
  const QString family = s.font_family;
  const int base = stylesheet_base_size(s.font_size);
  auto col = [&c](const char* role) { return c.value(QString::fromLatin1(role)); };

  RuleWriter w;
  w.rule("QWidget",
         {"background-color: " + col("bg"), "color: " + col("text"),
          "font-family: \"" + family + "\", \"IBM Plex Sans\", sans-serif", QString("font-size: %1px").arg(base)});
  w.rule("QMainWindow", {"background-color: " + col("bg")});
  w.rule("QFrame#SideRail, QFrame#Inspector, QFrame#StatusBar, QFrame#WorkCard",
         {"background-color: " + col("panel"), "border: 1px solid " + col("border"), "border-radius: 10px"});
  w.rule("QFrame#DropZone",
         {"background-color: " + col("panel_alt"), "border: 1.5px dashed " + col("brass_dim"), "border-radius: 14px"});
  w.rule("QFrame#DropZone[active=\"true\"]",
         {"border: 1.5px solid " + col("teal"), "background-color: " + col("drop_active")});
  w.rule("QLabel#Brand",
         {"color: " + col("brass"), "font-family: Georgia, \"Palatino Linotype\", \"Times New Roman\", serif",
          "font-size: 28px", "font-weight: 600", "letter-spacing: 1px"});
  w.rule("QLabel#BrandSub", {"color: " + col("muted"), "font-size: 11px", "letter-spacing: 0.5px"});
  w.rule("QLabel#SectionTitle",
         {"color: " + col("brass"), "font-size: 12px", "font-weight: 600", "letter-spacing: 1.2px"});
  w.rule("QLabel#Muted", {"color: " + col("muted")});
  w.rule("QLabel#Chip",
         {"background-color: " + col("surface"), "color: " + col("teal"), "border: 1px solid " + col("teal_dim"),
          "border-radius: 10px", "padding: 3px 10px", "font-size: 11px", "font-weight: 600"});
  w.rule("QPushButton", {"background-color: " + col("surface"), "color: " + col("text"),
                         "border: 1px solid " + col("border"), "border-radius: 8px", "padding: 8px 14px"});
  w.rule("QPushButton:hover", {"border-color: " + col("brass_dim"), "color: " + col("brass")});
  w.rule("QPushButton:pressed", {"background-color: " + col("panel_alt")});
  w.rule("QPushButton#Primary",
         {"background-color: " + col("brass"), "color: " + col("on_brass"), "border: none", "font-weight: 600"});
  w.rule("QPushButton#Primary:hover", {"background-color: " + col("brass_light"), "color: " + col("on_brass")});
  w.rule("QPushButton#Primary:disabled", {"background-color: " + col("brass_dim"), "color: " + col("on_brass")});
  w.rule("QPushButton#NavButton",
         {"text-align: left", "padding: 12px 14px", "border-radius: 8px", "border: 1px solid transparent",
          "background: transparent", "color: " + col("muted"), "font-size: 14px"});
  w.rule("QPushButton#NavButton:checked",
         {"background-color: " + col("surface"), "color: " + col("text"), "border: 1px solid " + col("brass_dim")});
  w.rule("QPushButton#NavButton:hover", {"color: " + col("text"), "background-color: " + col("panel_alt")});
  w.rule(
      "QPushButton#AboutButton, QPushButton#HelpButton, QPushButton#SponsorsButton, "
      "QPushButton#ConfigButton",
      {"text-align: left", "padding: 12px 14px", "border-radius: 8px", "border: 1px solid " + col("border"),
       "background: " + col("panel_alt"), "color: " + col("brass"), "font-size: 14px", "font-weight: 600"});
  w.rule(
      "QPushButton#AboutButton:hover, QPushButton#HelpButton:hover, "
      "QPushButton#SponsorsButton:hover, QPushButton#ConfigButton:hover",
      {"border-color: " + col("brass_dim"), "color: " + col("text"), "background-color: " + col("surface")});
  w.rule("QPushButton#ExitButton",
         {"text-align: center", "padding: 16px 14px", "min-height: 52px", "border-radius: 10px",
          "border: 1px solid " + col("brass_dim"), "background-color: " + col("brass"), "color: " + col("on_brass"),
          "font-size: 16px", "font-weight: 700", "letter-spacing: 0.04em"});
  w.rule("QPushButton#ExitButton:hover",
         {"background-color: " + col("brass_light"), "border-color: " + col("brass"), "color: " + col("on_brass")});
  w.rule("QPushButton#ExitButton:pressed", {"background-color: " + col("brass_dim"), "color: " + col("on_brass")});
  w.rule("QDialog", {"background-color: " + col("bg"), "color: " + col("text")});
  w.rule("QDialog#AboutDialog, QDialog#SponsorsDialog, QDialog#ConfigDialog", {"background-color: " + col("bg")});
  w.rule("QFrame#AboutHero, QFrame#SponsorsHero",
         {"background-color: " + col("panel"), "border: 1px solid " + col("border"), "border-radius: 14px"});
  w.rule("QLabel#AboutName, QLabel#SponsorsTitle",
         {"color: " + col("brass"), "font-size: 20px", "font-weight: 600", "letter-spacing: 0.5px"});
  w.rule("QLabel#AboutRole, QLabel#SponsorsSubtitle",
         {"color: " + col("teal"), "font-size: 12px", "letter-spacing: 1.2px", "font-weight: 600"});
  w.rule("QLabel#AboutBody", {"color: " + col("text"), "font-size: 13.5px", "line-height: 1.45"});
  w.rule("QLabel#AboutFooter, QLabel#SponsorsFooter", {"color: " + col("muted"), "font-size: 11.5px"});
  w.rule("QLabel#SponsorsImage", {"background-color: " + col("panel_alt"), "border-radius: 10px"});
  w.rule("QTextBrowser", {"background-color: " + col("panel_alt"), "border: 1px solid " + col("border"),
                          "border-radius: 8px", "padding: 4px"});
  w.rule("QLineEdit, QComboBox, QSpinBox",
         {"background-color: " + col("panel_alt"), "border: 1px solid " + col("border"), "border-radius: 8px",
          "padding: 8px 10px", "selection-background-color: " + col("teal_dim")});
  w.rule("QComboBox::drop-down", {"border: none", "width: 24px"});
  w.rule("QComboBox QAbstractItemView", {"background-color: " + col("panel"), "border: 1px solid " + col("border"),
                                         "selection-background-color: " + col("surface")});
  w.rule("QListWidget, QTableWidget, QTextEdit",
         {"background-color: " + col("panel_alt"), "border: 1px solid " + col("border"), "border-radius: 8px",
          "outline: none"});
  w.rule("QHeaderView::section", {"background-color: " + col("panel_alt"), "color: " + col("muted"), "border: none",
                                  "border-bottom: 1px solid " + col("border"), "padding: 6px"});
  w.rule("QProgressBar", {"background-color: " + col("panel_alt"), "border: 1px solid " + col("border"),
                          "border-radius: 6px", "text-align: center", "color: " + col("text"), "height: 16px"});
  w.rule("QProgressBar::chunk", {"background-color: " + col("teal"), "border-radius: 5px"});
  w.rule("QCheckBox", {"color: " + col("muted"), "spacing: 8px"});
  w.rule("QCheckBox::indicator", {"width: 16px", "height: 16px", "border: 1px solid " + col("border"),
                                  "border-radius: 4px", "background: " + col("panel_alt")});
  w.rule("QCheckBox::indicator:checked", {"background: " + col("teal"), "border-color: " + col("teal")});
  w.rule("QScrollArea", {"border: none", "background: transparent"});
  w.rule("QSplitter::handle", {"background: " + col("border"), "width: 2px"});
  // The QWidget rule gives every label and check box the window colour, which shows as dark
  // bands on the panels and cards; text widgets let their container's colour through instead.
  // (Rules with an object name, such as QLabel#Chip, are more specific and keep theirs.)
  w.rule("QLabel, QCheckBox", {"background-color: transparent"});
  // Scroll bars: the QWidget rule would otherwise leave them as flat boxes with bare arrows.
  w.rule("QScrollBar:vertical", {"background: " + col("panel_alt"), "width: 10px", "margin: 0px", "border: none"});
  w.rule("QScrollBar:horizontal", {"background: " + col("panel_alt"), "height: 10px", "margin: 0px", "border: none"});
  w.rule("QScrollBar::handle:vertical, QScrollBar::handle:horizontal",
         {"background: " + col("border"), "border-radius: 5px", "min-height: 28px", "min-width: 28px"});
  w.rule("QScrollBar::handle:hover", {"background: " + col("brass_dim")});
  w.rule("QScrollBar::add-line, QScrollBar::sub-line", {"width: 0px", "height: 0px", "border: none"});
  w.rule("QScrollBar::add-page, QScrollBar::sub-page", {"background: none"});
  // With only a width, the style reports no handle size at all (-1) and splitters lay their
  // panes a pixel over each other; a vertical splitter's handle needs its height.
  w.rule("QSplitter::handle:horizontal", {"width: 2px"});
  w.rule("QSplitter::handle:vertical", {"height: 2px"});
  // Once the style sheet draws a choice box's or spin box's frame, the widget style no longer
  // draws their arrows: small images in the muted text colour (`install_arrow_images`).
  auto arrow = [&](const char* direction, const char* role) {
    return QStringLiteral("image: url(\"%1\")").arg(arrow_image_name(direction, col(role)));
  };
  w.rule("QComboBox::down-arrow", {arrow("down", "muted"), "width: 10px", "height: 6px"});
  w.rule("QSpinBox::up-button, QSpinBox::down-button",
         {"subcontrol-origin: border", "width: 22px", "border: none", "background: transparent"});
  w.rule("QSpinBox::up-button", {"subcontrol-position: top right"});
  w.rule("QSpinBox::down-button", {"subcontrol-position: bottom right"});
  w.rule("QSpinBox::up-arrow", {arrow("up", "muted"), "width: 10px", "height: 6px"});
  w.rule("QSpinBox::down-arrow", {arrow("down", "muted"), "width: 10px", "height: 6px"});
  w.rule("QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off", {arrow("up", "border")});
  w.rule("QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off", {arrow("down", "border")});
  // Keyboard focus: a teal ring on every control that takes it (the named buttons need their
  // own selectors to outrank their rules above).
  const QString ring = "border: 2px solid " + col("teal");
  w.rule(
      "QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QTextEdit:focus, QTextBrowser:focus, "
      "QListWidget:focus, QTableWidget:focus",
      {ring});
  w.rule(
      "QPushButton:focus, QPushButton#Primary:focus, QPushButton#NavButton:focus, "
      "QPushButton#AboutButton:focus, QPushButton#HelpButton:focus, QPushButton#SponsorsButton:focus, "
      "QPushButton#ConfigButton:focus, QPushButton#ExitButton:focus",
      {ring});
  w.rule("QCheckBox::indicator:focus", {ring});
  return w.out;
}

// ---- Configuration record -------------------------------------------------------------------

ThemeConfig default_theme_config() { return ThemeConfig{1, DEFAULT_COLORS, DEFAULT_STYLE}; }

namespace {

QString qtext(const json& v) { return QString::fromStdString(v.get_ref<const std::string&>()); }

// A whole number from a JSON number (truncated toward zero) or a text holding a decimal
// integer with blanks around it; absent when the value is neither.
std::optional<long long> whole_number(const json& v) {
  constexpr long long kBig = std::numeric_limits<int>::max();
  if (v.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), kBig));
  if (v.is_number_integer()) return std::clamp<long long>(v.get<std::int64_t>(), -kBig, kBig);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::clamp(std::trunc(d), -double(kBig), double(kBig)));
  }
  if (!v.is_string()) return std::nullopt;
  const QString s = qtext(v).trimmed();
  int i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long long n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = std::min(n * 10 + (s[i].unicode() - '0'), kBig);  // saturate: only the clamp matters
  }
  return negative ? -n : n;
}

std::optional<QString> nonblank_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  QString s = qtext(*it).trimmed();
  if (s.isEmpty()) return std::nullopt;
  return s;
}

}  // namespace

ThemeConfig normalize_theme_config(const json& raw) {
  ThemeConfig cfg = default_theme_config();
  if (!raw.is_object()) return cfg;

  auto colors = raw.find("colors");
  if (colors != raw.end() && colors->is_object()) {
    for (const auto& [role, fallback] : DEFAULT_COLORS) {
      std::optional<QString> text = nonblank_text(*colors, role.toStdString().c_str());
      if (!text) continue;
      const auto length = text->toUcs4().size();
      if (!text->startsWith('#') && (length == 3 || length == 6 || length == 8)) text->prepend('#');
      cfg.colors.set(role, *text);
    }
  }

  auto style = raw.find("style");
  if (style != raw.end() && style->is_object()) {
    if (auto family = nonblank_text(*style, "font_family")) cfg.style.font_family = *family;
    auto size = style->find("font_size");
    if (size != style->end()) {
      const std::optional<long long> n = whole_number(*size);
      cfg.style.font_size = n ? static_cast<int>(std::clamp<long long>(*n, 8, 20)) : 10;
    }
    if (auto qt_style = nonblank_text(*style, "qt_style")) cfg.style.qt_style = *qt_style;
  }
  return cfg;
}

json theme_config_to_json(const ThemeConfig& config) {
  json colors = json::object();
  for (const auto& [role, value] : config.colors) colors[role.toStdString()] = value.toStdString();
  json style = json::object();
  style["font_family"] = config.style.font_family.toStdString();
  style["font_size"] = config.style.font_size;
  style["qt_style"] = config.style.qt_style.toStdString();
  json out = json::object();
  out["version"] = config.version;
  out["colors"] = std::move(colors);
  out["style"] = std::move(style);
  return out;
}

ThemeConfig normalize_theme_config(const ThemeConfig& config) {
  return normalize_theme_config(theme_config_to_json(config));
}

std::string theme_config_text(const ThemeConfig& config) {
  const json j = theme_config_to_json(normalize_theme_config(config));
  // ensure_ascii false: characters outside ASCII are written as they are.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---- Configuration file ---------------------------------------------------------------------

ThemeConfig load_theme_config(const std::optional<QString>& path) {
  const QString file_path = path.value_or(config_file_path());
  const QFileInfo info(file_path);
  if (!info.exists() || !info.isFile()) return default_theme_config();
  // A theme file is a few hundred bytes; anything huge is not one and is not read into memory.
  constexpr qint64 kMaxConfigBytes = 16 * 1024 * 1024;
  if (info.size() > kMaxConfigBytes) return default_theme_config();
  QFile file(file_path);
  if (!file.open(QIODevice::ReadOnly)) return default_theme_config();
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return default_theme_config();
  // The JSON parser would skip a byte-order mark; the file format has none, so it is an error.
  if (bytes.startsWith("\xEF\xBB\xBF")) return default_theme_config();
  const json parsed = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return default_theme_config();
  return normalize_theme_config(parsed);
}

QString save_theme_config(const ThemeConfig& config, const std::optional<QString>& path) {
  const QString file_path = path.value_or(config_file_path());
  const std::string text = theme_config_text(config);
  // Through a temporary file renamed over the target: a failed write keeps the earlier theme.
  write_atomically(std::filesystem::path(file_path.toStdU16String()), [&text](const std::filesystem::path& temp) {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + temp.string());
  });
  return file_path;
}

void delete_theme_config(const std::optional<QString>& path) {
  const QString file_path = path.value_or(config_file_path());
  const QFileInfo info(file_path);
  if (info.exists() && info.isFile()) QFile::remove(file_path);  // failure ignored
}

// ---- Applying a theme -----------------------------------------------------------------------

void install_font_substitutions() {
  // Neither family is packaged on Linux; name the installed sans-serif fonts we prefer, in
  // order, so the fallback is chosen by us and not by whatever fontconfig finds first.
  // Inter Display is the closest in width to Segoe UI, so texts sized for it still fit.
  const QStringList sans = {"Inter Display", "Inter", "Noto Sans", "DejaVu Sans"};
  QFont::insertSubstitutions("Segoe UI", sans);
  QFont::insertSubstitutions("IBM Plex Sans", sans);
  const QStringList serif = {"Noto Serif", "DejaVu Serif"};
  QFont::insertSubstitutions("Georgia", serif);
  QFont::insertSubstitutions("Palatino Linotype", serif);
}

void apply_app_theme(const std::optional<StringMap>& colors, const std::optional<StyleSettings>& style) {
  const ThemeConfig cfg = normalize_theme_config(ThemeConfig{1, colors.value_or(COLORS), style.value_or(STYLE)});
  COLORS = cfg.colors;
  STYLE = cfg.style;
  STYLESHEET = build_stylesheet(COLORS, STYLE);

  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;

  const QString style_name = STYLE.qt_style.isEmpty() ? QStringLiteral("Fusion") : STYLE.qt_style;
  if (!QApplication::setStyle(style_name)) QApplication::setStyle(QStringLiteral("Fusion"));

  auto c = [](const char* role) { return QColor(COLORS.value(QString::fromLatin1(role))); };
  QPalette pal;
  pal.setColor(QPalette::Window, c("bg"));
  pal.setColor(QPalette::WindowText, c("text"));
  pal.setColor(QPalette::Base, c("panel_alt"));
  pal.setColor(QPalette::AlternateBase, c("panel"));
  pal.setColor(QPalette::Text, c("text"));
  pal.setColor(QPalette::Button, c("panel"));
  pal.setColor(QPalette::ButtonText, c("text"));
  pal.setColor(QPalette::Highlight, c("teal_dim"));
  pal.setColor(QPalette::HighlightedText, c("text"));
  QApplication::setPalette(pal);

  install_arrow_images({COLORS.value("muted"), COLORS.value("border")});
  app->setStyleSheet(STYLESHEET);

  install_font_substitutions();
  QFont font(STYLE.font_family.isEmpty() ? QStringLiteral("Segoe UI") : STYLE.font_family);
  font.setPointSize(STYLE.font_size);
  QApplication::setFont(font);
}

QIcon load_app_icon() {
  for (const char* name : {APP_ICON_ICO_FILE, APP_ICON_FILE}) {
    const QString path = app_file(name);
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) continue;
    // Every image of the file (an .ico holds several sizes); an unreadable file gives none.
    QIcon icon;
    QImageReader reader(path);
    do {
      const QImage image = reader.read();
      if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    } while (reader.jumpToNextImage());
    if (!icon.isNull()) return icon;
  }
  return {};
}

// ---- Source groups --------------------------------------------------------------------------

// The last extension of the file name, dot included, as written ("" when there is none; a
// leading dot alone, as in ".profile", is not an extension).
QString last_suffix(const QString& path) {
  QString name = path;
  while (name.size() > 1 && (name.endsWith('/') || name.endsWith('\\'))) name.chop(1);
  const qsizetype slash = std::max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
  name = name.mid(slash + 1);
  const qsizetype dot = name.lastIndexOf('.');
  if (dot <= 0 || dot >= name.size() - 1) return {};
  return name.mid(dot);
}

std::optional<Format> source_format(const QString& path) {
  const QString ext = last_suffix(path).toLower();
  if (ext.isEmpty()) return std::nullopt;
  // The table sees only the extension found here (file-name rules stay the application's).
  return format_of_extension(std::filesystem::path(("x" + ext).toStdString()));
}

std::optional<QString> format_group(const QString& path) {
  const std::optional<Format> f = source_format(path);
  if (!f) return std::nullopt;
  const std::string_view group = format_info(*f).group;
  return QString::fromUtf8(group.data(), qsizetype(group.size()));
}

QString format_label(const QString& path) {
  if (const std::optional<Format> f = source_format(path)) {
    const std::string_view label = format_info(*f).label;
    return QString::fromUtf8(label.data(), qsizetype(label.size()));
  }
  const QString ext = last_suffix(path);
  return ext.isEmpty() ? QStringLiteral("Unknown") : ext.toUpper();
}

QString dtype_from_text(const QString& text) {
  return text.toLower().contains("float") ? QStringLiteral("float") : QStringLiteral("int");
}

QString dtype_from_combo(const QComboBox& combo) { return dtype_from_text(combo.currentText()); }

std::filesystem::path to_fs_path(const QString& path) { return std::filesystem::path(path.toStdString()); }

QString from_fs_path(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

QString normalized_path(const QString& path) { return QString::fromStdString(path_text(to_fs_path(path))); }

QString unquote_path(const QString& text) {
  QString s = text.trimmed();
  while (s.startsWith('"')) s.remove(0, 1);
  while (s.endsWith('"')) s.chop(1);
  return s;
}

bool memory_allows_reading(QWidget* parent, const QString& path) {
  const auto need = decoded_size(to_fs_path(path));
  const auto have = available_memory();
  if (!need || !have || *need <= *have) return true;
  const QLocale locale;
  const auto size = [&](std::uint64_t n) { return locale.formattedDataSize(qint64(n), 1, QLocale::DataSizeIecFormat); };
  return ui_hooks().ask_yes_no(
      parent, QStringLiteral("Tavelin Halvern"),
      QStringLiteral("Reading %1 needs about %2 of memory, more than the %3 available to this application.\n\n"
                     "The computer may slow down or the system may stop the application. Read it anyway?")
          .arg(QFileInfo(path).fileName(), size(*need), size(*have)));
}

// ---- Start-up -------------------------------------------------------------------------------

int run_application(int& argc, char** argv) {
  // The Read page's check of a file read through libhdf5, in a process of its own (no window).
  if (argc == 4 && std::strcmp(argv[1], "--check-file") == 0) return check_file_main(argv[2], argv[3]);
  // Qt 6 always scales for high DPI and uses high-DPI pixmaps; what is left to choose is the
  // rounding of fractional scale factors.
  if (!QCoreApplication::instance())
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

  std::unique_ptr<QApplication> owned;
  if (QCoreApplication::instance()) {
    std::puts("Using existing QApplication instance");
    std::fflush(stdout);
  } else {
    owned = std::make_unique<QApplication>(argc, argv);
  }
  QCoreApplication::setApplicationName(QStringLiteral("Tavelin Halvern"));
  set_file_check_program(QCoreApplication::applicationFilePath());

  const QIcon icon = load_app_icon();
  if (!icon.isNull()) QApplication::setWindowIcon(icon);

  const ThemeConfig cfg = load_theme_config();
  apply_app_theme(cfg.colors, cfg.style);

  auto* window = new TavelinMainWindow();
  window->show();
  const int code = QApplication::exec();
  // A job still running was cancelled when the window closed: it stops at its next check and
  // leaves only complete files; the window's destructor waits for it.
  delete window;
  return code;
}

QHBoxLayout* dialog_header(QWidget* dialog, const QString& section, const QString& chip) {
  auto* header = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  auto* section_label = new QLabel(section, dialog);
  section_label->setObjectName("SectionTitle");
  auto* brand = new QLabel(QStringLiteral("Tavelin Halvern"), dialog);
  brand->setObjectName("Brand");
  titles->addWidget(section_label);
  titles->addWidget(brand);
  header->addLayout(titles);
  header->addStretch(1);
  auto* chip_label = new QLabel(chip, dialog);
  chip_label->setObjectName("Chip");
  header->addWidget(chip_label, 0, Qt::AlignVCenter);
  return header;
}

namespace {

// A scroll area whose size hints are those of its content plus the vertical scroll bar's width,
// so that layouts and splitters keep the content's width while the height may shrink.
class VerticalScrollArea : public QScrollArea {
 public:
  VerticalScrollArea(QWidget* parent, bool bar_in_margin) : QScrollArea(parent), bar_in_margin_(bar_in_margin) {}

  QSize minimumSizeHint() const override {
    QSize s = QScrollArea::minimumSizeHint();
    if (const QWidget* w = widget()) s.setWidth(w->minimumSizeHint().width() + reserve());
    return s;
  }
  QSize sizeHint() const override {
    if (const QWidget* w = widget()) return w->sizeHint() + QSize(reserve(), 2 * frameWidth());
    return QScrollArea::sizeHint();
  }

  // Qt shows and hides the bar's container, not the bar itself.
  void watch_bar() { verticalScrollBar()->parentWidget()->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The bar sits in the content's right margin while it shows.
    if (bar_in_margin_ && watched == verticalScrollBar()->parentWidget() && widget() && widget()->layout() &&
        (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
      QMargins m = widget()->layout()->contentsMargins();
      if (!right_margin_) right_margin_ = m.right();
      bar_shown_ = event->type() == QEvent::Show;
      m.setRight(bar_shown_ ? std::max(0, *right_margin_ - bar_width()) : *right_margin_);
      widget()->layout()->setContentsMargins(m);
      updateGeometry();
    }
    return QScrollArea::eventFilter(watched, event);
  }

 private:
  int bar_width() const { return verticalScrollBar()->sizeHint().width(); }
  // The viewport loses the bar's width while it shows: with the bar in the margin, the content's
  // own width already gave up the margin, so the area asks for the bar's width again (else the
  // content would be wider than the viewport and cut on the right).
  int reserve() const { return 2 * frameWidth() + (!bar_in_margin_ || bar_shown_ ? bar_width() : 0); }

  bool bar_in_margin_;
  bool bar_shown_ = false;
  mutable std::optional<int> right_margin_;
};

}  // namespace

QScrollArea* vertical_scroll(QWidget* content, QWidget* parent, const QString& name, bool bar_in_margin) {
  auto* area = new VerticalScrollArea(parent, bar_in_margin);
  area->setObjectName(name);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidgetResizable(true);
  area->viewport()->setObjectName(name + "Viewport");
  content->setObjectName(content->objectName().isEmpty() ? name + "Body" : content->objectName());
  // The QWidget rule would paint the viewport (and a plain content widget) in the window colour.
  area->setStyleSheet(
      QStringLiteral("QScrollArea#%1, QWidget#%1Viewport, QWidget#%1Body { background: transparent; }").arg(name));
  area->setWidget(content);
  area->watch_bar();
  return area;
}

namespace {

class WrappingRow : public QLayout {
 public:
  WrappingRow(QWidget* parent, int hspacing, int vspacing) : QLayout(parent), h_(hspacing), v_(vspacing) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~WrappingRow() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    arrange(rect, true);
  }
  // One row when there is room.
  QSize sizeHint() const override {
    QSize s;
    for (QLayoutItem* item : visible()) {
      s.rwidth() += item->sizeHint().width() + (s.width() > 0 ? h_ : 0);
      s.setHeight(std::max(s.height(), item->sizeHint().height()));
    }
    return s.grownBy(contentsMargins());
  }
  // The widest item on a row of its own.
  QSize minimumSize() const override {
    QSize s;
    for (QLayoutItem* item : visible()) s = s.expandedTo(item->minimumSize());
    return s.grownBy(contentsMargins());
  }

 private:
  QList<QLayoutItem*> visible() const {
    QList<QLayoutItem*> out;
    for (QLayoutItem* item : items_)
      if (!item->isEmpty()) out << item;
    return out;
  }
  // Places the items row by row inside `rect` (when `apply`); returns the height used.
  int arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const QList<QLayoutItem*> items = visible();
    int y = area.y();
    for (qsizetype first = 0; first < items.size();) {
      // Take items while they fit; a row always takes at least one.
      qsizetype end = first;
      int used = 0, height = 0;
      while (end < items.size()) {
        const int w = items[end]->sizeHint().width();
        if (end > first && used + h_ + w > area.width()) break;
        used += (end > first ? h_ : 0) + w;
        height = std::max(height, items[end]->sizeHint().height());
        ++end;
      }
      if (apply) {
        int growing = 0;
        for (qsizetype i = first; i < end; ++i) growing += bool(items[i]->expandingDirections() & Qt::Horizontal);
        const int spare = std::max(0, area.width() - used);
        int x = area.x();
        for (qsizetype i = first; i < end; ++i) {
          int w = items[i]->sizeHint().width();
          if (growing && (items[i]->expandingDirections() & Qt::Horizontal)) w += spare / growing;
          w = std::min(w, area.right() + 1 - x);  // an item alone on a row wider than it
          items[i]->setGeometry(QRect(x, y, std::max(w, items[i]->minimumSize().width()), height));
          x += w + h_;
        }
      }
      y += height + (end < items.size() ? v_ : 0);
      first = end;
    }
    return y - rect.y() + contentsMargins().bottom();
  }

  QList<QLayoutItem*> items_;
  int h_, v_;
};

}  // namespace

QLayout* make_wrapping_row(QWidget* parent, int horizontal_spacing, int vertical_spacing) {
  return new WrappingRow(parent, horizontal_spacing, vertical_spacing);
}

QWidget* field_group(QWidget* parent, const QList<QWidget*>& widgets, QWidget* grow) {
  auto* group = new QWidget(parent);
  group->setObjectName("FieldGroup");
  // Transparent on the card, like the labels (the QWidget rule would paint a dark band).
  group->setStyleSheet(QStringLiteral("QWidget#FieldGroup { background: transparent; }"));
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  for (QWidget* w : widgets) row->addWidget(w, w == grow ? 1 : 0);
  group->setSizePolicy(grow ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
  return group;
}

namespace {
class EventHook : public QObject {
 public:
  EventHook(QObject* watched, QEvent::Type type, std::function<void()> action)
      : QObject(watched), type_(type), action_(std::move(action)) {
    watched->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    // Queued, so the widget has handled the event (its layout has settled) when the action runs.
    if (event->type() == type_) QMetaObject::invokeMethod(this, action_, Qt::QueuedConnection);
    return false;
  }

 private:
  QEvent::Type type_;
  std::function<void()> action_;
};
}  // namespace

void install_event_hook(QObject* watched, QEvent::Type type, std::function<void()> action) {
  new EventHook(watched, type, std::move(action));
}

QTextEdit* add_run_and_log(QVBoxLayout* card, QWidget* owner, const QString& run_text, const QString& placeholder,
                           const std::function<void()>& on_run) {
  auto* run = new QPushButton(run_text, owner);
  run->setObjectName("Primary");
  QObject::connect(run, &QPushButton::clicked, owner, on_run);
  card->addWidget(run);
  auto* log = new QTextEdit(owner);
  log->setReadOnly(true);
  log->setPlaceholderText(placeholder);
  card->addWidget(log, 1);
  return log;
}

}  // namespace Tavelin_Halvern::gui
