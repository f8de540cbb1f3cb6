/*
 * Lets the user edit the application's theme: one swatch button per colour role, plus font family,
 * font size and Qt style. Edits go into the working copies `_colors` and `_style`, which start
 * from the theme in effect. Nothing changes on screen until Preview or Save passes them to
 * apply_app_theme, and only Save writes the configuration file. Reset asks first, replaces the
 * working copies with the built-in defaults, deletes the file and applies them. Swatches take
 * their border from the applied theme's COLORS, so every apply is followed by repainting all of
 * them.
 */
#include "config_dialog.hpp"

#include "ui_hooks.hpp"

#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <exception>

namespace Tavelin_Halvern::gui {

namespace {
// Title of the dialog's message boxes.
const QString kTitle = QStringLiteral("Tavelin Halvern");

// Header label; the object name selects the theme's SectionTitle rule.
QLabel* section(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("SectionTitle");
  return label;
}

// Secondary text under the "Muted" rule, wrapped only when asked.
QLabel* muted(const QString& text, QWidget* parent, bool wrap = false) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("Muted");
  label->setWordWrap(wrap);
  return label;
}
}  // namespace

// Offered in the font box in this order. The constructor puts a configured family that is not in
// this list first.
const QStringList FONT_FAMILY_CHOICES = {"Segoe UI", "IBM Plex Sans",   "Calibri",  "Arial",
                                         "Georgia",  "Times New Roman", "Consolas", "Courier New"};

// Chooses the text colour by HSL lightness on Qt's 0–255 scale. "#FFFFFF" has 255 and gets the
// dark text, and "#000000" has 0 and gets the light text. Exactly 160 still gets the light text.
QString swatch_text_color(const QString& color) {
  return QColor(color).lightness() > 160 ? QStringLiteral("#141A20") : QStringLiteral("#E8EEF2");
}

