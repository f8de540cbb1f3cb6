#pragma once
/// The blocking interactions of the application (message boxes, the colour dialog, the file and
/// folder dialogs, opening a URL in the desktop's default application) go through these replaceable functions, so that
/// tests can answer them without a modal loop. The defaults call Qt.

#include <QColor>
#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace Tavelin_Halvern::gui {

struct UiHooks {
  std::function<void(QWidget*, const QString& title, const QString& text)> information;
  std::function<void(QWidget*, const QString& title, const QString& text)> warning;
  std::function<void(QWidget*, const QString& title, const QString& text)> critical;
  /// A Yes/No question whose default is No; true only for Yes.
  std::function<bool(QWidget*, const QString& title, const QString& text)> ask_yes_no;
  /// The colour dialog; an invalid colour when the user cancels.
  std::function<QColor(QWidget*, const QColor& initial, const QString& title)> pick_color;
  /// An open-file dialog with no start folder; an empty text when the user cancels.
  std::function<QString(QWidget*, const QString& title, const QString& filter)> open_file;
  /// A folder dialog; an empty text when the user cancels.
  std::function<QString(QWidget*, const QString& title)> pick_folder;
  /// Opens a URL with the desktop's default application.
  std::function<bool(const QUrl&)> open_url;
};

/// The hooks in use (the Qt defaults until replaced).
UiHooks& ui_hooks();
/// Restores the Qt defaults.
void reset_ui_hooks();

}  // namespace Tavelin_Halvern::gui
