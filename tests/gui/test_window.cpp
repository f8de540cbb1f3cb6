// Main window shell: layout contract, navigation, background jobs, failures and exit.
#include "main_window.hpp"
#include "read_page.hpp"
#include "page_test_support.hpp"
#include "theme.hpp"
#include "ui_hooks.hpp"

#include <Tavelin_Halvern/errors.hpp>

#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QSplitter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <atomic>

using namespace Tavelin_Halvern::gui;
using namespace page_test;
namespace th = Tavelin_Halvern;

namespace {

// Walks every QLabel below w, at any depth, and returns the text of the first whose object name
// matches; if none matches it returns an empty QString, so a missing label shows up as a failed
// comparison against an empty value.
QString label_text(QWidget* w, const char* name) {
  for (QLabel* l : w->findChildren<QLabel*>())
    if (l->objectName() == name) return l->text();
  return {};
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT
  Recorder rec_;
  // Temporary folder handed to the program as its application folder; the last test writes a theme
  // file and an icon into it, and it is removed when the test object is destroyed.
  QTemporaryDir app_dir_;

 private slots:
  void initTestCase() {
    // The exit tests close the main window, so closing the last window must not end the
    // application; the start-up test ends its event loop by calling quit explicitly instead.
    QApplication::setQuitOnLastWindowClosed(false);
    // Pointing the program at an empty folder means no saved theme or icon affects the tests until
    // the last test writes them.
    set_application_folder(app_dir_.path());  // no data files
  }
  void init() {
    // A freshly constructed Recorder per test, so the boxes, question count and answer set by one
    // test cannot carry over into the next.
    rec_ = Recorder{};
    rec_.install();
    apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
  }
  void cleanup() { reset_ui_hooks(); }

  // ---- Worker -------------------------------------------------------------------------------

  void worker_emits_progress_then_result_in_order() {
    // The worker emits from its own thread, so signals reach these lambdas as queued events in the
    // GUI thread and are only delivered while QTRY_COMPARE runs the event loop; the queue keeps
    // their order.
    QStringList events;
    Worker w([](const ProgressFn& report) {
      report("step 1");
      report("step 2");
      return QVariant(42);
    });
    connect(&w, &Worker::progress, this, [&](const QString& t) { events << "progress " + t; });
    connect(&w, &Worker::finished_ok, this, [&](const QVariant& v) { events << "ok " + v.toString(); });
    connect(&w, &Worker::failed, this, [&](const QString& r) { events << "failed " + r; });
    w.start();
    QTRY_COMPARE(events, QStringList({"progress step 1", "progress step 2", "ok 42"}));
    // Joins the thread before w goes out of scope, so the QThread is not destroyed while still
    // running.
    QVERIFY(w.wait(5000));
  }

  void worker_reports_any_failure_with_kind_and_message_last() {
    QStringList events;
    Worker w([](const ProgressFn& report) -> QVariant {
      report("reading");
      try {
        throw th::NotFoundError("No such file: 'a.csv'");
      } catch (...) {
        // Wraps the NotFoundError inside a RuntimeError; the report checked below lists the inner
        // cause indented and puts the outer error on its last line.
        std::throw_with_nested(th::RuntimeError("Conversion failed"));
      }
    });
    connect(&w, &Worker::progress, this, [&](const QString& t) { events << "progress " + t; });
    connect(&w, &Worker::finished_ok, this, [&](const QVariant&) { events << "ok"; });
    connect(&w, &Worker::failed, this, [&](const QString& r) { events << "failed\n" + r; });
    w.start();
    // Exactly two events are expected, one progress and one failure, so a stray finished_ok would
    // make the count three.
    QTRY_COMPARE(events.size(), 2);
    QCOMPARE(events[0], QString("progress reading"));
    const QStringList lines = events[1].split('\n');
    QCOMPARE(lines.last(), QString("RuntimeError: Conversion failed"));
    QVERIFY(lines.contains("  NotFoundError: No such file: 'a.csv'"));
    QVERIFY(w.wait(5000));

    // Foreign exceptions and non-exceptions are caught as well.
    QCOMPARE(Worker::failure_report(std::make_exception_ptr(std::out_of_range("index 9"))).section('\n', -1),
             QString("RuntimeError: index 9"));
    // An int is not an exception class at all; the report then falls back to the fixed text
    // "unknown failure".
    QCOMPARE(Worker::failure_report(std::make_exception_ptr(17)).section('\n', -1),
             QString("RuntimeError: unknown failure"));
  }

  // ---- Window -------------------------------------------------------------------------------

  void builds_the_shell() {
    TavelinMainWindow w;
    QCOMPARE(w.windowTitle(), QString("Tavelin Halvern"));
    QCOMPARE(w.size(), QSize(1280, 820));
    QCOMPARE(w.minimumSize(), QSize(980, 640));
    QCOMPARE(label_text(&w, "Brand"), QString("Tavelin Halvern"));
    QCOMPARE(label_text(&w, "BrandSub"), QString("Scientific Input / Output  ·  University of Corvanne"));
    QCOMPARE(w.status_chip->text(), QString("Ready"));
    QCOMPARE(w.job_label->text(), QString("Ready"));
    QVERIFY(w.progress->isHidden());
    // With minimum and maximum both 0, QProgressBar shows a busy indicator instead of a
    // percentage.
    QCOMPARE(w.progress->maximum(), 0);
    QCOMPARE(w.insp_summary->text(), QString("No file loaded"));
    QCOMPARE(w.var_preview->maximumHeight(), 160);

    // Rail: buttons, object names and tooltips, in order.
    QStringList rail;
    // The comparison pins both the rail's button set and the order findChildren returns them in;
    // the four page buttons carry empty tooltips.
    for (QPushButton* b : w.findChild<QFrame*>("SideRail")->findChildren<QPushButton*>())
      rail << b->text() + "|" + b->objectName() + "|" + b->toolTip();
    QCOMPARE(rail, QStringList(
                       {"Read|NavButton|", "Convert|NavButton|", "Batch|NavButton|", "Merge files|NavButton|",
                        "Configuration|ConfigButton|Customize GUI colors and style; save settings for the next startup",
                        "Exit|ExitButton|Close Tavelin Halvern",
                        "Project supported by|SponsorsButton|Agencies and institutions supporting Tavelin Halvern",
                        "About|AboutButton|About Tavelin Halvern and the author",
                        "Help|HelpButton|Open the Tavelin Halvern user help"}));

    // Pages: one work card each, with its title.
    QStringList titles;
    // Each stack page must hold a WorkCard; QVERIFY returns from the test at the first page
    // without one.
    for (int i = 0; i < w.stack->count(); ++i) {
      auto* card = w.stack->widget(i)->findChild<QFrame*>("WorkCard");
      QVERIFY(card);
      titles << label_text(card, "SectionTitle");
    }
    QCOMPARE(titles,
             QStringList({"READ", "CONVERT  ·  SINGLE FILE", "BATCH  ·  FOLDER", "MERGE FILES  ·  FOLDER → ONE FILE"}));
  }

  // Dragging a splitter handle as far as it goes (a size of 0 asks a pane to collapse) leaves
  // every pane at least its minimum width and the rail where it was.
  void the_splitter_keeps_every_pane_usable_data() {
    // Sizes are given in splitter order: rail, page, inspector.
    QTest::addColumn<QList<int>>("sizes");
    QTest::newRow("inspector dragged shut") << QList<int>{190, 2000, 0};
    QTest::newRow("page dragged shut") << QList<int>{190, 0, 2000};
    QTest::newRow("rail dragged shut") << QList<int>{0, 2000, 300};
  }
  void the_splitter_keeps_every_pane_usable() {
    QFETCH(QList<int>, sizes);
    TavelinMainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The page stack sits directly in the splitter, whose widget 0 is the rail and widget 2 the
    // inspector.
    auto* splitter = qobject_cast<QSplitter*>(w.stack->parentWidget());
    QVERIFY(splitter);
    QWidget* rail = splitter->widget(0);
    const QRect rail_before = rail->geometry();
    splitter->setSizes(sizes);
    // Lets the splitter apply the new sizes and any minimum-size limits before the geometry is
    // read.
    QApplication::processEvents();
    QCOMPARE(rail->geometry(), rail_before);
    // 260 is the inspector's smallest allowed width; the message prints the actual width when the
    // check fails.
    QVERIFY2(splitter->widget(2)->width() >= 260, qPrintable(QString::number(splitter->widget(2)->width())));
    QVERIFY(w.stack->width() >= w.stack->minimumSizeHint().width());
  }

  void navigation_shows_one_page_with_one_checked_button() {
    TavelinMainWindow w;
    w.show();
    QVERIFY(w.btn_read->isChecked());
    QCOMPARE(w.stack->currentIndex(), 0);
    const QList<QPushButton*> buttons = {w.btn_read, w.btn_convert, w.btn_batch, w.btn_merge};
    // The sequence repeats page 3 and returns to page 0, so leaving and re-entering pages is
    // exercised, not just each page once.
    for (int page : {2, 1, 3, 0, 3}) {
      QTest::mouseClick(buttons[page], Qt::LeftButton);
      QCOMPARE(w.stack->currentIndex(), page);
      int checked = 0;
      // Each checked button adds 1, since bool converts to 0 or 1.
      for (auto* b : buttons) checked += b->isChecked();
      QCOMPARE(checked, 1);
      QVERIFY(buttons[page]->isChecked());
    }
  }

  void job_runs_busy_then_idle_and_a_second_job_is_refused() {
    TavelinMainWindow w;
    QTextEdit log;
    QSemaphore go;
    // Atomic because the second job, if it ran, would write it from the worker thread while the
    // test reads it from this one.
    std::atomic<bool> second_ran{false};
    QStringList results;
    // The job runs on the worker thread and blocks on the semaphore, which keeps the window in its
    // busy state for as long as the checks below need.
    w._start_worker(
        [&go](const ProgressFn& report) {
          report("Reading a.csv");
          // Blocks until go.release() further down, after all busy-state checks.
          go.acquire();
          return QVariant(QString("out.h5"));
        },
        [&](const QVariant& v) {
          results << v.toString();
          w.job_label->setText("Wrote out.h5");
        },
        &log);

    // Busy: chip in its own colours, indicator visible.
    QCOMPARE(w.status_chip->text(), QString("Working"));
    QVERIFY(w.status_chip->styleSheet().contains("color: #C4A35A"));
    QVERIFY(w.status_chip->styleSheet().contains("1px solid #8F7540"));
    QVERIFY(!w.progress->isHidden());
    // Progress text arrives through the event loop, so it must be awaited; the log receives the
    // same line.
    QTRY_COMPARE(w.job_label->text(), QString("Reading a.csv"));
    QCOMPARE(log.toPlainText(), QString("Reading a.csv"));

    // A second job is dropped, not queued; the first goes on.
    w._start_worker(
        [&](const ProgressFn&) {
          second_ran = true;
          return QVariant();
        },
        [&](const QVariant&) { results << "second"; });
    // The refusal box is already recorded without any event processing, so it is raised while
    // _start_worker is being called.
    QCOMPARE(rec_.boxes.size(), 1);
    QCOMPARE(rec_.boxes[0].kind, QString("information"));
    QCOMPARE(rec_.boxes[0].title, QString("Tavelin Halvern"));
    QCOMPARE(rec_.boxes[0].text, QString("A job is already running."));

    // Switching pages changes nothing else.
    w.btn_merge->click();
    QCOMPARE(w.status_chip->text(), QString("Working"));

    // Lets the first job return so its result and the idle state can be observed.
    go.release();
    QTRY_COMPARE(results, QStringList({"out.h5"}));
    QCOMPARE(w.status_chip->text(), QString("Ready"));
    // An empty inline style sheet means the busy colours were removed and not merely overwritten.
    QCOMPARE(w.status_chip->styleSheet(), QString());  // the QLabel#Chip rule applies again
    QVERIFY(w.progress->isHidden());
    QCOMPARE(w.job_label->text(), QString("Wrote out.h5"));
    QVERIFY(!second_ran);

    // Idle again: the next job starts at once.
    w._start_worker([](const ProgressFn&) { return QVariant(1); }, [&](const QVariant&) { results << "next"; });
    QTRY_COMPARE(results.size(), 2);
    // The success callback here leaves the label alone, so "Done" is what the window sets by
    // itself after a job.
    QCOMPARE(w.job_label->text(), QString("Done"));
    // Still the single refusal box from earlier; an idle start raises none.
    QCOMPARE(rec_.boxes.size(), 1);
  }

  void failure_box_shows_the_last_4000_characters() {
    TavelinMainWindow w;
    QTextEdit log;
    bool ok_called = false;
    // The message is 6 + 10000 + 4 = 10010 characters, so the 4000-character tail drops the
    // "start-" prefix and ends in x's and "-end".
    const std::string message = "start-" + std::string(10000, 'x') + "-end";
    w._start_worker(
        [&message](const ProgressFn& report) -> QVariant {
          report("Reading big.mat");
          throw th::InvalidValueError(message);
        },
        [&](const QVariant&) { ok_called = true; }, &log);
    QTRY_COMPARE(rec_.boxes.size(), 1);
    const Box& box = rec_.boxes[0];
    QCOMPARE(box.kind, QString("critical"));
    QCOMPARE(box.title, QString("Tavelin Halvern — Error"));
    QCOMPARE(box.text.size(), 4000);
    QVERIFY(box.text.endsWith("xxx-end"));
    QVERIFY(!box.text.contains("start-"));
    QVERIFY(!ok_called);
    QCOMPARE(w.job_label->text(), QString("Error"));
    QCOMPARE(w.status_chip->text(), QString("Ready"));
    // The failure changes the label and chip but leaves the log with only the progress line.
    QCOMPARE(log.toPlainText(), QString("Reading big.mat"));

    // A short report is shown whole.
    QCOMPARE(report_tail("abc"), QString("abc"));
    // 4001 y's plus "z" is 4002 characters, cut to the last 4000.
    QCOMPARE(report_tail(QString(4001, 'y') + "z").size(), 4000);
  }

  void exit_without_a_job_closes_at_once() {
    TavelinMainWindow w;
    w.show();
    // With no job running, exit asks nothing and hides the window directly.
    w._exit_app();
    QVERIFY(!w.isVisible());
    QCOMPARE(rec_.questions, 0);
  }

  void exit_with_a_job_asks_and_no_keeps_everything() {
    TavelinMainWindow w;
    w.show();
    QSemaphore go;
    bool done = false;
    w._start_worker(
        [&go](const ProgressFn&) {
          go.acquire();
          return QVariant();
        },
        [&](const QVariant&) { done = true; });
    // The recorded question is answered no.
    rec_.answer = false;
    w._exit_app();
    QCOMPARE(rec_.questions, 1);
    QCOMPARE(rec_.boxes[0].title, QString("Tavelin Halvern"));
    QCOMPARE(rec_.boxes[0].text, QString("A job is still running. Exit anyway?"));
    QVERIFY(w.isVisible());
    QVERIFY(w.job_running());
    // Lets the job finish so no thread is left running when w is destroyed.
    go.release();
    QTRY_VERIFY(done);
  }

  void exit_with_a_job_and_yes_closes_without_waiting_for_the_job() {
    TavelinMainWindow w;
    w.show();
    std::atomic<bool> release{false};
    // A job without cancellation points: it ignores the request to end.
    w._start_worker(
        [&release](const ProgressFn&) {
          while (!release) QThread::msleep(5);
          return QVariant();
        },
        {});
    rec_.answer = true;
    w._exit_app();
    QCOMPARE(rec_.questions, 1);
    QVERIFY(!w.isVisible());
    QVERIFY(w.job_running());  // closed after the grace period, not after the job
    QVERIFY(w._worker->isInterruptionRequested());
    release = true;
    // The test itself ends the job and joins the thread, since the window no longer waits for it.
    QVERIFY(w._worker->wait(5000));
  }

  void dialogs_open_modally_with_the_window_as_parent() {
    TavelinMainWindow w;
    w.show();
    QStringList seen;
    // The zero timer fires inside the dialog's own modal event loop, records class name without
    // namespace, title and whether the window is the parent, then accepts the dialog so the open
    // call returns; it must be armed before that call, which blocks.
    auto close_next = [&] {
      QTimer::singleShot(0, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        seen << QString(modal->metaObject()->className()).section("::", -1) + "|" + modal->windowTitle() + "|" +
                    QString(modal->parentWidget() == &w ? "child" : "orphan");
        static_cast<QDialog*>(modal)->accept();
      });
    };
    // Member-function pointers, so all four openers go through the same close-and-record step.
    for (auto open : {&TavelinMainWindow::_open_configuration, &TavelinMainWindow::_open_help,
                      &TavelinMainWindow::_open_about, &TavelinMainWindow::_open_sponsors}) {
      close_next();
      (w.*open)();
    }
    QCOMPARE(seen, QStringList({"ConfigDialog|Tavelin Halvern — Configuration|child",
                                "HelpDialog|Tavelin Halvern — Help|child", "AboutDialog|Tavelin Halvern — About|child",
                                "SponsorsDialog|Tavelin Halvern — Project supported by|child"}));
  }

