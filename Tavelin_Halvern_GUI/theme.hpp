#pragma once
/// What the whole desktop application shares: the theme (colour roles, style settings, the
/// style sheet), the theme configuration file, the data files beside the application, the
/// source-group classification of paths, and the start-up sequence.
///
/// Everything here runs on the interface thread; background jobs never touch the theme.

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QString>
#include <QStringList>

#include <Tavelin_Halvern/formats.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QLayout;
class QScrollArea;
class QTextEdit;
class QVBoxLayout;

namespace Tavelin_Halvern::gui {

/// An insertion-ordered text → text mapping (the colour roles keep their documented order).
class StringMap {
 public:
  StringMap() = default;
  StringMap(std::initializer_list<std::pair<QString, QString>> items);

  /// The value of `key`, or `fallback` when the key is absent.
  QString value(const QString& key, const QString& fallback = {}) const;
  bool contains(const QString& key) const;
  /// Replaces the value of an existing key in place, or appends the key.
  void set(const QString& key, const QString& value);
  QStringList keys() const;
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const StringMap&) const = default;

 private:
  std::vector<std::pair<QString, QString>> items_;
};

/// The three style settings of a theme.
struct StyleSettings {
  QString font_family = QStringLiteral("Segoe UI");
  int font_size = 10;  ///< points, 8..20 once normalised
  QString qt_style = QStringLiteral("Fusion");
  bool operator==(const StyleSettings&) const = default;
};

/// The theme configuration record: what the configuration file holds.
struct ThemeConfig {
  int version = 1;
  StringMap colors;
  StyleSettings style;
  bool operator==(const ThemeConfig&) const = default;
};

// ---- Theme constants and the current theme -------------------------------------------------

/// The sixteen colour roles with their defaults, in file order.
extern const StringMap DEFAULT_COLORS;
/// Role → label of the Configuration dialog, in the dialog's row order.
extern const StringMap COLOR_LABELS;
/// The default style settings.
extern const StyleSettings DEFAULT_STYLE;

/// The current theme. `apply_app_theme` replaces their contents in place.
extern StringMap COLORS;
extern StyleSettings STYLE;
extern QString STYLESHEET;

// ---- Data files in the application's folder ------------------------------------------------

inline constexpr const char* HELP_FILE = "Tavelin_Halvern_GUI_Help.html";
inline constexpr const char* ABOUT_TEXT_FILE = "Abaut.txt";
inline constexpr const char* ABOUT_IMAGE_FILE = "Velmora.jpg";
inline constexpr const char* ACK_IMAGE_FILE = "ack.jpg";
inline constexpr const char* APP_ICON_ICO_FILE = "Tavelin_Halvern_app_icon.ico";
inline constexpr const char* APP_ICON_FILE = "Tavelin_Halvern_app_icon.png";
inline constexpr const char* CONFIG_FILE = "Tavelin_Halvern_GUI_config.json";

/// The folder the data files are read from: the executable's folder, unless overridden.
QString application_folder();
/// Overrides the application's folder (tests and tools); an empty text restores the default.
void set_application_folder(const QString& folder);
/// Absolute path of a data file `name` in the application's folder.
QString app_file(const char* name);
/// The theme configuration file: `CONFIG_FILE` in the application's folder when that folder
/// is writable, otherwise in the user's configuration folder (so an installed build still
/// keeps its theme).
QString config_file_path();

// ---- Theme operations -----------------------------------------------------------------------

/// The style sheet for `colors` (defaults for roles not given) and `style` (defaults when not
/// given).
QString build_stylesheet(const StringMap& colors, const std::optional<StyleSettings>& style = {});
/// The file of the arrow image pointing `direction` ("up" or "down") in `color`, in a folder of
/// this process.
QString arrow_image_name(const char* direction, const QString& color);
/// Draws the arrow images of `colors` (once per colour) for the style sheet.
void install_arrow_images(const QStringList& colors);
/// Base pixel size of the style sheet for a font size in points: size + 3, within 11..18.
int stylesheet_base_size(int font_size);

/// A fresh default configuration record.
ThemeConfig default_theme_config();
/// A complete record made from any JSON value; unusable parts fall back to the defaults.
ThemeConfig normalize_theme_config(const nlohmann::ordered_json& raw = nullptr);
/// The same, from a record whose values may be unusable (hand-made colours, sizes).
ThemeConfig normalize_theme_config(const ThemeConfig& config);
/// The record as the JSON object the file holds (key order as written).
nlohmann::ordered_json theme_config_to_json(const ThemeConfig& config);
/// Exactly the bytes `save_theme_config` writes.
std::string theme_config_text(const ThemeConfig& config);

