// The Batch page: the folder conversion table, targets and options per source type, the checks,
// every folder conversion the page offers with its log lines, skipped and failing files.
#include "batch_page.hpp"
#include "convert_page.hpp"
#include "main_window.hpp"
#include "page_test_support.hpp"
#include "theme.hpp"

#include <Tavelin_Halvern/Tavelin_Halvern.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

using namespace Tavelin_Halvern::gui;
using namespace page_test;
namespace th = Tavelin_Halvern;

namespace {

// An empty log still yields one element, the empty string, because splitting text with no newline
// returns that text alone.
QStringList log_lines(const BatchPage* p) { return p->batch_log->toPlainText().split('\n'); }

// "recursive=1 keep_tree=- ..." : which options are passed, and their values.
QString options_text(const BatchOptions& o) {
  // Unset options print as "-", so a row that does not pass an option can be told apart from one
  // passing false, which prints 0.
  auto b = [](const std::optional<bool>& v) { return v ? QString::number(*v) : QStringLiteral("-"); };
  // For example, recursive set to true with keep_tree unset gives "recursive=1 keep_tree=- ...".
  // The fs, dtype and extension fields show "-" for every non-raw row.
  return QStringLiteral("recursive=%1 keep_tree=%2 skip_invalid=%3 fs=%4 dtype=%5 ext=%6")
      .arg(b(o.recursive), b(o.keep_tree), b(o.skip_invalid), o.fs ? fs_text(*o.fs) : QStringLiteral("-"),
           o.dtype.value_or("-"), o.extension.value_or("-"));
}

}  // namespace

// Each test builds its own TavelinMainWindow. The recorder and the temporary folder live for the
// whole run, and the fixture files are written once in initTestCase.
class BatchPageTest : public QObject {
  Q_OBJECT
  Recorder rec_;
  // Holds the source fixtures under src/ and every conversion result under out/. Both are deleted
  // with the folder when the test object is destroyed.
  QTemporaryDir dir_;

  QString path(const QString& name) const { return dir_.filePath(name); }