  // Last: it leaves a theme file and an icon in the application's folder.
  void startup_applies_the_saved_theme_and_icon_and_shows_the_window() {
    // The theme is saved to the config file before start-up so run_application has a non-default
    // background and font size to load.
    ThemeConfig cfg = default_theme_config();
    cfg.colors.set("bg", "#222222");
    cfg.style.font_size = 12;
    save_theme_config(cfg, config_file_path());
    // The icon is copied into the application folder, where start-up is expected to pick it up.
    QVERIFY(QFile::copy(TAVELIN_ASSETS_DIR "/Tavelin_Halvern_app_icon.png",
                        app_dir_.filePath("Tavelin_Halvern_app_icon.png")));
    bool shown = false;
    // Fires once run_application has entered its event loop; it records whether a visible main
    // window carries an icon, then quits so run_application returns 0.
    QTimer::singleShot(0, [&] {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<TavelinMainWindow*>(top); m && m->isVisible()) shown = !m->windowIcon().isNull();
      QCoreApplication::quit();
    });
    int argc = 1;
    // argv needs mutable char storage, hence the array instead of a string literal.
    char name[] = "Tavelin_Halvern_GUI";
    char* argv[] = {name, nullptr};
    QCOMPARE(run_application(argc, argv), 0);  // reuses this process's application object
    // Start-up names this program as the one that checks HDF5 files in a separate process.
    QCOMPARE(file_check_program(), QCoreApplication::applicationFilePath());
    // Clears the file-check program again once it has been checked.
    set_file_check_program({});
    QVERIFY(shown);
    QCOMPARE(QCoreApplication::applicationName(), QString("Tavelin Halvern"));
    QCOMPARE(COLORS.value("bg"), QString("#222222"));
    QCOMPARE(QApplication::font().pointSize(), 12);
    QVERIFY(!QApplication::windowIcon().isNull());
  }
};

// QTEST_MAIN creates the QApplication that run_application later reuses, and runs the private
// slots in declaration order, which keeps the start-up test last.
QTEST_MAIN(WindowTest)
#include "test_window.moc"
