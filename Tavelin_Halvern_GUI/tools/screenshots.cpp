// Renders the main window and every dialog to PNG files so the look can be reviewed:
//
//   QT_QPA_PLATFORM=offscreen build/Tavelin_Halvern_GUI/tools/Tavelin_Halvern_GUI_screenshots assets docs/images
//
// The first argument is the folder holding the data files (help page, images), the second the
// output folder. The data files are copied into a neutral folder under the system's temporary
// folder, which stands for the application's folder (its path shows in the Configuration
// dialog); the default theme is used.
#include "about_dialog.hpp"
#include "config_dialog.hpp"
#include "help_dialog.hpp"
#include "main_window.hpp"
#include "sponsors_dialog.hpp"
#include "theme.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTextBrowser>

#include <cstdio>

using namespace Tavelin_Halvern::gui;

namespace {

bool shoot(QWidget& w, const QString& path) {
  w.show();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  const bool ok = w.grab().save(path, "PNG");
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
  w.hide();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Tavelin Halvern"));
  const QString assets = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : "assets").absolutePath();
  const QDir out(argc > 2 ? QString::fromLocal8Bit(argv[2]) : "docs/images");
  QDir().mkpath(out.path());
  const QString app_folder = QDir::temp().filePath("Tavelin_Halvern_GUI");
  QDir(app_folder).removeRecursively();
  QDir().mkpath(app_folder);
  for (const char* name :
       {HELP_FILE, ABOUT_TEXT_FILE, ABOUT_IMAGE_FILE, ACK_IMAGE_FILE, APP_ICON_ICO_FILE, APP_ICON_FILE})
    QFile::copy(QDir(assets).filePath(name), QDir(app_folder).filePath(name));
  set_application_folder(app_folder);
  apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
  const QIcon icon = load_app_icon();
  if (!icon.isNull()) QApplication::setWindowIcon(icon);

  bool ok = true;
  TavelinMainWindow window;
  ok &= shoot(window, out.filePath("main_window.png"));
  {
    ConfigDialog d(&window);
    ok &= shoot(d, out.filePath("config_dialog.png"));
  }
  {
    HelpDialog d(app_file(HELP_FILE), &window);
    ok &= shoot(d, out.filePath("help_dialog.png"));
  }
  {
    AboutDialog d(app_file(ABOUT_TEXT_FILE), app_file(ABOUT_IMAGE_FILE), &window);
    ok &= shoot(d, out.filePath("about_dialog.png"));
  }
  {
    SponsorsDialog d(app_file(ACK_IMAGE_FILE), &window);
    ok &= shoot(d, out.filePath("sponsors_dialog.png"));
  }
  return ok ? 0 : 1;
}