/// Reads the configuration file (default `config_file_path()`); any failure gives the defaults.
ThemeConfig load_theme_config(const std::optional<QString>& path = {});
/// Normalises and writes the configuration (default `config_file_path()`), creating the
/// folder, through a temporary file renamed over it; returns the path written. Throws when the
/// file cannot be written (an earlier file is then left as it was).
QString save_theme_config(const ThemeConfig& config, const std::optional<QString>& path = {});
/// Removes the configuration file if it exists; failures are ignored.
void delete_theme_config(const std::optional<QString>& path = {});

/// Makes the colours and style (current ones for arguments not given) the current theme and,
/// when an application object exists, applies style, palette, style sheet and font to it.
void apply_app_theme(const std::optional<StringMap>& colors = {}, const std::optional<StyleSettings>& style = {});
/// Makes "Segoe UI" and "IBM Plex Sans" resolve to an installed sans-serif family when they
/// are not installed themselves (the usual case on Linux).
void install_font_substitutions();

/// The application icon from the ".ico", then the ".png" file; an empty icon when neither loads.
QIcon load_app_icon();

/// A dialog's header row: the section title over the brand on the left, a chip on the right.
QHBoxLayout* dialog_header(QWidget* dialog, const QString& section, const QString& chip);

/// A frameless scroll area around `content` (which it owns) that keeps the content at its full
/// width and scrolls vertically when the height is too short, so a small window or a large
/// font never squeezes or overlaps what it holds. Its background lets the parent's colour
/// through. With `bar_in_margin`, the vertical scroll bar takes its width from the right
/// margin of the content's layout instead of from the content (for fixed-width columns).
QScrollArea* vertical_scroll(QWidget* content, QWidget* parent, const QString& name, bool bar_in_margin = false);

/// A layout that sets its items in one row while they fit and wraps them onto further rows when
/// the width is short (a narrow window, a large font). Items that grow horizontally share the
/// free width of their row.
QLayout* make_wrapping_row(QWidget* parent, int horizontal_spacing, int vertical_spacing);
/// A transparent group holding `widgets` side by side (spacing 8), kept together on one row of a
/// wrapping row; it grows horizontally when `grow` is given.
QWidget* field_group(QWidget* parent, const QList<QWidget*>& widgets, QWidget* grow = nullptr);

/// Calls `action` whenever `watched` receives an event of `type` (after the widget handled it);
/// the hook lives as long as `watched`.
void install_event_hook(QObject* watched, QEvent::Type type, std::function<void()> action);

/// The foot of a work card: the primary button `run_text` (object name `Primary`) calling
/// `on_run`, and under it a read-only log with the placeholder `placeholder`, taking the
/// remaining height. Returns the log.
QTextEdit* add_run_and_log(QVBoxLayout* card, QWidget* owner, const QString& run_text, const QString& placeholder,
                           const std::function<void()>& on_run);

// ---- Source groups --------------------------------------------------------------------------

/// Extensions the Read page opens (those of the table's inspectable formats).
extern const QStringList SUPPORTED_READ;
/// The two entries of every raw sample-type choice box.
extern const QStringList RAW_DTYPE_CHOICES;

/// The last extension of a path's file name, dot included, as written; empty when there is
/// none (a leading dot alone, as in ".profile", is not an extension).
QString last_suffix(const QString& path);
/// The format of a path by its last extension (any case), from the library's format table;
/// absent for any other extension or none.
std::optional<Format> source_format(const QString& path);
/// "csv", "mat", "hdf5", "parquet" or "raw" by the last extension; absent for any other.
std::optional<QString> format_group(const QString& path);
/// Display name of a path's format: "CSV", "MATLAB", ..., the extension upper-cased, or
/// "Unknown" without an extension.
QString format_label(const QString& path);
/// "float" when the choice text contains "float" (any case), otherwise "int".
QString dtype_from_combo(const QComboBox& combo);
QString dtype_from_text(const QString& text);

/// A path text as a file-system path (UTF-8) and back.
std::filesystem::path to_fs_path(const QString& path);
QString from_fs_path(const std::filesystem::path& path);
/// A path in its normalised text form (repeated separators and "." components dropped, no
/// trailing separator), not made absolute.
QString normalized_path(const QString& path);
/// Trims blanks, then removes double quotes at either end (a pasted quoted path).
QString unquote_path(const QString& text);
/// Whether to go on with reading `path`: true when what it decodes to fits in the memory available
/// (or cannot be told); otherwise the user is asked, and false unless they say Yes.
bool memory_allows_reading(QWidget* parent, const QString& path);

// ---- Start-up -------------------------------------------------------------------------------

/// The start-up sequence: application object, name, icon, theme, main window, event loop.
int run_application(int& argc, char** argv);

}  // namespace Tavelin_Halvern::gui
