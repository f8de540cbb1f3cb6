/*
 * Supplies the process-wide table of blocking user interactions. qt_hooks builds a table whose
 * entries call Qt's message boxes, colour dialog, file dialogs and desktop services. ui_hooks
 * keeps one copy, built on first use, and reset_ui_hooks overwrites that copy with fresh defaults
 * after entries were replaced.
 */
#include "ui_hooks.hpp"

#include <QColorDialog>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

namespace Tavelin_Halvern::gui {

namespace {

UiHooks qt_hooks() {
  UiHooks h;
  h.information = [](QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
  };
  h.warning = [](QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
  };
  h.critical = [](QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
  };
  h.ask_yes_no = [](QWidget* parent, const QString& title, const QString& text) {
    // Anything but Yes, including the preselected No, gives false.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  };
  h.pick_color = [](QWidget* parent, const QColor& initial, const QString& title) {
    return QColorDialog::getColor(initial, parent, title);
  };
  h.open_file = [](QWidget* parent, const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
  };
  h.pick_folder = [](QWidget* parent, const QString& title) {
    return QFileDialog::getExistingDirectory(parent, title);
  };
  h.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return h;
}

}  // namespace

UiHooks& ui_hooks() {
  // A function-local static is built once, on the first call, and every caller gets the same
  // object, so an entry assigned through it holds for all later calls.
  static UiHooks hooks = qt_hooks();
  return hooks;
}

// Assigns a whole new table, so every replaced entry returns to its Qt default together.
void reset_ui_hooks() { ui_hooks() = qt_hooks(); }

}  // namespace Tavelin_Halvern::gui
