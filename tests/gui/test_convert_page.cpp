// The Convert page: targets per source group, checks and messages, every conversion that the
// page offers, the raw-signal parameters and their confirmation, and failures.
#include "convert_page.hpp"
#include "main_window.hpp"
#include "page_test_support.hpp"
#include "read_page.hpp"
#include "theme.hpp"

#include <Tavelin_Halvern/Tavelin_Halvern.hpp>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

using namespace Tavelin_Halvern::gui;
using namespace page_test;
namespace th = Tavelin_Halvern;

namespace {

// Answers every raw-parameters dialog that opens with the next answer (an absent answer
// cancels) and records what each proposed: "{fs}|{dtype}|{file label}".
class RawDialogAnswers : public QObject {
 public:
  // Queued answers, used front to back with one per dialog. An empty optional, or an empty queue,
  // makes the dialog be rejected instead of accepted.
  QList<std::optional<std::pair<double, QString>>> answers;
  // One entry per dialog, recorded before it is answered. Tests use the count to tell how many
  // times the page asked, and the text to check what values it proposed.
  QStringList seen;

  // Polls on a timer instead of reacting to a signal, because a modal dialog runs its own event
  // loop, and timers keep firing inside it while the code that opened the dialog waits.
  RawDialogAnswers() {
    connect(&timer_, &QTimer::timeout, this, [this] {
      auto* d = qobject_cast<RawParamsDialog*>(QApplication::activeModalWidget());
      // Nothing to do while no dialog is up. The visibility check also skips a dialog that was
      // already answered and hidden, so each dialog is recorded only once.
      if (!d || !d->isVisible()) return;
      QString file;
      // The file label is found by its "File:" prefix. If no label matches, the third field of the
      // record stays empty.
      for (QLabel* l : d->findChildren<QLabel*>())
        if (l->text().startsWith("File:")) file = l->text();
      // For example, a proposal of 1024 Hz and int for x.sig records "1024.0|int|File:  x.sig".
      seen << QStringLiteral("%1|%2|%3").arg(fs_text(d->fs()), d->dtype_key(), file);
      // takeFirst removes the answer, so each queued answer serves exactly one dialog.
      const auto answer = answers.isEmpty() ? std::nullopt : answers.takeFirst();
      if (!answer) {
        d->reject();
        return;
      }
      d->fs_field->setValue(answer->first);
      // Sets the combo by index: "float" selects index 1 and any other string selects index 0.
      d->dtype_field->setCurrentIndex(answer->second == "float" ? 1 : 0);
      // Accepts through the dialog's own button named "Primary", so the values are taken exactly
      // as a user's click would take them.
      d->findChild<QPushButton*>("Primary")->click();
    });
    // Started in the constructor, so answering begins as soon as the object exists. It stops when
    // the object, which owns the timer, goes out of scope at the end of the test.
    timer_.start(5);
  }

 private:
  QTimer timer_;
};

// Splits the whole log on newlines so tests can compare it line by line. An empty log gives a list
// with one empty string, not an empty list.
QStringList log_lines(const ConvertPage* p) { return p->convert_log->toPlainText().split('\n'); }

}  // namespace

// Each test builds its own main window. The Recorder captures boxes, questions and file-dialog
// answers, and one temporary folder holds the sample sources and every output under "out/".
class ConvertPageTest : public QObject {
  Q_OBJECT
  Recorder rec_;
  // Created once per run, so the sources written in initTestCase are shared by all tests.
  QTemporaryDir dir_;

  // Maps a relative name such as "src/run.csv" into the temporary folder.
  QString path(const QString& name) const { return dir_.filePath(name); }

