#pragma once
/// The Configuration dialog: edits the theme's colour roles, font family, font size and Qt
/// style; previews them on the running application, saves them to the configuration file, or
/// resets to the built-in defaults (removing the file).

#include "theme.hpp"

#include <QDialog>
#include <QMap>

class QComboBox;
class QPushButton;
class QSpinBox;

namespace Tavelin_Halvern::gui {

class ConfigDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ConfigDialog(QWidget* parent = nullptr);

  void _paint_swatch(const QString& role);
  void _pick_color(const QString& role);
  StyleSettings _collect_style() const;
  void _preview();
  void _save();
  void _reset();

  StringMap _colors;                      ///< working copy of the colour roles
  StyleSettings _style;                   ///< working copy of the style settings
  QMap<QString, QPushButton*> _swatches;  ///< role → its swatch button
  QComboBox* font_family = nullptr;
  QSpinBox* font_size = nullptr;
  QComboBox* qt_style = nullptr;
};

/// The font families the dialog offers, in list order.
extern const QStringList FONT_FAMILY_CHOICES;

/// The text colour for a swatch of `color`: dark on light colours (HSL lightness above 160).
QString swatch_text_color(const QString& color);

}  // namespace Tavelin_Halvern::gui
