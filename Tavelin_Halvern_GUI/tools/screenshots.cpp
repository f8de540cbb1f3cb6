// Renders the main window, the Read page with a file loaded and plotted, the Convert page after a
// conversion, the Batch and Merge files pages in the middle of a job, and every dialog to PNG files so the look can be reviewed:
//
//   QT_QPA_PLATFORM=offscreen build/Tavelin_Halvern_GUI/tools/Tavelin_Halvern_GUI_screenshots assets docs/images
//
// The first argument is the folder holding the data files (help page, images), the second the
// output folder. The data files are copied into a neutral folder under the system's temporary
// folder, which stands for the application's folder (its path shows in the Configuration
// dialog); the default theme is used.
#include "about_dialog.hpp"
#include "batch_page.hpp"
#include "config_dialog.hpp"
#include "convert_page.hpp"
#include "help_dialog.hpp"
#include "main_window.hpp"
#include "merge_page.hpp"
#include "read_page.hpp"
#include "signal_plot.hpp"
#include "sponsors_dialog.hpp"
#include "theme.hpp"
#include "ui_hooks.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTextEdit>
#include <QTextBrowser>

#include <atomic>
#include <cmath>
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

// Waits until the window's job has ended and its result has been handled.
void wait_for_job(TavelinMainWindow& w) {
  while (w.job_running() || w.status_chip->text() != QStringLiteral("Ready"))
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

// A recording to look at: 4000 samples at 1 kHz of a damped oscillation, a slow drift and a
// trigger channel, as a CSV file with a comment line.
QString write_demo_csv(const QDir& folder) {
  const QString path = folder.filePath("run_01.csv");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return path;
  f.write("# bench 2, channel A, 1 kHz\ntime,pressure,drift,trigger\n");
  for (int i = 0; i < 4000; ++i) {
    const double t = i / 1000.0;
    const double burst = std::fmod(t, 1.0);
    const double pressure = std::exp(-4 * burst) * std::sin(2 * M_PI * 12 * t) + 0.05 * std::sin(2 * M_PI * 97 * t);
    f.write(QStringLiteral("%1,%2,%3,%4\n")
                .arg(t, 0, 'f', 3)
                .arg(pressure, 0, 'f', 5)
                .arg(0.2 * t + 0.1 * std::sin(t), 0, 'f', 4)
                .arg(burst < 0.01 ? 1 : 0)
                .toUtf8());
  }
  return path;
}

// Holds the next job's thread in the event of its `at`-th written file until released, so a
// job can be pictured half done.
struct HoldAtFile {
  QSemaphore reached, go;
  std::atomic<int> done{0};
  QMetaObject::Connection hook;
  ~HoldAtFile() { QObject::disconnect(hook); }
  HoldAtFile(TavelinMainWindow& w, int at) {
    hook = QObject::connect(&w, &TavelinMainWindow::job_started, &w, [this, at](Worker* worker) {
      QObject::connect(
          worker, &Worker::file_event, worker,
          [this, at](int kind, int, int, const QString&, const QString&) {
            if (kind == Worker::Done && ++done == at) {
              reached.release();
              go.acquire();
            }
          },
          Qt::DirectConnection);
    });
  }
  // Waits for the hold and lets the window show the events so far.
  void wait(TavelinMainWindow& w, int at) {
    while (!reached.tryAcquire()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    while (w.progress->value() < at) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
};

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

  // Message boxes would wait for a click: the renderer answers them silently.
  ui_hooks().information = [](QWidget*, const QString&, const QString&) {};

  bool ok = true;
  TavelinMainWindow window;
  ok &= shoot(window, out.filePath("main_window.png"));

  // The Read page with a file loaded, its second variable selected and the pointer on the plot.
  {
    const QString csv = write_demo_csv(QDir(app_folder));
    window.read_page->_load_path(csv);
    wait_for_job(window);
    window.var_list->setCurrentRow(1);
    window.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    SignalPlot* plot = window.read_page->plot;
    const QRect area = plot->plot_area();
    const QPointF at(area.left() + area.width() * 0.28, area.center().y());
    QMouseEvent move(QEvent::MouseMove, at, plot->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(plot, &move);
    ok &= shoot(window, out.filePath("read_page.png"));
  }
  // The Convert page after converting a raw signal (its parameters confirmed) to HDF5.
  {
    const QString sig = QDir(app_folder).filePath("sweep_07.sig");
    QFile f(sig);
    if (f.open(QIODevice::WriteOnly)) {
      for (int i = 0; i < 20000; ++i) {
        const auto v = static_cast<std::int16_t>(12000 * std::sin(i * i * 1e-6));
        f.write(reinterpret_cast<const char*>(&v), sizeof v);
      }
      f.close();
    }
    window.btn_convert->click();
    ConvertPage* page = window.convert_page;
    page->convert_source->setText(sig);
    page->convert_fs->setValue(20000.0);
    page->_raw_params_confirmed_for = ConvertPage::raw_key(sig);
    page->convert_target->setCurrentText(QStringLiteral("HDF5 (.h5)"));
    page->convert_dest->setText(QDir(app_folder).filePath("converted"));
    page->_run_convert_file();
    wait_for_job(window);
    ok &= shoot(window, out.filePath("convert_page.png"));
    RawParamsDialog d(sig, 20000.0, QStringLiteral("int"), &window);
    ok &= shoot(d, out.filePath("raw_params_dialog.png"));
  }
  // The Batch page converting a folder of 40 recordings, half way.
  const QString batch_out = QDir(app_folder).filePath("parquet");
  {
    const QDir recordings(QDir(app_folder).filePath("recordings"));
    QDir().mkpath(recordings.path());
    for (int i = 1; i <= 40; ++i) {
      QFile f(recordings.filePath(QStringLiteral("run_%1.csv").arg(i, 2, 10, QChar('0'))));
      if (f.open(QIODevice::WriteOnly)) f.write(QStringLiteral("time,volts\n0.0,%1\n0.5,%2\n").arg(i).arg(-i).toUtf8());
    }
    window.btn_batch->click();
    BatchPage* page = window.batch_page;
    page->batch_source->setText(recordings.path());
    page->batch_target->setCurrentText(QStringLiteral("Parquet (.parquet)"));
    page->batch_dest->setText(batch_out);
    HoldAtFile hold(window, 17);
    page->_run_batch();
    hold.wait(window, 17);
    ok &= shoot(window, out.filePath("batch_page.png"));
    hold.go.release();
    wait_for_job(window);
  }
  // The Merge files page merging those Parquet files into one, a third of the way.
  {
    window.btn_merge->click();
    MergePage* page = window.merge_page;
    page->merge_source_format->setCurrentText(QStringLiteral("Parquet (.parquet)"));
    page->merge_source->setText(batch_out);
    page->merge_target_name->setText(QStringLiteral("all_runs.parquet"));
    page->merge_dest->setText(QDir(app_folder).filePath("merged"));
    HoldAtFile hold(window, 13);
    page->_run_merge();
    hold.wait(window, 13);
    ok &= shoot(window, out.filePath("merge_page.png"));
    hold.go.release();
    wait_for_job(window);
  }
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