 private slots:
  void initTestCase() {
    // Keeps the application alive when a test's window is destroyed, so later tests can still
    // create windows.
    QApplication::setQuitOnLastWindowClosed(false);
    // Points the application folder at the temporary folder, so anything the application places
    // beside itself lands there.
    set_application_folder(dir_.path());
    // Three rows of two columns. The HDF5 and Parquet sources below are converted from this same
    // CSV, giving run.h5 and run.parquet for the per-group tests.
    write_file(path("src/run.csv"), "time,volts\n0.0,1.5\n0.5,-2\n1.0,3.25\n");
    th::convert_csv_file_to_hdf5(path("src/run.csv").toStdString(), path("src").toStdString(),
                                 {.verbose = false, .register_ = false});
    th::convert_csv_file_to_parquet(path("src/run.csv").toStdString(), path("src").toStdString(),
                                    {.verbose = false, .register_ = false});
    // A MAT file holding one variable, x, with three doubles; it is the source for the "mat"
    // group.
    th::write_mat_file(path("src/trial.mat").toStdString(),
                       th::StructMap{{"x", th::Value(th::Array::from_vector<double>({1, 2, 3}))}});
    // Four int16 samples make a valid raw signal. odd.sig below has three bytes, which cannot
    // split into two-byte samples, and drives the failure test.
    write_file(path("src/x.sig"), int16_samples({1, -2, 3, -4}));
    write_file(path("src/odd.sig"), "abc");  // not a whole number of int16 samples
    // A file whose extension has no conversion group, used for the "no conversion" refusal.
    write_file(path("src/notes.txt"), "text");
  }
  void init() {
    // A fresh Recorder for each test, so boxes, questions and answers from one test never carry
    // into the next.
    rec_ = Recorder{};
    rec_.install();
    // Starts every test from the same global theme.
    apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
  }
  void cleanup() { reset_ui_hooks(); }

  void page_starts_empty() {
    TavelinMainWindow w;
    ConvertPage* p = w.convert_page;
    // The Convert page sits at index 1 of the window's page stack.
    QCOMPARE(w.stack->widget(1), p);
    QCOMPARE(p->convert_drop->title->text(), QString("Drop a source file"));
    QCOMPARE(p->convert_drop->hint->text(),
             QString("CSV · MAT · HDF5 · Parquet · Raw .sig  →  choose target + destination"));
    QVERIFY(p->convert_source->text().isEmpty());
    QCOMPARE(p->convert_source->placeholderText(), QString("Source file path…"));
    // With no source chosen there is no group yet, so no target is offered.
    QCOMPARE(p->convert_target->count(), 0);
    QCOMPARE(p->convert_dest->text(), QString("c:"));
    QVERIFY(p->convert_raw_label->isHidden() && p->convert_raw_panel->isHidden());
    QCOMPARE(p->convert_raw_label->text(), QString("Raw params"));
    // The panel's proposed sampling frequency is 1024 Hz, the same value the raw dialog falls back
    // to for a proposal of 0.
    QCOMPARE(p->convert_fs->value(), 1024.0);
    QCOMPARE(p->convert_fs->decimals(), 6);
    QCOMPARE(p->convert_fs->minimum(), 0.000001);
    QCOMPARE(p->convert_fs->maximum(), 1e9);
    QCOMPARE(p->convert_fs->maximumWidth(), 140);
    QCOMPARE(combo_items(p->convert_dtype), RAW_DTYPE_CHOICES);
    QCOMPARE(p->convert_dtype->currentText(), QString("int (int16 fixed-point)"));
    QVERIFY(p->convert_log->isReadOnly() && p->convert_log->toPlainText().isEmpty());
    QCOMPARE(p->convert_log->placeholderText(), QString("Conversion log…"));
    // No raw file has been confirmed yet. Once one is, the optional holds its canonical path.
    QVERIFY(!p->_raw_params_confirmed_for);
  }

  void the_table_follows_the_format_table() {
    QStringList rows;
    // CONVERT_FILE lists each available conversion as a group and target row, in a fixed order
    // that the test expects.
    for (const ConvertRow& r : CONVERT_FILE) rows << r.group + " → " + r.target;
    QCOMPARE(rows,
             QStringList({"csv → MATLAB (.mat)", "csv → HDF5 (.h5)", "csv → Parquet (.parquet)", "mat → HDF5 (.h5)",
                          "mat → Parquet (.parquet)", "hdf5 → Parquet (.parquet)", "parquet → HDF5 (.h5)",
                          "raw → MATLAB (.mat)", "raw → HDF5 (.h5)", "raw → Parquet (.parquet)"}));
    // hdf5 has no MATLAB target, so looking that conversion up finds nothing.
    QVERIFY(!find_conversion("hdf5", "MATLAB (.mat)"));
    // fs_text gives whole numbers a ".0" and leaves fractions as they are.
    QCOMPARE(fs_text(1024), QString("1024.0"));
    QCOMPARE(fs_text(0.5), QString("0.5"));
  }

