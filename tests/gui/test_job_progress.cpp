// Folder jobs in the status bar: the determinate progress bar and the file label from the
// library's events, Cancel between files, and closing the window while a job runs.
#include "batch_page.hpp"
#include "main_window.hpp"
#include "merge_page.hpp"
#include "page_test_support.hpp"
#include "theme.hpp"

#include <Tavelin_Halvern/Tavelin_Halvern.hpp>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <atomic>

using namespace Tavelin_Halvern::gui;
using namespace page_test;
namespace th = Tavelin_Halvern;

namespace {

// Holds the job's thread inside the event of its `at`-th written file until released, so the
// interface can act at a known point of the job.
struct PauseAtFile {
  int at;
  std::atomic<int> done{0};
  QSemaphore reached, go;

  explicit PauseAtFile(TavelinMainWindow& w, int file) : at(file) {
    QObject::connect(&w, &TavelinMainWindow::job_started, &w, [this](Worker* worker) {
      QObject::connect(
          worker, &Worker::file_event, worker,
          [this](int kind, int, int, const QString&, const QString&) {
            if (kind == Worker::Done && ++done == at) {
              reached.release();
              go.acquire();
            }
          },
          Qt::DirectConnection);
    });
  }
  // QTRY evaluates its condition more than once: no side effect in it.
  void wait_reached() { QTRY_VERIFY(reached.available() > 0); }
  void release() { go.release(); }
};

QStringList files_in(const QString& dir) {
  QStringList out;
  for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
    out << f.absoluteFilePath();
  return out;
}

}  // namespace

class JobProgressTest : public QObject {
  Q_OBJECT
  Recorder rec_;
  QTemporaryDir dir_;

  QString path(const QString& name) const { return dir_.filePath(name); }

  void start_batch(TavelinMainWindow& w, const QString& folder, const QString& dest) {
    BatchPage* p = w.batch_page;
    p->batch_target->setCurrentText("Parquet (.parquet)");
    p->batch_source->setText(path(folder));
    p->batch_dest->setText(path(dest));
    p->findChild<QPushButton*>("Primary")->click();
  }

  // The outputs of a stopped job: the log lists exactly the files in the destination, each
  // complete (it reads back), and nothing else is there (no temporary files).
  void check_stopped_job(TavelinMainWindow& w, const QString& dest, int at_least) {
    const QStringList lines = w.batch_page->batch_log->toPlainText().split('\n');
    const int at = int(lines.indexOf(QRegularExpression("Cancelled\\. \\d+ complete file\\(s\\) written:")));
    QVERIFY2(at > 0, qPrintable(lines.join('\n')));
    const QStringList listed = lines.mid(at + 1);
    QVERIFY(listed.size() >= at_least && listed.size() < 200);
    QCOMPARE(lines[at], QStringLiteral("Cancelled. %1 complete file(s) written:").arg(listed.size()));
    QStringList absolute;
    for (const QString& f : listed) absolute << QFileInfo(f).absoluteFilePath();
    QCOMPARE(files_in(path(dest)), absolute);
    for (const QString& f : listed)
      QCOMPARE(th::read_parquet_file(f.toStdString(), {.register_ = false}).n_samples(), std::size_t(2));
    QCOMPARE(w.job_label->text(), QStringLiteral("Cancelled · %1 file(s) written").arg(listed.size()));
    QVERIFY(!lines.contains(QRegularExpression("file\\(s\\) converted\\.")));
  }

