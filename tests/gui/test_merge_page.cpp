// The Merge files page: the merge table, the output name following the format, the checks,
// every merge the page offers with its log lines, and failures.
#include "main_window.hpp"
#include "merge_page.hpp"
#include "page_test_support.hpp"
#include "theme.hpp"

#include <Tavelin_Halvern/Tavelin_Halvern.hpp>

#include <QCheckBox>
#include <QComboBox>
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

class MergePageTest : public QObject {
  Q_OBJECT
  Recorder rec_;
  QTemporaryDir dir_;

  // Resolves a fixture name against the temporary folder. Nothing is created, so a test can point
  // at "out/…" folders that only a merge will make.
  QString path(const QString& name) const { return dir_.filePath(name); }

 private slots:
  // Builds the fixtures once for every test. src/mat holds a.mat and b.mat, plus sub/c.mat one
  // level down, so a flat merge sees 2 files and a recursive one sees 3. src/pq and src/h5 get
  // conversions of two small CSVs. src/bad and src/empty are the two failure sources.
  void initTestCase() {
    // Each test destroys its own main window at the end of its scope. Without this, closing the
    // last window could end the test run.
    QApplication::setQuitOnLastWindowClosed(false);
    set_application_folder(dir_.path());
    // Every MAT file holds the same single variable x = [1, 2, 3], so the files only differ in
    // where they sit.
    const auto vars = th::StructMap{{"x", th::Value(th::Array::from_vector<double>({1, 2, 3}))}};
    th::write_mat_file(path("src/mat/a.mat").toStdString(), vars);
    th::write_mat_file(path("src/mat/b.mat").toStdString(), vars);
    // Only the recursive merge reaches this file in the subfolder, which is what raises the count
    // in recursive_takes_files_from_subfolders from 2.0 to 3.0.
    th::write_mat_file(path("src/mat/sub/c.mat").toStdString(), vars);
    // The source CSVs sit outside src, so no merge source ever sees them; only their conversions
    // in src/pq and src/h5 are merge inputs.
    write_file(path("csv/a.csv"), "time,volts\n0.0,1.5\n0.5,-2\n");
    write_file(path("csv/b.csv"), "time,volts\n1.0,3\n");
    for (const char* name : {"a", "b"}) {
      const std::string csv = path(QStringLiteral("csv/%1.csv").arg(name)).toStdString();
      // Each pass converts one CSV into the given output folder. After both passes, src/pq and
      // src/h5 each hold two converted files to merge.
      th::convert_csv_file_to_parquet(csv, path("src/pq").toStdString(), {.verbose = false, .register_ = false});
      th::convert_csv_file_to_hdf5(csv, path("src/h5").toStdString(), {.verbose = false, .register_ = false});
    }
    // The file carries the .mat extension but not MAT contents. The merge therefore counts it as a
    // matching file and then fails while reading it.
    write_file(path("src/bad/broken.mat"), "not a MAT file at all");
    // A source folder that passes the folder check but holds no matching file, so the merge itself
    // fails.
    QDir().mkpath(path("src/empty"));
  }
  // A fresh Recorder per test keeps boxes, dialogs, questions and canned answers from leaking
  // between tests; cleanup undoes its hooks through reset_ui_hooks.
  void init() {
    rec_ = Recorder{};
    rec_.install();
    apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
  }
  void cleanup() { reset_ui_hooks(); }