ConfigDialog::ConfigDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("ConfigDialog");
  setWindowTitle(QStringLiteral("Tavelin Halvern — Configuration"));
  setMinimumSize(560, 640);
  resize(620, 720);
  const QIcon icon = load_app_icon();
  if (!icon.isNull()) setWindowIcon(icon);

  // The working state starts from the theme applied now, not from the file.
  const ThemeConfig current = normalize_theme_config(ThemeConfig{1, COLORS, STYLE});
  _colors = current.colors;
  _style = current.style;

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(18, 18, 18, 18);
  root->setSpacing(12);
  root->addWidget(section(QStringLiteral("CONFIGURATION"), this));
  // Say where the file really goes: beside the application only when that folder is writable.
  const QString config_path = config_file_path();
  // Compares the folder of the config path with the application folder, both made absolute, only
  // to choose the wording of the note.
  const bool beside_application =
      QFileInfo(config_path).absolutePath() == QFileInfo(application_folder()).absoluteFilePath();
  const QString place =
      beside_application ? QStringLiteral("next to the application") : QStringLiteral("to your configuration folder");
  root->addWidget(muted(QStringLiteral("Customize colors and style. Save writes %1 %2 so the theme is "
                                       "restored on the next startup. Reset restores the built-in defaults.")
                            .arg(QString::fromUtf8(CONFIG_FILE), place),
                        this, true));
  root->addWidget(muted(QStringLiteral("Config file: %1").arg(config_path), this, true));

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget(scroll);
  auto* body_lay = new QVBoxLayout(body);
  body_lay->setContentsMargins(0, 0, 8, 0);
  body_lay->setSpacing(10);

  body_lay->addWidget(section(QStringLiteral("COLORS"), body));
  auto* colors_grid = new QGridLayout();
  colors_grid->setHorizontalSpacing(10);
  colors_grid->setVerticalSpacing(8);
  int row = 0;
  // One grid row per colour role, in COLOR_LABELS order. Each swatch is inserted into `_swatches`
  // before _paint_swatch runs, because that method returns without painting a role it cannot find.
  for (const auto& [role, label] : COLOR_LABELS) {
    colors_grid->addWidget(muted(label, body), row, 0);
    auto* swatch = new QPushButton(body);
    swatch->setCursor(Qt::PointingHandCursor);
    swatch->setMinimumWidth(120);
    // The role is captured by value, so each button opens the picker for its own role after the
    // loop has moved on.
    connect(swatch, &QPushButton::clicked, this, [this, r = role] { _pick_color(r); });
    colors_grid->addWidget(swatch, row, 1);
    _swatches.insert(role, swatch);
    _paint_swatch(role);
    ++row;
  }
  body_lay->addLayout(colors_grid);

  body_lay->addWidget(section(QStringLiteral("STYLE"), body));
  auto* style_grid = new QGridLayout();
  style_grid->setHorizontalSpacing(10);
  style_grid->setVerticalSpacing(8);

  font_family = new QComboBox(body);
  font_family->setEditable(true);
  QStringList families = FONT_FAMILY_CHOICES;
  // A configured family missing from the list is put first so the box can show it selected. The
  // box is editable, so any family can also be typed.
  if (!families.contains(_style.font_family)) families.prepend(_style.font_family);
  font_family->addItems(families);
  font_family->setCurrentText(_style.font_family);

  font_size = new QSpinBox(body);
  // A configured size outside 8–20 is clamped by the spin box to the nearest bound.
  font_size->setRange(8, 20);
  font_size->setValue(_style.font_size);

  qt_style = new QComboBox(body);
  qt_style->addItems({"Fusion", "Windows", "windowsvista"});
  // A style this system lacks stays listed but cannot be chosen, and a configured style that
  // could not be applied is not shown as chosen: the dialog shows the style in effect.
  const QStringList available = QStyleFactory::keys();
  // Disabled entries cannot be picked. The loop runs only while the box still uses a
  // QStandardItemModel.
  if (auto* model = qobject_cast<QStandardItemModel*>(qt_style->model()))
    for (int i = 0; i < qt_style->count(); ++i)
      if (!available.contains(qt_style->itemText(i), Qt::CaseInsensitive)) {
        model->item(i)->setEnabled(false);
        model->item(i)->setToolTip(QStringLiteral("Not available on this system"));
      }
  // A configured style unknown to QStyleFactory is shown as Fusion. MatchFixedString compares
  // without case, so a configured "fusion" finds "Fusion". Index 0 is the fallback when nothing
  // matches.
  const QString in_effect =
      available.contains(_style.qt_style, Qt::CaseInsensitive) ? _style.qt_style : QStringLiteral("Fusion");
  const int style_index = qt_style->findText(in_effect, Qt::MatchFixedString);
  qt_style->setCurrentIndex(style_index >= 0 ? style_index : 0);

  style_grid->addWidget(new QLabel(QStringLiteral("Font family"), body), 0, 0);
  style_grid->addWidget(font_family, 0, 1);
  style_grid->addWidget(new QLabel(QStringLiteral("Font size"), body), 1, 0);
  style_grid->addWidget(font_size, 1, 1);
  style_grid->addWidget(new QLabel(QStringLiteral("Qt style"), body), 2, 0);
  style_grid->addWidget(qt_style, 2, 1);
  body_lay->addLayout(style_grid);
  body_lay->addStretch(1);
  scroll->setWidget(body);
  root->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout();
  auto* preview = new QPushButton(QStringLiteral("Preview"), this);
  preview->setToolTip(QStringLiteral("Apply the current choices without saving the file"));
  connect(preview, &QPushButton::clicked, this, &ConfigDialog::_preview);
  auto* save = new QPushButton(QStringLiteral("Save"), this);
  save->setObjectName("Primary");
  save->setToolTip(QStringLiteral("Apply and write %1").arg(QString::fromUtf8(CONFIG_FILE)));
  connect(save, &QPushButton::clicked, this, &ConfigDialog::_save);
  auto* reset = new QPushButton(QStringLiteral("Reset"), this);
  reset->setToolTip(QStringLiteral("Restore built-in defaults and remove the config file"));
  connect(reset, &QPushButton::clicked, this, &ConfigDialog::_reset);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  // The three action buttons are kept from firing when Enter is pressed in a field.
  for (auto* b : {preview, save, reset}) b->setAutoDefault(false);
  buttons->addWidget(preview);
  buttons->addWidget(save);
  buttons->addWidget(reset);
  buttons->addStretch(1);
  buttons->addWidget(close);
  root->addLayout(buttons);
}