  // The group comes from the extension without regard to case ("t.MAT" is mat). Both h5 and hdf5
  // map to hdf5, and both pq and parquet map to parquet. Unknown extensions, or no extension, give
  // no targets.
  void offers_the_targets_of_the_source_group_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<bool>("raw_panel");
    const QString mat = "MATLAB (.mat)", h5 = "HDF5 (.h5)", pq = "Parquet (.parquet)";
    QTest::newRow("csv") << "a/run.csv" << QStringList({mat, h5, pq}) << false;
    QTest::newRow("mat") << "t.MAT" << QStringList({h5, pq}) << false;
    QTest::newRow("h5") << "t.h5" << QStringList({pq}) << false;
    QTest::newRow("hdf5") << "t.hdf5" << QStringList({pq}) << false;
    QTest::newRow("pq") << "t.pq" << QStringList({h5}) << false;
    QTest::newRow("parquet") << "t.parquet" << QStringList({h5}) << false;
    QTest::newRow("raw typed") << "t.sig" << QStringList({mat, h5, pq}) << true;
    QTest::newRow("txt") << "t.txt" << QStringList() << false;
    QTest::newRow("dat") << "t.dat" << QStringList() << false;
    QTest::newRow("none") << "README" << QStringList() << false;
  }
  void offers_the_targets_of_the_source_group() {
    QFETCH(QString, source);
    QFETCH(QStringList, targets);
    QFETCH(bool, raw_panel);
    TavelinMainWindow w;
    RawDialogAnswers dialogs;
    // Typing into the field fills the targets but never opens the raw dialog. The 20 ms wait below
    // gives the polling timer time to record any dialog that did open.
    w.convert_page->convert_source->setText(source);  // typed: no dialog even for a raw file
    QCOMPARE(combo_items(w.convert_page->convert_target), targets);
    // The first target is selected; when there are none, the combo's index is -1.
    QCOMPARE(w.convert_page->convert_target->currentIndex(), targets.isEmpty() ? -1 : 0);
    QCOMPARE(!w.convert_page->convert_raw_panel->isHidden(), raw_panel);
    QCOMPARE(!w.convert_page->convert_raw_label->isHidden(), raw_panel);
    QTest::qWait(20);
    QVERIFY(dialogs.seen.isEmpty());
  }

  // Each row breaks one input, so its message shows which check refused it. A destination made
  // only of spaces counts as blank.
  void refuses_incomplete_inputs_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QString>("message");
    QTest::newRow("no source") << ""
                               << "out"
                               << "Choose a valid source file.";
    QTest::newRow("missing source") << "src/nothing.csv"
                                    << "out"
                                    << "Choose a valid source file.";
    QTest::newRow("folder source") << "src"
                                   << "out"
                                   << "Choose a valid source file.";
    QTest::newRow("blank destination") << "src/run.csv"
                                       << "   "
                                       << "Choose a destination folder.";
    QTest::newRow("no conversion") << "src/notes.txt"
                                   << "out"
                                   << "This conversion is not available.";
  }
  void refuses_incomplete_inputs() {
    QFETCH(QString, source);
    QFETCH(QString, dest);
    QFETCH(QString, message);
    TavelinMainWindow w;
    ConvertPage* p = w.convert_page;
    // An empty source stays empty, rather than becoming the path of the temporary folder itself.
    p->convert_source->setText(source.isEmpty() ? QString() : path(source));
    p->convert_dest->setText(dest);
    p->convert_log->append("earlier line");
    run_page_job(w, w.convert_page);
    // Exactly one warning and nothing else: a refused start shows no other box.
    QCOMPARE(rec_.texts(), QStringList({"warning|Tavelin Halvern|" + message}));
    QCOMPARE(p->convert_log->toPlainText(), QString("earlier line"));  // not cleared
  }

  void converts_each_source_to_each_target_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("output");
    // One row per CONVERT_FILE entry, so a new table row adds a test case here. The source file is
    // chosen by group, and any other group falls back to x.sig.
    for (const ConvertRow& r : CONVERT_FILE) {
      const QString source = r.group == "csv"       ? "run.csv"
                             : r.group == "mat"     ? "trial.mat"
                             : r.group == "hdf5"    ? "run.h5"
                             : r.group == "parquet" ? "run.parquet"
                                                    : "x.sig";
      // Takes the extension from the target text: "MATLAB (.mat)" gives ".mat)" after the '(', and
      // chopping the last character gives ".mat". run.csv therefore becomes run.mat.
      const QString ext = r.target.section('(', 1).chopped(1);
      QTest::newRow(qPrintable(r.group + " to " + ext))
          << source << r.target << QFileInfo(source).completeBaseName() + ext;
    }
  }
  void converts_each_source_to_each_target() {
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, output);
    TavelinMainWindow w;
    ConvertPage* p = w.convert_page;
    RawDialogAnswers dialogs;
    // One answer is queued. Only a raw source opens a dialog to use it.
    dialogs.answers << std::pair(500.0, QString("int"));
    const bool raw = source.endsWith(".sig");
    // Unlike typing, _set_convert_source opens the raw dialog at once for a .sig file, as the
    // count below shows.
    p->_set_convert_source(path("src/" + source));
    QCOMPARE(dialogs.seen.size(), raw ? 1 : 0);
    p->convert_target->setCurrentText(target);
    // A folder name without a target extension, so that it is taken as a folder.
    const QString dest = path("out/" + QString(QTest::currentDataTag()).replace(' ', '_').remove('.'));
    // The destination is padded with spaces. The saved path below shows that the page trims them.
    p->convert_dest->setText("  " + dest + "  ");
    run_page_job(w, w.convert_page);
    // Expects exactly one box. If the check fails, every recorded box is shown.
    QVERIFY2(rec_.boxes.size() == 1, qPrintable(rec_.texts().join('\n')));
    const QString out = QDir(dest).filePath(output);
    QVERIFY(QFileInfo(out).isFile());
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|Saved:\n" + out}));
    QCOMPARE(w.job_label->text(), "Wrote " + output);
    QStringList expected;
    // For a raw source the log reads in this order: the parameters in use, the start line, the raw
    // parameters passed on, the saved path, the completion line and path, then what the output
    // file stores.
    if (raw) expected << "Using fs = 500.0 Hz, type = int (stored in destination file).";
    expected << "Converting " + source + " → " + target + "…";
    if (raw) expected << "Raw: fs=500.0 Hz, dtype=int";
    expected << "Saved: " + out << "Conversion complete:" << out;
    if (raw) expected << "Stored in file: fs = 500.0 Hz, dtype = int";
    QCOMPARE(log_lines(p), expected);
    QCOMPARE(dialogs.seen.size(), raw ? 1 : 0);  // confirmed once, not asked again
  }

  // Walks one raw file through every state of its confirmation.
  void raw_parameters_are_asked_once_per_file() {
    TavelinMainWindow w;
    ConvertPage* p = w.convert_page;
    RawDialogAnswers dialogs;
    p->convert_dest->setText(path("out/raw"));

    // Dropped: the dialog opens at once; cancelled, the panel shows and nothing is confirmed.
    QVERIFY(
        drop_urls(p->convert_drop, {QUrl::fromLocalFile(path("src/x.sig")), QUrl::fromLocalFile(path("src/run.csv")),
                                    QUrl::fromLocalFile(path("src/trial.mat"))}));
    // Three files are dropped, but only the first becomes the source. The dialog proposes the
    // panel's defaults, 1024 Hz and int.
    QTRY_COMPARE(dialogs.seen, QStringList({"1024.0|int|File:  x.sig"}));  // only the first file
    QCOMPARE(p->convert_source->text(), path("src/x.sig"));
    QVERIFY(!p->convert_raw_panel->isHidden());
    // Cancelling at drop time still shows the panel, but confirms nothing, so starting a job asks
    // again.
    QVERIFY(!p->_raw_params_confirmed_for);
    QCOMPARE(p->convert_drop->path_label->text(), path("src/x.sig"));

    // Starting asks again; cancelled again: the cancellation message, no job.
    run_page_job(w, w.convert_page);
    // The second dialog is the one opened by the start attempt, and it is cancelled too because no
    // answer is queued.
    QCOMPARE(dialogs.seen.size(), 2);
    QCOMPARE(rec_.texts(),
             QStringList({"information|Tavelin Halvern|Conversion cancelled — sampling frequency and signal type are "
                          "required for raw files."}));

    // Accepted with 2000 Hz and float: the panel follows and the log says so.
    rec_.boxes.clear();
    // The next dialog, the third, takes this answer.
    dialogs.answers << std::pair(2000.0, QString("float"));
    p->convert_target->setCurrentText("MATLAB (.mat)");
    run_page_job(w, w.convert_page);
    QCOMPARE(dialogs.seen.size(), 3);
    // The accepted values are copied back into the panel's fields.
    QCOMPARE(p->convert_fs->value(), 2000.0);
    QCOMPARE(p->convert_dtype->currentText(), QString("float (float32 floating-point)"));
    // The confirmation is stored as the canonical path of the source.
    QCOMPARE(p->_raw_params_confirmed_for, std::optional<QString>(QFileInfo(path("src/x.sig")).canonicalFilePath()));
    QCOMPARE(log_lines(p).mid(0, 3),
             QStringList({"Using fs = 2000.0 Hz, type = float (stored in destination file).",
                          "Converting x.sig → MATLAB (.mat)…", "Raw: fs=2000.0 Hz, dtype=float"}));
    // Reads the output back to show that fs is stored in the MAT file as a scalar parameter.
    const th::MatFile mat = th::read_mat_file(path("out/raw/x.mat").toStdString(), {.register_ = false});
    QCOMPARE(mat.scalar_parameters().at("fs").to_double(), 2000.0);

    // The same file again, to the same folder: no question, the output replaced.
    run_page_job(w, w.convert_page);
    // Still three dialogs: the confirmation for this path holds.
    QCOMPARE(dialogs.seen.size(), 3);
    // Two boxes, because the list was cleared before the previous run.
    QCOMPARE(rec_.boxes.size(), 2);
    QCOMPARE(rec_.boxes.last().text, "Saved:\n" + path("out/raw/x.mat"));

    // Panel changes are used as they stand while the confirmation holds.
    p->convert_fs->setValue(250.0);
    // The edited panel value, 250 Hz, is used without asking.
    run_page_job(w, w.convert_page);
    QCOMPARE(dialogs.seen.size(), 3);
    QCOMPARE(log_lines(p).first(), QString("Using fs = 250.0 Hz, type = float (stored in destination file)."));

    // "Edit…" asks again at once, proposing the panel's values; cancelling changes nothing.
    p->_edit_convert_raw_params();
    QCOMPARE(dialogs.seen.last(), QString("250.0|float|File:  x.sig"));
    QVERIFY(p->_raw_params_confirmed_for.has_value());

    // A source that is not raw forgets the confirmation; "Edit…" then does nothing.
    p->_set_convert_source(path("src/run.csv"));
    // A CSV source clears the raw confirmation and hides the panel.
    QVERIFY(!p->_raw_params_confirmed_for);
    QVERIFY(p->convert_raw_panel->isHidden());
    // Remembers the count, to prove that the call below opens no dialog.
    const int asked = int(dialogs.seen.size());
    p->_edit_convert_raw_params();
    QTest::qWait(20);
    QCOMPARE(dialogs.seen.size(), asked);
  }

  void a_failing_conversion_shows_the_error_and_keeps_the_log() {
    TavelinMainWindow w;
    ConvertPage* p = w.convert_page;
    RawDialogAnswers dialogs;
    // The raw parameters are accepted, so the job starts and the failure comes from the conversion
    // itself.
    dialogs.answers << std::pair(100.0, QString("int"));
    p->_set_convert_source(path("src/odd.sig"));
    p->convert_dest->setText(path("out/odd"));
    run_page_job(w, w.convert_page);
    // A single critical box with the error title. The log below ends after the raw parameters,
    // with no saved or completion line.
    QCOMPARE(rec_.boxes.size(), 1);
    QCOMPARE(rec_.boxes[0].kind, QString("critical"));
    QCOMPARE(rec_.boxes[0].title, QString("Tavelin Halvern — Error"));
    QCOMPARE(log_lines(p), QStringList({"Using fs = 100.0 Hz, type = int (stored in destination file).",
                                        "Converting odd.sig → MATLAB (.mat)…", "Raw: fs=100.0 Hz, dtype=int"}));
    QCOMPARE(w.job_label->text(), QString("Error"));
    // A failed conversion leaves no output file.
    QVERIFY(!QFileInfo::exists(path("out/odd/odd.mat")));
  }

  // A source larger than the memory available is converted only when the user says so.
  void a_conversion_larger_than_memory_asks_first() {
    // Limits the memory through TAVELIN_MEMORY for this window only; it is unset straight after
    // the job so later tests see no limit.
    qputenv("TAVELIN_MEMORY", "10");
    TavelinMainWindow w;
    ConvertPage* p = w.convert_page;
    p->_set_convert_source(path("src/run.parquet"));
    p->convert_dest->setText(path("out/big"));
    run_page_job(w, w.convert_page);
    qunsetenv("TAVELIN_MEMORY");
    // One question was asked, and its message names the source. The checks below show that no job
    // started and no destination folder was made.
    QCOMPARE(rec_.questions, 1);
    QVERIFY2(rec_.boxes[0].text.startsWith("Reading run.parquet needs about "), qPrintable(rec_.boxes[0].text));
    QVERIFY(!w.job_running());
    QVERIFY(!QFileInfo::exists(path("out/big")));
  }

  void a_conversion_while_a_job_runs_is_refused() {
    TavelinMainWindow w;
    ConvertPage* p = w.convert_page;
    p->_set_convert_source(path("src/run.csv"));
    p->convert_dest->setText(path("out/busy"));
    // The worker blocks on this semaphore until it is released, so a job stays running while the
    // button is clicked.
    QSemaphore go;
    w._start_worker(
        [&go](const ProgressFn&) {
          go.acquire();
          return QVariant();
        },
        {});
    // Starts a conversion with the page's Primary button while the first job is still running.
    p->findChild<QPushButton*>("Primary")->click();
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|A job is already running."}));
    // Releases the worker and waits for the job to end, so the window is not destroyed with the
    // worker still running.
    go.release();
    QTRY_VERIFY(!w.job_running());
    // The refused conversion wrote nothing.
    QVERIFY(!QFileInfo::exists(path("out/busy/run.mat")));
  }

  void browse_buttons_fill_the_fields() {
    TavelinMainWindow w;
    ConvertPage* p = w.convert_page;
    // The answer is wrapped in double quotes; the source field below holds the bare path.
    rec_.open_answer = "\"" + path("src/trial.mat") + "\"";
    rec_.folder_answer = path("out/picked");
    p->_browse_convert_source();
    p->_browse_convert_dest();
    // The source dialog's title and filters come first, then the destination dialog.
    QCOMPARE(rec_.dialogs, QStringList({"Source file|Data files (*.csv *.mat *.h5 *.hdf5 *.parquet *.pq *.sig *.SIG);;"
                                        "Raw signal (*.sig *.SIG);;All files (*.*)",
                                        "Destination folder"}));
    QCOMPARE(p->convert_source->text(), path("src/trial.mat"));
    // A source set through Browse refreshes the targets, here for the mat group.
    QCOMPARE(combo_items(p->convert_target), QStringList({"HDF5 (.h5)", "Parquet (.parquet)"}));
    QCOMPARE(p->convert_dest->text(), path("out/picked"));
    rec_.open_answer.clear();  // cancelled
    rec_.folder_answer.clear();
    // Empty answers leave both fields as they were.
    p->_browse_convert_source();
    p->_browse_convert_dest();
    QCOMPARE(p->convert_source->text(), path("src/trial.mat"));
    QCOMPARE(p->convert_dest->text(), path("out/picked"));
  }

  void raw_dialog_layout_and_proposals() {
    // The proposal is 0 Hz with dtype "FLOAT32" in upper case, and the file path contains a space.
    RawParamsDialog d("/data/run 7.sig", 0.0, "FLOAT32");
    QCOMPARE(d.objectName(), QString("RawParamsDialog"));
    QCOMPARE(d.windowTitle(), QString("Tavelin Halvern — Raw signal parameters"));
    QVERIFY(d.isModal());
    QCOMPARE(d.size(), QSize(480, 320));
    QCOMPARE(d.minimumSize(), QSize(420, 280));
    QCOMPARE(d.fs(), 1024.0);  // a proposal of 0 gives the default
    // The upper-case "FLOAT32" is read as float.
    QCOMPARE(d.dtype_key(), QString("float"));
    QCOMPARE(d.fs_field->decimals(), 6);
    QVERIFY(d.fs_field->minimumWidth() >= 160);
    QStringList labels;
    for (QLabel* l : d.findChildren<QLabel*>()) labels << l->text();
    QVERIFY(labels.contains("RAW SIGNAL PARAMETERS"));
    // The label shows only the file name, with two spaces after the colon.
    QVERIFY(labels.contains("File:  run 7.sig"));
    QVERIFY(labels.contains("Sampling frequency  fs (Hz)"));
    QVERIFY(labels.contains("int  → fixed-point int16     ·     float → floating-point float32"));
    QCOMPARE(d.findChild<QPushButton*>("Primary")->text(), QString("Use these values"));
    // A non-zero proposal is kept as given.
    QCOMPARE(RawParamsDialog("x.sig", 44100.0, "int").fs(), 44100.0);
    QCOMPARE(RawParamsDialog("x.sig", 44100.0, "int").dtype_key(), QString("int"));
  }
};

QTEST_MAIN(ConvertPageTest)
#include "test_convert_page.moc"