  // Checks the page's initial state: it is page 3 of the stack, MATLAB is the first format, and
  // the output name is that format's default.
  void page_starts_with_mat() {
    TavelinMainWindow w;
    MergePage* p = w.merge_page;
    QCOMPARE(w.stack->widget(3), p);
    QVERIFY(p->merge_source->text().isEmpty());
    QVERIFY(p->merge_source->placeholderText().startsWith("e.g. "));
    // The destination's example is the parent folder of the source's.
    const QString example = p->merge_source->placeholderText().mid(5);
    QVERIFY(QDir::isAbsolutePath(example));
    // cleanPath on both sides keeps a trailing separator or doubled slash from failing a
    // comparison of equal folders.
    QCOMPARE(QDir::cleanPath(QFileInfo(example).path()), QDir::cleanPath(p->merge_dest->text()));
    QCOMPARE(combo_items(p->merge_source_format), QStringList({"MATLAB (.mat)", "Parquet (.parquet)", "HDF5 (.h5)"}));
    QCOMPARE(p->merge_target_name->text(), QString("merge_files.mat"));
    QCOMPARE(p->merge_target_name->placeholderText(), QString("Output filename ending in .mat / .parquet / .h5"));
    QCOMPARE(p->merge_recursive->text(), QString("Recursive"));
    QCOMPARE(p->merge_recursive->toolTip(),
             QString("Also include matching files in subfolders of the source directory"));
    QVERIFY(!p->merge_recursive->isChecked());
    QVERIFY(p->merge_log->isReadOnly() && p->merge_log->toPlainText().isEmpty());
    QCOMPARE(p->merge_log->placeholderText(), QString("Merge log…"));
    // findChild returns the first match by object name, so the page is expected to have a single
    // "Primary" button.
    QCOMPARE(p->findChild<QPushButton*>("Primary")->text(), QString("Merge folder"));
    QStringList muted;
    // Every label named "Muted" is collected, so the page must have exactly one such label, with
    // this text.
    for (QLabel* l : p->findChildren<QLabel*>("Muted")) muted << l->text();
    QCOMPARE(muted, QStringList({"Combine every matching file in a source folder into a single destination file "
                                 "(MATLAB .mat, Apache Parquet, or HDF5 .h5)."}));
  }

  void the_table_follows_the_format_table() {
    QStringList rows;
    // Reads MERGE_FORMATS directly. Its row order must match the combo order checked in
    // page_starts_with_mat, since both list MATLAB, Parquet, HDF5.
    for (const MergeFormat& r : MERGE_FORMATS) rows << r.label + "|" + r.extension + "|" + r.default_name;
    QCOMPARE(rows, QStringList({"MATLAB (.mat)|.mat|merge_files.mat", "Parquet (.parquet)|.parquet|merge_files.parquet",
                                "HDF5 (.h5)|.h5|merge_files.h5"}));
  }