// Paints one swatch with its working colour as both fill and label. The border uses the applied
// theme's "border" role, with a fixed colour when that role is missing.
void ConfigDialog::_paint_swatch(const QString& role) {
  QPushButton* swatch = _swatches.value(role);
  if (!swatch) return;
  const QString color = _colors.value(role);
  swatch->setText(color);
  // The swatch's own border would hide the theme's focus ring, so it draws its own, in the text
  // colour that stands out on this fill (a teal ring would vanish on a teal swatch).
  swatch->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; "
                                       "border-radius: 8px; padding: 8px 10px; text-align: center; } "
                                       "QPushButton:focus { border: 3px solid %2; padding: 6px 8px; }")
                            .arg(color, swatch_text_color(color), COLORS.value("border", QStringLiteral("#2A3A48"))));
}

void ConfigDialog::_pick_color(const QString& role) {
  // A role missing from the working copy starts the picker at white.
  const QColor initial(_colors.value(role, QStringLiteral("#FFFFFF")));
  const QColor chosen =
      ui_hooks().pick_color(this, initial, QStringLiteral("Choose color — %1").arg(COLOR_LABELS.value(role, role)));
  if (!chosen.isValid()) return;  // cancelled
  // Stored as upper-case #RRGGBB, so "#1a2b3c" becomes "#1A2B3C". Only the working copy and this
  // swatch change until Preview or Save.
  _colors.set(role, chosen.name(QColor::HexRgb).toUpper());
  _paint_swatch(role);
}

// Reads the style widgets. An empty family falls back to "Segoe UI" and an empty style name to
// "Fusion".
StyleSettings ConfigDialog::_collect_style() const {
  StyleSettings s;
  const QString family = font_family->currentText().trimmed();
  s.font_family = family.isEmpty() ? QStringLiteral("Segoe UI") : family;
  s.font_size = font_size->value();
  const QString style = qt_style->currentText().trimmed();
  s.qt_style = style.isEmpty() ? QStringLiteral("Fusion") : style;
  return s;
}

// Applies the working colours and the style read from the widgets, but leaves `_style` unchanged;
// only Save stores it.
void ConfigDialog::_preview() {
  apply_app_theme(_colors, _collect_style());
  for (const QString& role : _swatches.keys()) _paint_swatch(role);
}

void ConfigDialog::_save() {
  _style = _collect_style();
  // The theme is applied before the file is written, so it stays in effect even when the write
  // fails and the warning below is shown.
  apply_app_theme(_colors, _style);
  for (const QString& role : _swatches.keys()) _paint_swatch(role);
  QString path;
  try {
    // Any std::exception from writing becomes a warning, and the success message is skipped.
    path = save_theme_config(ThemeConfig{1, _colors, _style});
  } catch (const std::exception& e) {
    ui_hooks().warning(this, kTitle,
                       QStringLiteral("Could not save the configuration:\n%1").arg(QString::fromStdString(e.what())));
    return;
  }
  ui_hooks().information(this, kTitle, QStringLiteral("Configuration saved:\n%1").arg(path));
}

void ConfigDialog::_reset() {
  const QString path = config_file_path();
  // Answering no leaves the working copies, the widgets and the file untouched.
  if (!ui_hooks().ask_yes_no(this, kTitle,
                             QStringLiteral("Reset colors and style to the built-in defaults?\n"
                                            "This also removes:\n%1")
                                 .arg(path)))
    return;
  const ThemeConfig defaults = default_theme_config();
  _colors = defaults.colors;
  _style = defaults.style;
  // The style widgets are set to Segoe UI, size 10 and Fusion directly rather than read from
  // `defaults.style`.
  font_family->setCurrentText(QStringLiteral("Segoe UI"));
  font_size->setValue(10);
  const int fusion = qt_style->findText(QStringLiteral("Fusion"));
  qt_style->setCurrentIndex(fusion >= 0 ? fusion : 0);
  // The file at the path shown in the question is deleted before the defaults are applied.
  delete_theme_config(path);
  apply_app_theme(_colors, _style);
  for (const QString& role : _swatches.keys()) _paint_swatch(role);
  ui_hooks().information(this, kTitle, QStringLiteral("Defaults restored. Configuration file removed."));
}

}  // namespace Tavelin_Halvern::gui