 private slots:
  // Runs once before all tests. Quitting on the last window is turned off so that destroying each
  // test's window does not end the application.
  void initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    set_application_folder(dir_.path());
    // Two CSV sources with different separators. notes.txt sits beside them, and the csv rows
    // expect outputs only for a and b.
    write_file(path("src/csv/a.csv"), "time,volts\n0.0,1.5\n0.5,-2\n");
    write_file(path("src/csv/b.csv"), "t;v\n1;2\n3;4\n");
    write_file(path("src/csv/notes.txt"), "not a source");
    const auto mat_vars = th::StructMap{{"x", th::Value(th::Array::from_vector<double>({1, 2, 3}))}};
    // t2 sits one level deeper so that the mat row, the only one keeping the folder tree, must
    // produce deep/t2 under the destination.
    th::write_mat_file(path("src/mat/t1.mat").toStdString(), mat_vars);
    th::write_mat_file(path("src/mat/deep/t2.mat").toStdString(), mat_vars);
    // The HDF5 and Parquet source folders are each made from a.csv, so each holds exactly one
    // source named a.
    th::convert_csv_file_to_hdf5(path("src/csv/a.csv").toStdString(), path("src/h5").toStdString(),
                                 {.verbose = false, .register_ = false});
    th::convert_csv_file_to_parquet(path("src/csv/a.csv").toStdString(), path("src/pq").toStdString(),
                                    {.verbose = false, .register_ = false});
    // x holds four samples and y two, written in native byte order by int16_samples.
    write_file(path("src/raw/x.sig"), int16_samples({1, -2, 3, -4}));
    write_file(path("src/raw/y.sig"), int16_samples({5, 6}));
    write_file(path("src/mixed/a.sig"), int16_samples({1, 2}));
    // A three-byte file is refused as a raw source. It sits between two valid files to show that a
    // skipped file does not stop the rest.
    write_file(path("src/mixed/bad.sig"), "abc");  // not a whole number of int16 samples
    write_file(path("src/mixed/c.sig"), int16_samples({3, 4}));
    write_file(path("src/bad/one.sig"), "abc");
    write_file(path("src/bad/two.sig"), "defgh");
    // Fifteen two-byte files, each one int16 sample, named f00 to f14. The zero padding keeps name
    // order equal to numeric order, and fifteen is three more than the twelve paths the log lists.
    for (int i = 0; i < 15; ++i)
      write_file(path(QStringLiteral("src/many/f%1.sig").arg(i, 2, 10, QChar('0'))), QByteArray("\1\0", 2));
    // An existing folder with no sources of any type, used for the job that fails with nothing to
    // convert.
    QDir().mkpath(path("src/empty"));
  }
  // Runs before every test. A fresh Recorder drops the boxes, dialogs and answers left by the
  // previous test, and install points the UI hooks at this member's lambdas.
  void init() {
    rec_ = Recorder{};
    rec_.install();
    apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
  }
  // Restores the hooks that install replaced, once after every test.
  void cleanup() { reset_ui_hooks(); }

  void page_starts_with_csv_and_its_targets() {
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    // The batch page is the third widget of the main stack.
    QCOMPARE(w.stack->widget(2), p);
    QVERIFY(p->batch_source->text().isEmpty());
    QCOMPARE(p->batch_source->placeholderText(), QString("Folder containing source files…"));
    QCOMPARE(combo_items(p->batch_source_type),
             QStringList({"CSV", "MATLAB (.mat)", "HDF5 (.h5)", "Parquet", "Raw (.sig)"}));
    QCOMPARE(p->batch_source_type->currentText(), QString("CSV"));
    QCOMPARE(combo_items(p->batch_target), QStringList({"MATLAB (.mat)", "HDF5 (.h5)", "Parquet (.parquet)"}));
    QCOMPARE(p->batch_target->currentIndex(), 0);
    // The destination field starts filled with "c:/", not empty.
    QCOMPARE(p->batch_dest->text(), QString("c:/"));
    QVERIFY(p->batch_raw_label->isHidden() && p->batch_raw_panel->isHidden());
    QCOMPARE(p->batch_raw_label->text(), QString("Raw params"));
    QCOMPARE(p->batch_fs->value(), 1024.0);
    QCOMPARE(p->batch_fs->decimals(), 3);
    QCOMPARE(p->batch_fs->maximum(), 1e9);
    QCOMPARE(p->batch_fs->maximumWidth(), 120);
    QCOMPARE(combo_items(p->batch_dtype), RAW_DTYPE_CHOICES);
    QCOMPARE(p->batch_dtype->currentText(), QString("int (int16 fixed-point)"));
    QCOMPARE(p->batch_extension->text(), QString("sig"));
    QCOMPARE(p->batch_extension->placeholderText(), QString("sig"));
    QCOMPARE(p->batch_extension->maximumWidth(), 80);
    QCOMPARE(p->batch_recursive->text(), QString("Recursive"));
    QCOMPARE(p->batch_keep_tree->text(), QString("Keep folder tree"));
    QCOMPARE(p->batch_skip_invalid->text(), QString("Skip invalid"));
    QVERIFY(!p->batch_recursive->isChecked() && !p->batch_keep_tree->isChecked());
    QVERIFY(p->batch_skip_invalid->isChecked());
    QVERIFY(p->batch_log->isReadOnly() && p->batch_log->toPlainText().isEmpty());
    QCOMPARE(p->batch_log->placeholderText(), QString("Batch log…"));
    QCOMPARE(p->findChild<QPushButton*>("Primary")->text(), QString("Convert folder"));
  }

  // The folder conversion table, one line per row. The letters say which options the row takes: r
  // recursive, k keep_tree, s skip_invalid, x raw parameters. For example "mat → Parquet
  // (.parquet) rks-" takes all three folder options but no raw ones.
  void the_table_follows_the_format_table() {
    QStringList rows;
    for (const DirConvertRow& r : CONVERT_DIR)
      rows << QStringLiteral("%1 → %2 %3%4%5%6")
                  .arg(r.group, r.target, r.recursive ? "r" : "-", r.keep_tree ? "k" : "-", r.skip_invalid ? "s" : "-",
                       r.raw ? "x" : "-");
    QCOMPARE(rows, QStringList({"csv → MATLAB (.mat) r-s-", "csv → HDF5 (.h5) r-s-", "csv → Parquet (.parquet) r-s-",
                                "mat → Parquet (.parquet) rks-", "hdf5 → Parquet (.parquet) r-s-",
                                "parquet → HDF5 (.h5) r---", "raw → MATLAB (.mat) r-sx", "raw → HDF5 (.h5) r-sx",
                                "raw → Parquet (.parquet) r-sx"}));
    // MAT to HDF5 has no folder conversion, so lookup returns null for it.
    QVERIFY(!find_folder_conversion("mat", "HDF5 (.h5)"));
  }

  // Changing the source type replaces the target list and sets the recursive and keep-tree boxes.
  // Skip invalid is never touched, so the false set here must still be false at the end.
  void the_source_type_sets_targets_and_folder_options() {
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    p->batch_skip_invalid->setChecked(false);  // the user's choice survives every change
    p->batch_source_type->setCurrentText("MATLAB (.mat)");
    QCOMPARE(p->_batch_source_group(), QString("mat"));
    QCOMPARE(combo_items(p->batch_target), QStringList({"Parquet (.parquet)"}));
    // The mat row checks both boxes; Parquet clears them again.
    QVERIFY(p->batch_recursive->isChecked() && p->batch_keep_tree->isChecked());
    p->batch_source_type->setCurrentText("Parquet");
    QCOMPARE(combo_items(p->batch_target), QStringList({"HDF5 (.h5)"}));
    QVERIFY(!p->batch_recursive->isChecked() && !p->batch_keep_tree->isChecked());
    p->batch_recursive->setChecked(true);
    p->batch_source_type->setCurrentText("Raw (.sig)");
    // Only raw sources show the raw parameter label and panel, and they offer all three targets.
    QCOMPARE(combo_items(p->batch_target), QStringList({"MATLAB (.mat)", "HDF5 (.h5)", "Parquet (.parquet)"}));
    QVERIFY(!p->batch_raw_label->isHidden() && !p->batch_raw_panel->isHidden());
    QVERIFY(!p->batch_recursive->isChecked());  // overridden
    p->batch_source_type->setCurrentText("HDF5 (.h5)");
    QCOMPARE(combo_items(p->batch_target), QStringList({"Parquet (.parquet)"}));
    QVERIFY(p->batch_raw_panel->isHidden());
    QVERIFY(!p->batch_skip_invalid->isChecked());
  }

  // One row per kind of operation. Options the row does not take appear as "-" even though the
  // test sets them all. For raw rows the extension is trimmed and loses a leading dot but keeps
  // its case (" .SIG " gives SIG). A blank extension falls back to sig.
  void passes_only_the_options_the_operation_takes_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("options");
    QTest::newRow("csv: no keep_tree") << "CSV"
                                       << "sig"
                                       << "recursive=1 keep_tree=- skip_invalid=0 fs=- dtype=- ext=-";
    QTest::newRow("mat: keep_tree") << "MATLAB (.mat)"
                                    << "sig"
                                    << "recursive=1 keep_tree=1 skip_invalid=0 fs=- dtype=- ext=-";
    QTest::newRow("parquet: no skip_invalid") << "Parquet"
                                              << "sig"
                                              << "recursive=1 keep_tree=- skip_invalid=- fs=- dtype=- ext=-";
    QTest::newRow("raw: dot removed") << "Raw (.sig)"
                                      << " .SIG "
                                      << "recursive=1 keep_tree=- skip_invalid=0 fs=250.5 dtype=float ext=SIG";
    QTest::newRow("raw: empty extension") << "Raw (.sig)"
                                          << "  "
                                          << "recursive=1 keep_tree=- skip_invalid=0 fs=250.5 dtype=float ext=sig";
  }
  // Every option is set to a non-default value: recursive and keep_tree on, skip off, fs 250.5 and
  // the second dtype, "float". The options built for the row matching the current source group and
  // first target are then compared with the expected text.
  void passes_only_the_options_the_operation_takes() {
    QFETCH(QString, type);
    QFETCH(QString, extension);
    QFETCH(QString, options);
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    p->batch_source_type->setCurrentText(type);
    p->batch_recursive->setChecked(true);
    p->batch_keep_tree->setChecked(true);
    p->batch_skip_invalid->setChecked(false);
    p->batch_fs->setValue(250.5);
    p->batch_dtype->setCurrentIndex(1);
    p->batch_extension->setText(extension);
    const DirConvertRow* row = find_folder_conversion(p->_batch_source_group(), p->batch_target->currentText());
    QVERIFY(row);
    QCOMPARE(options_text(p->_batch_options(*row)), options);
  }

  // Each row's expected warning text. unavailable marks the row that forces a target the table has
  // no conversion for.
  void refuses_incomplete_inputs_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<bool>("unavailable");
    QTest::addColumn<QString>("message");
    QTest::newRow("no source") << ""
                               << "out" << false << "Choose a valid source folder.";
    QTest::newRow("missing source") << "src/nothing"
                                    << "out" << false << "Choose a valid source folder.";
    QTest::newRow("file source") << "src/csv/a.csv"
                                 << "out" << false << "Choose a valid source folder.";
    QTest::newRow("blank destination") << "src/csv"
                                       << "   " << false << "Choose a destination folder.";
    QTest::newRow("no conversion") << "src/csv"
                                   << "out" << true << "This batch conversion is not available.";
  }
  // Relative source names are joined to the temporary folder, and an empty one stays empty. After
  // the refusal the earlier log line must survive and out must not exist, so the check happens
  // before any job starts.
  void refuses_incomplete_inputs() {
    QFETCH(QString, source);
    QFETCH(QString, dest);
    QFETCH(bool, unavailable);
    QFETCH(QString, message);
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    p->batch_source->setText(source.isEmpty() ? QString() : path(source));
    p->batch_dest->setText(dest);
    if (unavailable) {  // a target the source type does not offer
      p->batch_source_type->setCurrentText("HDF5 (.h5)");
      // HDF5 offers only Parquet, so MATLAB is added to the combo by hand to reach a pair missing
      // from the table.
      p->batch_target->addItem("MATLAB (.mat)");
      p->batch_target->setCurrentText("MATLAB (.mat)");
    }
    p->batch_log->append("earlier line");
    run_page_job(w, w.batch_page);
    QCOMPARE(rec_.texts(), QStringList({"warning|Tavelin Halvern|" + message}));
    QCOMPARE(p->batch_log->toPlainText(), QString("earlier line"));  // not cleared
    QVERIFY(!QFileInfo::exists(path("out")));
  }

  // One data row per table row. The extension is cut from the target label: "HDF5 (.h5)" gives
  // ".h5)" after the '(' and ".h5" after chopping the last character. Outputs are the source stems
  // plus that extension.
  void converts_each_source_type_to_each_target_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("outputs");  // relative to the destination, in list order
    const QString type_of_group[] = {"CSV", "MATLAB (.mat)", "HDF5 (.h5)", "Parquet", "Raw (.sig)"};
    for (const DirConvertRow& r : CONVERT_DIR) {
      const QString ext = r.target.section('(', 1).chopped(1);
      QString type, folder;
      QStringList stems;
      if (r.group == "csv") type = "CSV", folder = "csv", stems = {"a", "b"};
      // The mat stems are listed as deep/t2 before t1, the order in which the written paths must
      // appear in the log.
      if (r.group == "mat") type = "MATLAB (.mat)", folder = "mat", stems = {"deep/t2", "t1"};  // tree kept
      if (r.group == "hdf5") type = "HDF5 (.h5)", folder = "h5", stems = {"a"};
      if (r.group == "parquet") type = "Parquet", folder = "pq", stems = {"a"};
      if (r.group == "raw") type = "Raw (.sig)", folder = "raw", stems = {"x", "y"};
      QStringList outputs;
      for (const QString& s : stems) outputs << s + ext;
      QTest::newRow(qPrintable(r.group + " to " + ext)) << type << r.target << folder << outputs;
    }
  }
  // Source and destination are padded with spaces to show that the page trims both. Each data row
  // writes to its own destination, named from its tag: "csv to .h5" becomes "csv_to_h5" after
  // spaces become underscores and dots are removed.
  void converts_each_source_type_to_each_target() {
    QFETCH(QString, type);
    QFETCH(QString, target);
    QFETCH(QString, folder);
    QFETCH(QStringList, outputs);
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    p->batch_source_type->setCurrentText(type);
    p->batch_target->setCurrentText(target);
    p->batch_source->setText("  " + path("src/" + folder) + "  ");
    const QString dest = path("out/" + QString(QTest::currentDataTag()).replace(' ', '_').remove('.'));
    p->batch_dest->setText(" " + dest + " ");
    const bool raw = type.startsWith("Raw");
    if (raw) {
      p->batch_fs->setValue(500.0);
      p->batch_dtype->setCurrentIndex(1);
      // Given with a leading dot; the log header must still print ext=sig.
      p->batch_extension->setText(".sig");
    }
    run_page_job(w, w.batch_page);
    QStringList written;
    for (const QString& o : outputs) written << QDir(dest).filePath(o);
    for (const QString& f : written) QVERIFY2(QFileInfo(f).isFile(), qPrintable(f));
    QCOMPARE(rec_.texts(),
             QStringList({QStringLiteral("information|Tavelin Halvern|Wrote %1 file(s).").arg(outputs.size())}));
    QCOMPARE(w.job_label->text(), QStringLiteral("Batch done · %1 file(s)").arg(outputs.size()));
    QStringList expected;
    // Expected log in order: the header (raw rows print fs, dtype and extension, others the source
    // folder), the "Done" line, a blank line, the count line, then each written path.
    expected << (raw ? "Batch raw → " + target + "  (fs=500.0, dtype=float, ext=sig)…"
                     : "Batch convert " + path("src/" + folder) + " → " + target + "…");
    expected << QStringLiteral("Done. Wrote %1 file(s).").arg(outputs.size()) << ""
             << QStringLiteral("%1 file(s) converted.").arg(outputs.size()) << written;
    QCOMPARE(log_lines(p), expected);
    // A raw source converted to MAT must carry the sample rate as the scalar parameter fs.
    if (raw && target.startsWith("MATLAB")) {
      const th::MatFile mat = th::read_mat_file(written[0].toStdString(), {.register_ = false});
      QCOMPARE(mat.scalar_parameters().at("fs").to_double(), 500.0);
    }
  }

  // Fifteen files are converted but only the first twelve paths follow the count line, then a "…
  // (3 more)" line. That is why the line count is the count line's index plus one, plus twelve,
  // plus one.
  void logs_twelve_paths_and_the_rest_as_a_count() {
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    p->batch_source_type->setCurrentText("Raw (.sig)");
    p->batch_target->setCurrentText("HDF5 (.h5)");
    p->batch_source->setText(path("src/many"));
    p->batch_dest->setText(path("out/many"));
    run_page_job(w, w.batch_page);
    const QStringList lines = log_lines(p);
    const int at = int(lines.indexOf("15 file(s) converted."));
    QVERIFY(at > 0);
    QCOMPARE(lines.size(), at + 1 + 12 + 1);
    QCOMPARE(lines[at + 1], path("out/many/f00.h5"));
    QCOMPARE(lines[at + 12], path("out/many/f11.h5"));
    QCOMPARE(lines.last(), QString("… (3 more)"));
    QCOMPARE(rec_.boxes.last().text, QString("Wrote 15 file(s)."));
  }

  // Skip invalid is checked by default, so bad.sig is logged once as a failure naming
  // InvalidValueError while a and c are still written and counted.
  void skipped_files_are_logged_and_the_job_goes_on() {
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    p->batch_source_type->setCurrentText("Raw (.sig)");
    p->batch_dest->setText(path("out/mixed"));
    p->batch_source->setText(path("src/mixed"));
    run_page_job(w, w.batch_page);
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|Wrote 2 file(s)."}));
    const QStringList bad = log_lines(p).filter("bad.sig");
    QCOMPARE(bad.size(), 1);
    QVERIFY2(bad[0].startsWith("Failed: bad.sig (InvalidValueError: "), qPrintable(bad[0]));
    QVERIFY(QFileInfo(path("out/mixed/a.mat")).isFile() && QFileInfo(path("out/mixed/c.mat")).isFile());

    // Every file skipped: nothing written, and said so.
    rec_.boxes.clear();
    p->batch_source->setText(path("src/bad"));
    p->batch_dest->setText(path("out/bad"));
    run_page_job(w, w.batch_page);
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|Wrote 0 file(s)."}));
    QVERIFY(p->batch_log->toPlainText().contains("\n0 file(s) converted."));
    QCOMPARE(w.job_label->text(), QString("Batch done · 0 file(s)"));
  }

  // With skipping off, the first invalid file stops the job. With skipping on, an empty folder
  // still fails because it holds no file of the type. The message must appear in the last line of
  // the error box.
  void a_failing_job_shows_the_error_and_leaves_the_page_usable_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<QString>("message");
    QTest::newRow("first invalid file, not skipping") << "mixed" << false << "bad.sig";
    QTest::newRow("no files of the type") << "empty" << true << "empty";
  }
  // The raw source type's first target, MATLAB, is used, as the log's first line shows. A failed
  // job keeps its header line but never logs a count, and the job label reads "Error".
  void a_failing_job_shows_the_error_and_leaves_the_page_usable() {
    QFETCH(QString, folder);
    QFETCH(bool, skip);
    QFETCH(QString, message);
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    p->batch_source_type->setCurrentText("Raw (.sig)");
    p->batch_source->setText(path("src/" + folder));
    const QString dest = path("out/fail_" + QString(QTest::currentDataTag()).replace(' ', '_'));
    p->batch_dest->setText(dest);
    p->batch_skip_invalid->setChecked(skip);
    run_page_job(w, w.batch_page);
    QCOMPARE(rec_.boxes.size(), 1);
    QCOMPARE(rec_.boxes[0].kind, QString("critical"));
    QCOMPARE(rec_.boxes[0].title, QString("Tavelin Halvern — Error"));
    QVERIFY2(rec_.boxes[0].text.section('\n', -1).contains(message), qPrintable(rec_.boxes[0].text));
    QVERIFY(log_lines(p).first().startsWith("Batch raw → MATLAB (.mat)"));
    QVERIFY(!p->batch_log->toPlainText().contains("converted."));
    QCOMPARE(w.job_label->text(), QString("Error"));
    // Usable: the next batch runs.
    rec_.boxes.clear();
    // The destination is left at the failed run's folder. Only the source changes, and the two raw
    // files are written there.
    p->batch_source->setText(path("src/raw"));
    run_page_job(w, w.batch_page);
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|Wrote 2 file(s)."}));
  }

  // A worker blocked on the semaphore keeps a job running while the button is clicked. The click
  // must only report the running job and create nothing. Releasing the semaphore lets the worker
  // return so the window can be destroyed after the job ends.
  void a_batch_while_a_job_runs_is_refused() {
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    p->batch_source->setText(path("src/csv"));
    p->batch_dest->setText(path("out/busy"));
    QSemaphore go;
    w._start_worker(
        [&go](const ProgressFn&) {
          go.acquire();
          return QVariant();
        },
        {});
    p->findChild<QPushButton*>("Primary")->click();
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|A job is already running."}));
    go.release();
    QTRY_VERIFY(!w.job_running());
    QVERIFY(!QFileInfo::exists(path("out/busy")));
  }

  // Folder dialogs are recorded by their titles. An empty answer stands for a cancelled dialog and
  // leaves both fields unchanged.
  void browse_buttons_fill_the_fields() {
    TavelinMainWindow w;
    BatchPage* p = w.batch_page;
    rec_.folder_answer = path("src/csv");
    p->_browse_batch_source();
    rec_.folder_answer = path("out/picked");
    p->_browse_batch_dest();
    QCOMPARE(rec_.dialogs, QStringList({"Source folder", "Destination folder"}));
    QCOMPARE(p->batch_source->text(), path("src/csv"));
    QCOMPARE(p->batch_dest->text(), path("out/picked"));
    rec_.folder_answer.clear();  // cancelled
    p->_browse_batch_source();
    p->_browse_batch_dest();
    QCOMPARE(p->batch_source->text(), path("src/csv"));
    QCOMPARE(p->batch_dest->text(), path("out/picked"));
  }
};

// Creates the QApplication and runs every private slot. The moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(BatchPageTest)
#include "test_batch_page.moc"