  // Each row gives a starting name, the format picked afterwards, and the name expected after the
  // pick. A default follows the format, a name with another format's extension becomes the new
  // default, a name whose extension fits in any case (.H5) is kept, and a blank name becomes the
  // default.
  void the_output_name_follows_the_format_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("after");
    QTest::newRow("default follows") << "merge_files.mat"
                                     << "Parquet (.parquet)"
                                     << "merge_files.parquet";
    QTest::newRow("misfit becomes the default") << "study.parquet"
                                                << "HDF5 (.h5)"
                                                << "merge_files.h5";
    QTest::newRow("fitting name kept") << "study.H5"
                                       << "HDF5 (.h5)"
                                       << "study.H5";
    QTest::newRow("empty becomes the default") << "  "
                                               << "Parquet (.parquet)"
                                               << "merge_files.parquet";
  }
  void the_output_name_follows_the_format() {
    QFETCH(QString, name);
    QFETCH(QString, format);
    QFETCH(QString, after);
    TavelinMainWindow w;
    MergePage* p = w.merge_page;
    // The name is set before the format changes. Only the format change rewrites the name, so the
    // reverse order would test nothing.
    p->merge_target_name->setText(name);
    p->merge_source_format->setCurrentText(format);
    QCOMPARE(p->merge_target_name->text(), after);
    // _merge_format_info must return the MERGE_FORMATS row whose label is the combo's current
    // text.
    QCOMPARE(p->_merge_format_info().label, format);
  }

  // Each row breaks exactly one input, and the page checks them in order: source folder,
  // destination, then name. So the "blank name" row has a valid source and destination, and "file
  // source" names an existing file that is not a folder.
  void refuses_incomplete_inputs_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("no source") << ""
                               << "out"
                               << "r.txt"
                               << "Choose a valid source folder.";
    QTest::newRow("missing source") << "src/nothing"
                                    << "out"
                                    << "r.txt"
                                    << "Choose a valid source folder.";
    QTest::newRow("file source") << "src/mat/a.mat"
                                 << "out"
                                 << "r.txt"
                                 << "Choose a valid source folder.";
    QTest::newRow("empty destination") << "src/mat"
                                       << ""
                                       << "r.txt"
                                       << "Choose a destination folder.";
    QTest::newRow("blank destination") << "src/mat"
                                       << "   "
                                       << "r.txt"
                                       << "Choose a destination folder.";
    QTest::newRow("blank name") << "src/mat"
                                << "out"
                                << "  "
                                << "Enter a target file name.";
  }
  void refuses_incomplete_inputs() {
    QFETCH(QString, source);
    QFETCH(QString, dest);
    QFETCH(QString, name);
    QFETCH(QString, message);
    TavelinMainWindow w;
    MergePage* p = w.merge_page;
    // path("") would name a spot inside the temporary folder. Keeping the text truly empty makes
    // the "no source" row really lack a source.
    p->merge_source->setText(source.isEmpty() ? QString() : path(source));
    // Blank destinations are passed through unchanged with their spaces, so the page's trimming is
    // what must catch them. Through path() they would become real folder paths.
    p->merge_dest->setText(dest.trimmed().isEmpty() ? dest : path(dest));
    p->merge_target_name->setText(name);
    // A log line written beforehand shows that a refused run neither clears nor appends to the
    // log.
    p->merge_log->append("earlier line");
    run_page_job(w, w.merge_page);
    // Recorder::texts joins kind, title and text with "|". One entry means one box, and it is a
    // warning.
    QCOMPARE(rec_.texts(), QStringList({"warning|Tavelin Halvern|" + message}));
    QCOMPARE(p->merge_log->toPlainText(), QString("earlier line"));
    QCOMPARE(p->merge_target_name->text(), name);  // corrected only after the checks
    // Holds because QtTest runs slots in declaration order and no earlier slot writes under out/.
    // merges_each_format, declared later, creates it.
    QVERIFY(!QFileInfo::exists(path("out")));
  }

  // used is the name the page actually writes. A wrong extension is replaced (.txt → .mat or
  // .parquet), a missing one is added, an upper-case fitting one is kept, and a folder part is
  // dropped ("sub/all.txt" → "all.mat").
  void merges_each_format_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("used");  // the name after correction
    QTest::newRow("mat") << "MATLAB (.mat)"
                         << "mat"
                         << "merge_files.mat"
                         << "merge_files.mat";
    QTest::newRow("mat, extension corrected") << "MATLAB (.mat)"
                                              << "mat"
                                              << "sub/all.txt"
                                              << "all.mat";
    QTest::newRow("parquet, extension corrected") << "Parquet (.parquet)"
                                                  << "pq"
                                                  << "results.txt"
                                                  << "results.parquet";
    QTest::newRow("parquet, extension added") << "Parquet (.parquet)"
                                              << "pq"
                                              << "results"
                                              << "results.parquet";
    QTest::newRow("parquet, upper case kept") << "Parquet (.parquet)"
                                              << "pq"
                                              << "DATA.PARQUET"
                                              << "DATA.PARQUET";
    QTest::newRow("hdf5") << "HDF5 (.h5)"
                          << "h5"
                          << "merged.h5"
                          << "merged.h5";
  }
  void merges_each_format() {
    QFETCH(QString, format);
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, used);
    TavelinMainWindow w;
    MergePage* p = w.merge_page;
    p->merge_source_format->setCurrentText(format);
    // Blanks around the name and the source show that both are trimmed before the merge uses them.
    p->merge_target_name->setText(" " + name + " ");
    p->merge_source->setText(" " + path("src/" + folder) + " ");
    // Each data row gets its own output folder named after its tag. Spaces become underscores and
    // commas are removed, so "mat, extension corrected" → "out/mat_extension_corrected". No row
    // can then find another row's output.
    const QString dest = path("out/" + QString(QTest::currentDataTag()).replace(' ', '_').remove(','));
    p->merge_dest->setText(dest);
    run_page_job(w, w.merge_page);
    QCOMPARE(p->merge_target_name->text().trimmed(), used);  // written back only when corrected
    const QString out = QDir(dest).filePath(used);
    QVERIFY2(QFileInfo(out).isFile(), qPrintable(out));
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|Saved:\n" + out}));
    QCOMPARE(w.job_label->text(), "Merged → " + used);
    // The complete log. Indented source and output paths, a done line, then a blank line (the
    // empty element after splitting on '\n') and the closing "Merged file written to:" block.
    QCOMPARE(p->merge_log->toPlainText().split('\n'),
             QStringList({"Merging " + format + " files from:", "  " + path("src/" + folder),
                          "Output file:", "  " + out, "Done. Saved: " + out, "", "Merged file written to:", out}));
  }

  // Merges src/mat twice into out/rec, once flat and once recursive. The result is judged by the
  // n_files scalar parameter stored in each merged MAT file.
  void recursive_takes_files_from_subfolders() {
    TavelinMainWindow w;
    MergePage* p = w.merge_page;
    p->merge_source->setText(path("src/mat"));
    p->merge_dest->setText(path("out/rec"));
    auto files_merged = [&](const QString& name) {
      // Reads the merged MAT file back from out/rec. That folder lies outside src/mat, so one
      // run's output never becomes the next run's input.
      const th::MatFile m = th::read_mat_file(path("out/rec/" + name).toStdString(), {.register_ = false});
      return m.scalar_parameters().at("n_files").to_double();
    };
    p->merge_target_name->setText("flat.mat");
    run_page_job(w, w.merge_page);
    QCOMPARE(files_merged("flat.mat"), 2.0);
    p->merge_recursive->setChecked(true);
    p->merge_target_name->setText("deep.mat");
    run_page_job(w, w.merge_page);
    // 3.0 counts a.mat, b.mat and sub/c.mat.
    QCOMPARE(files_merged("deep.mat"), 3.0);
  }

  // Both sources pass the page's input checks, so the failure comes from inside the merge job, not
  // from a warning before it.
  void a_failing_merge_shows_the_error_and_keeps_the_log_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("no matching files") << "empty";
    QTest::newRow("unreadable file") << "bad";
  }
  void a_failing_merge_shows_the_error_and_keeps_the_log() {
    QFETCH(QString, folder);
    TavelinMainWindow w;
    MergePage* p = w.merge_page;
    p->merge_source->setText(path("src/" + folder));
    p->merge_dest->setText(path("out/fail"));
    // No format or name was set, so the job uses MATLAB and the default merge_files.mat; out below
    // is built from that default.
    run_page_job(w, w.merge_page);
    QCOMPARE(rec_.boxes.size(), 1);
    QCOMPARE(rec_.boxes[0].kind, QString("critical"));
    QCOMPARE(rec_.boxes[0].title, QString("Tavelin Halvern — Error"));
    const QString out = path("out/fail/merge_files.mat");
    // Only the first four lines are fixed. They are written before the merge starts, and the error
    // text that may follow varies by case.
    QCOMPARE(
        p->merge_log->toPlainText().split('\n').mid(0, 4),
        QStringList({"Merging MATLAB (.mat) files from:", "  " + path("src/" + folder), "Output file:", "  " + out}));
    QVERIFY(!p->merge_log->toPlainText().contains("Done."));
    // The failed merge leaves no output file, not even a partial one.
    QVERIFY(!QFileInfo::exists(out));
    QCOMPARE(w.job_label->text(), QString("Error"));
  }

  // One worker already holding the window's job slot makes the Merge button refuse: it shows an
  // information box and starts nothing.
  void a_merge_while_a_job_runs_is_refused() {
    TavelinMainWindow w;
    MergePage* p = w.merge_page;
    p->merge_source->setText(path("src/mat"));
    p->merge_dest->setText(path("out/busy"));
    QSemaphore go;
    // The task blocks its worker thread on the semaphore until release(), keeping the job running
    // while the button is clicked. The empty second argument gives the task no result handler.
    w._start_worker(
        [&go](const ProgressFn&) {
          go.acquire();
          return QVariant();
        },
        {});
    p->findChild<QPushButton*>("Primary")->click();
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|A job is already running."}));
    go.release();
    // QTRY_VERIFY spins the event loop until the blocked job, now released, reports its end to the
    // window.
    QTRY_VERIFY(!w.job_running());
    // The refused merge never created its destination folder.
    QVERIFY(!QFileInfo::exists(path("out/busy")));
  }

  void browse_buttons_fill_the_fields() {
    TavelinMainWindow w;
    MergePage* p = w.merge_page;
    // folder_answer is what the recorded folder dialog returns. Each browse call also appends the
    // dialog's title to rec_.dialogs, in call order.
    rec_.folder_answer = path("src/pq");
    p->_browse_merge_source();
    rec_.folder_answer = path("out/picked");
    p->_browse_merge_dest();
    QCOMPARE(rec_.dialogs, QStringList({"Merge source folder", "Merge destination folder"}));
    QCOMPARE(p->merge_source->text(), path("src/pq"));
    QCOMPARE(p->merge_dest->text(), path("out/picked"));
    // An empty answer stands for a cancelled dialog; both fields must keep their earlier paths.
    rec_.folder_answer.clear();
    p->_browse_merge_source();
    p->_browse_merge_dest();
    QCOMPARE(p->merge_source->text(), path("src/pq"));
    QCOMPARE(p->merge_dest->text(), path("out/picked"));
  }
};

QTEST_MAIN(MergePageTest)
#include "test_merge_page.moc"