 private slots:
  void initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    set_application_folder(dir_.path());
    for (int i = 0; i < 200; ++i)
      write_file(path(QStringLiteral("many/r%1.csv").arg(i, 3, 10, QChar('0'))), "t,v\n0,1\n1,2\n");
    for (int i = 1; i <= 5; ++i) write_file(path(QStringLiteral("five/f%1.csv").arg(i)), "t,v\n0,1\n1,2\n");
    write_file(path("five/f3.csv"), "");  // skipped as invalid, counted in the bar
  }
  void init() {
    rec_ = Recorder{};
    rec_.install();
    apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
  }
  void cleanup() { reset_ui_hooks(); }

  void the_bar_follows_the_files_in_order_and_ends_full() {
    TavelinMainWindow w;
    QStringList seen;  // each event with the label and the bar as the window shows them after it
    QObject::connect(&w, &TavelinMainWindow::job_started, &w, [&](Worker* worker) {
      QObject::connect(
          worker, &Worker::file_event, &w,
          [&](int kind, int index, int total, const QString& name, const QString&) {
            const char* kinds[] = {"Total", "Started", "Done", "Failed"};
            seen << QStringLiteral("%1 %2/%3 %4 | %5 | %6/%7")
                        .arg(kinds[kind])
                        .arg(index)
                        .arg(total)
                        .arg(name, w.job_label->text())
                        .arg(w.progress->value())
                        .arg(w.progress->maximum());
          },
          Qt::QueuedConnection);
    });
    start_batch(w, "five", "out/five");
    QVERIFY(!w.progress->isHidden() && !w.cancel_button->isHidden());
    QTRY_COMPARE(w.status_chip->text(), QString("Ready"));
    // The job's first text is reported before the library call, so it is the label at Total.
    QStringList expected = {"Total 0/5  | Batch convert " + path("five") + " → Parquet (.parquet)… | 0/5"};
    for (int i = 0; i < 5; ++i) {
      const QString name = QStringLiteral("f%1.csv").arg(i + 1);
      const QString label = QStringLiteral("File %1 of 5 · %2").arg(i + 1).arg(name);
      expected << QStringLiteral("Started %1/5 %2 | %3 | %4/5").arg(i).arg(name, label).arg(i);
      expected << QStringLiteral("%1 %2/5 %3 | %4 | %5/5")
                      .arg(i == 2 ? "Failed" : "Done")
                      .arg(i)
                      .arg(name, label)
                      .arg(i + 1);
    }
    QCOMPARE(seen, expected);
    QVERIFY(w.progress->isHidden() && w.cancel_button->isHidden());
    const QStringList log = w.batch_page->batch_log->toPlainText().split('\n');
    QCOMPARE(log.filter("f3.csv").size(), 1);
    QVERIFY(log.filter("f3.csv")[0].startsWith("Failed: f3.csv ("));
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|Wrote 4 file(s)."}));

    // A merge reports its sources the same way.
    seen.clear();
    MergePage* m = w.merge_page;
    m->merge_source_format->setCurrentText("Parquet (.parquet)");
    m->merge_source->setText(path("out/five"));
    m->merge_dest->setText(path("out/merged"));
    m->findChild<QPushButton*>("Primary")->click();
    QTRY_COMPARE(w.status_chip->text(), QString("Ready"));
    QCOMPARE(seen.size(), 9);
    QVERIFY(seen.first().startsWith("Total 0/4"));
    QVERIFY(seen.last().startsWith("Done 3/4 f5.parquet"));
    QVERIFY(seen.last().endsWith("| 4/4"));
  }

  void cancel_stops_a_200_file_job_early_with_complete_outputs() {
    TavelinMainWindow w;
    PauseAtFile pause(w, 3);
    start_batch(w, "many", "out/cancel");
    pause.wait_reached();
    QVERIFY(!w.cancel_button->isHidden());
    QVERIFY(w.cancel_button->isEnabled());
    QTest::mouseClick(w.cancel_button, Qt::LeftButton);
    QVERIFY(!w.cancel_button->isEnabled());
    QCOMPARE(w.job_label->text(), QString("Cancelling…"));
    pause.release();
    QTRY_COMPARE(w.status_chip->text(), QString("Ready"));
    QVERIFY(rec_.boxes.isEmpty());  // neither an error nor a success box
    QVERIFY(w.progress->isHidden() && w.cancel_button->isHidden());
    check_stopped_job(w, "out/cancel", 3);

    // The window is idle: the next job runs to its end.
    start_batch(w, "five", "out/after_cancel");
    QTRY_COMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|Wrote 4 file(s)."}));
  }

  void closing_during_a_job_asks_then_cancels_and_waits() {
    TavelinMainWindow w;
    w.show();
    PauseAtFile pause(w, 2);
    start_batch(w, "many", "out/close_no");
    pause.wait_reached();
    // No: nothing changes, the job goes on to its end.
    w.close();
    QCOMPARE(rec_.texts(), QStringList({"question|Tavelin Halvern|A job is still running. Exit anyway?"}));
    QVERIFY(w.isVisible() && w.job_running());
    pause.release();
    QTRY_COMPARE_WITH_TIMEOUT(w.status_chip->text(), QString("Ready"), 120000);
    QCOMPARE(files_in(path("out/close_no")).size(), 200);

    // Yes: the job is cancelled; the window closes; the job stops at its next check.
    rec_.boxes.clear();
    h_answer_yes();
    PauseAtFile second(w, 2);
    start_batch(w, "many", "out/close_yes");
    second.wait_reached();
    w.close();  // the job is held, so the window's wait runs out and it closes anyway
    QCOMPARE(rec_.boxes.size(), 1);
    QVERIFY(!w.isVisible());
    QVERIFY(w._worker->cancel_requested());
    second.release();
    QTRY_VERIFY(!w.job_running());
    QTRY_COMPARE(w.status_chip->text(), QString("Ready"));
    check_stopped_job(w, "out/close_yes", 2);
  }

 private:
  void h_answer_yes() {
    ui_hooks().ask_yes_no = [this](QWidget*, const QString& t, const QString& x) {
      rec_.boxes.append({"question", t, x});
      return true;
    };
  }
};

QTEST_MAIN(JobProgressTest)
#include "test_job_progress.moc"
