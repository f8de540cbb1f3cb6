// The Read page: drop zone, path checks and messages, loading every readable format into the
// inspector, the preview table and the variable preview, failures, and the plot it shows.
#include "main_window.hpp"
#include "page_test_support.hpp"
#include "read_page.hpp"
#include "signal_plot.hpp"
#include "theme.hpp"

#include <Tavelin_Halvern/Tavelin_Halvern.hpp>

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

using namespace Tavelin_Halvern::gui;
using namespace page_test;
namespace th = Tavelin_Halvern;

namespace {

// The inspector summary as its lines, tags removed.
QStringList summary_lines(const TavelinMainWindow& w) {
  // The inspector summary is rich text with "<br>" between lines and bold tags. Splitting and
  // removing the tags leaves plain lines to compare.
  QStringList lines = w.insp_summary->text().split("<br>");
  for (QString& l : lines) l.remove("<b>").remove("</b>");
  return lines;
}

QStringList list_items(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

QString cell(const QTableWidget* t, int r, int c) {
  const QTableWidgetItem* item = t->item(r, c);
  // "<empty>" marks a cell with no item at all, which differs from an item whose text is empty.
  return item ? item->text() : QStringLiteral("<empty>");
}

QStringList headers(const QTableWidget* t) {
  QStringList out;
  // Assumes every column has a header item; a missing one would be dereferenced as null.
  for (int c = 0; c < t->columnCount(); ++c) out << t->horizontalHeaderItem(c)->text();
  return out;
}

template <class T>
th::Value vec(std::vector<T> v) {
  return th::Value(th::Array::from_vector(v));
}

}  // namespace

// Each test builds its own TavelinMainWindow. The fixtures in the shared temporary folder are
// written once by initTestCase and only read afterwards.
class ReadPageTest : public QObject {
  Q_OBJECT
  Recorder rec_;
  QTemporaryDir dir_;

  QString path(const QString& name) const { return dir_.filePath(name); }

  // Loads through the path field and the "Open" button, and waits until the job's result or
  // failure has been handled (the chip turns back to "Ready" only then).
  static void open(TavelinMainWindow& w, const QString& text) {
    w.read_page->read_path->setText(text);
    // Going through the button, rather than _load_path, also covers the page's handling of what
    // was typed into the field.
    w.read_page->findChild<QPushButton*>("Primary")->click();
    QTRY_COMPARE(w.status_chip->text(), QString("Ready"));
  }

 private slots:
  void initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    set_application_folder(dir_.path());
    // run.csv: a comment, a header and three typed columns; its HDF5 and Parquet conversions.
    write_file(path("run.csv"), "# recorded on bench 2\ntime,volts,label\n0.0,1.5,a\n0.5,-2,b\n1.0,3.25,c\n");
    // Both conversions write into conv/. The tests later open conv/run.h5 and conv/run.parquet.
    th::convert_csv_file_to_hdf5(path("run.csv").toStdString(), path("conv").toStdString(),
                                 {.verbose = false, .register_ = false});
    th::convert_csv_file_to_parquet(path("run.csv").toStdString(), path("conv").toStdString(),
                                    {.verbose = false, .register_ = false});
    // wide.CSV: 30 columns, 1000 rows, upper-case extension; plain.csv: no header row.
    QByteArray wide;
    // Header c0…c29. Row r, column c holds r·100 + c, so row 11, column 11 holds 1111.
    for (int c = 0; c < 30; ++c) wide += (c ? "," : "") + QByteArray("c") + QByteArray::number(c);
    wide += "\n";
    for (int r = 0; r < 1000; ++r) {
      for (int c = 0; c < 30; ++c) wide += (c ? "," : "") + QByteArray::number(r * 100 + c);
      wide += "\n";
    }
    write_file(path("wide.CSV"), wide);
    // The first row is numeric, so the reader takes it as data: the summary says "Has header:
    // False" and the table shows all 3 rows.
    write_file(path("plain.csv"), "1,2\n3,4\n5,6\n");
    // shapes.mat: vectors of 5 and 3 values, an empty array, 25 values, a parameter and a text.
    th::StructMap vars{
        {"a", vec<double>({1, 2, 3, 4, 5})},
        {"b", vec<std::int16_t>({7, 8, 9})},
        {"empty", th::Value(th::Array(th::DType::Float64, th::Shape{0}))},
        {"ramp", vec<double>(std::vector<double>(25, 0.5))},
        {"fs", th::Value(th::Array::scalar<double>(1000.0))},
        {"note", th::Value(std::string("hello"))},
    };
    // The expected variable names list these six in this order, so the map's insertion order has
    // to survive the round trip.
    th::write_mat_file(path("shapes.mat").toStdString(), vars);
    // signal.sig exists and is non-empty, so only its extension can get it refused.
    write_file(path("signal.sig"), QByteArray(8, '\0'));
    write_file(path("README"), "text");
    write_file(path("notes.txt"), "text");
    // broken.h5 passes the extension check and fails only when decoded, which makes it the
    // failed-load case.
    write_file(path("broken.h5"), "this is not an HDF5 file");
    // A folder named like a CSV must be reported as "File not found", not opened.
    QDir().mkpath(path("folder.csv"));
  }
  void init() {
    rec_ = Recorder{};
    rec_.install();
    apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
  }
  void cleanup() { reset_ui_hooks(); }

  // ---- Drop zone ----------------------------------------------------------------------------

  void drop_zone_follows_the_drag_and_reports_only_the_first_local_file() {
    DropZone zone("Drop a data file here", "hint");
    QCOMPARE(zone.objectName(), QString("DropZone"));
    QVERIFY(zone.acceptDrops());
    QCOMPARE(zone.minimumHeight(), 140);
    QCOMPARE(zone.property("active").toBool(), false);
    QCOMPARE(zone.title->text(), QString("Drop a data file here"));
    QVERIFY(zone.title->styleSheet().contains("color: #E8EEF2"));
    QVERIFY(zone.hint->styleSheet().contains("color: #8A9AAB") && zone.hint->wordWrap());
    QVERIFY(zone.path_label->styleSheet().contains("color: #3DB8A8") && zone.path_label->text().isEmpty());
    // The spy counts every pathDropped emission, so refused drops can be shown to emit nothing.
    QSignalSpy dropped(&zone, &DropZone::pathDropped);

    // Enter with file locations: active; leave: inactive.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/data/a.csv")});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&zone, &enter);
    QVERIFY(enter.isAccepted());
    QCOMPARE(zone.property("active").toBool(), true);
    QDragLeaveEvent leave;
    QApplication::sendEvent(&zone, &leave);
    QCOMPARE(zone.property("active").toBool(), false);

    // Text without locations is refused.
    QMimeData text;
    text.setText("hello");
    QDragEnterEvent enter_text(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&zone, &enter_text);
    QVERIFY(!enter_text.isAccepted());
    QCOMPARE(zone.property("active").toBool(), false);

    // Three files: only the first; a web location: nothing. The zone never shows the path itself.
    QVERIFY(drop_urls(&zone, {QUrl::fromLocalFile("/data/one.csv"), QUrl::fromLocalFile("/data/two.csv"),
                              QUrl::fromLocalFile("/data/three.csv")}));
    // A web location is accepted as a drop but emits nothing.
    QVERIFY(drop_urls(&zone, {QUrl("https://example.org/x.csv")}));
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped[0][0].toString(), QString("/data/one.csv"));
    // After a drop, the zone is no longer in its active drag state.
    QCOMPARE(zone.property("active").toBool(), false);
    QVERIFY(zone.path_label->text().isEmpty());
    zone.set_path("/data/one.csv");
    QCOMPARE(zone.path_label->text(), QString("/data/one.csv"));
  }

  // ---- Layout and checks --------------------------------------------------------------------

  void page_starts_empty() {
    TavelinMainWindow w;
    ReadPage* p = w.read_page;
    // The read page is page 0 of the stack.
    QCOMPARE(w.stack->widget(0), p);
    QCOMPARE(p->read_drop->title->text(), QString("Drop a data file here"));
    QCOMPARE(p->read_drop->hint->text(), QString("CSV  ·  MATLAB .mat  ·  HDF5 .h5  ·  Apache Parquet"));
    QCOMPARE(p->read_path->placeholderText(), QString("File path…"));
    QCOMPARE(p->read_format_chip->text(), QString("—"));
    QCOMPARE(p->read_format_chip->objectName(), QString("Chip"));
    QCOMPARE(p->preview_table->rowCount(), 0);
    QCOMPARE(p->preview_table->columnCount(), 0);
    QVERIFY(!p->preview_table->alternatingRowColors());
    QVERIFY(p->preview_table->horizontalHeader()->stretchLastSection());
    QCOMPARE(p->preview_table->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(!p->plot->has_plot());
    QCOMPARE(w.insp_summary->text(), QString("No file loaded"));
  }

  void refuses_bad_paths_with_their_messages_data() {
    // "{dir}" is replaced with the fixture folder in both input and message at run time. An empty
    // message means a silent refusal with no box.
    QTest::addColumn<QString>("input");  // {dir} stands for the fixture folder
    QTest::addColumn<QString>("message");
    // Every unsupported-extension message ends with this same tail.
    const QString tail =
        "\n\nApologies.\nThis option was designed for file inspection,\nsupporting  Parquet, "
        "HDF5, CSV and Matlab\nformat.";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks and quotes") << "  \"\"  "
                                       << "";
    QTest::newRow("missing") << "{dir}/nothing.csv"
                             << "File not found:\n{dir}/nothing.csv";
    QTest::newRow("folder") << "{dir}/folder.csv"
                            << "File not found:\n{dir}/folder.csv";
    QTest::newRow("raw signal") << "{dir}/signal.sig"
                                << "Unsupported extension: .sig" + tail;
    // A file without an extension gives an empty extension right after the colon.
    QTest::newRow("no extension") << "{dir}/README"
                                  << "Unsupported extension: " + tail;
    // The surrounding blanks and quotes are stripped before the extension is read.
    QTest::newRow("text") << " \"{dir}/notes.txt\" "
                          << "Unsupported extension: .txt" + tail;
  }
  void refuses_bad_paths_with_their_messages() {
    QFETCH(QString, input);
    QFETCH(QString, message);
    TavelinMainWindow w;
    // Calls _load_path directly, skipping the button; replace() edits the fetched copy in place.
    w.read_page->_load_path(input.replace("{dir}", dir_.path()));
    if (message.isEmpty()) {
      QVERIFY(rec_.boxes.isEmpty());
    } else {
      QCOMPARE(rec_.texts(), QStringList({"warning|Tavelin Halvern|" + message.replace("{dir}", dir_.path())}));
    }
    // A refused path starts no job and changes neither the format chip nor the drop zone's path.
    QVERIFY(!w.job_running());
    QCOMPARE(w.read_page->read_format_chip->text(), QString("—"));
    QVERIFY(w.read_page->read_drop->path_label->text().isEmpty());
  }

  // ---- Loading each format ------------------------------------------------------------------

  void opens_each_readable_format_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("summary");  // after the name line and the format line
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("first_row");
    // rows is the sample count of the longest variable; the table shows at most 12 of them.
    QTest::addColumn<int>("rows");
    QTest::newRow("csv") << "run.csv"
                         << QStringList({"Samples: 3", "Variables: 3", "Has header: True", "Header: time, volts, label",
                                         "Comment: recorded on bench 2"})
                         << QStringList({"time", "volts", "label"}) << QStringList({"0.0", "1.5", "a"}) << 3;
    QTest::newRow("hdf5") << "conv/run.h5" << QStringList({"Samples: 3", "Variables: 3"})
                          << QStringList({"time", "volts", "label"}) << QStringList({"0.0", "1.5", "a"}) << 3;
    QTest::newRow("parquet") << "conv/run.parquet" << QStringList({"Samples: 3", "Variables: 3"})
                             << QStringList({"time", "volts", "label"}) << QStringList({"0.0", "1.5", "a"}) << 3;
    // The MAT row's first table row shows "<empty>" for the empty array. rows is 25 because "ramp"
    // is the longest vector.
    QTest::newRow("mat") << "shapes.mat"
                         << QStringList({"Variables: 6", "MAT format: classic", "Parameters: fs=1000.0"})
                         << QStringList({"a", "b", "empty", "ramp", "fs", "note"})
                         << QStringList({"1.0", "7", "<empty>", "0.5", "1000.0", "hello"}) << 25;
  }
  void opens_each_readable_format() {
    QFETCH(QString, file);
    QFETCH(QStringList, summary);
    QFETCH(QStringList, names);
    QFETCH(QStringList, first_row);
    QFETCH(int, rows);
    TavelinMainWindow w;
    const QString full = path(file);
    // Pasted with blanks and quotes around it. The field must then hold the cleaned full path,
    // checked below.
    open(w, "  \"" + full + "\"  ");  // pasted with blanks and quotes
    QVERIFY2(rec_.boxes.isEmpty(), qPrintable(rec_.texts().join('\n')));
    const QString name = QFileInfo(full).fileName();
    QCOMPARE(w.job_label->text(), "Loaded " + name);
    QCOMPARE(w.read_page->read_path->text(), full);
    QCOMPARE(w.read_page->read_drop->path_label->text(), full);
    QCOMPARE(w.read_page->read_format_chip->text(), format_label(full));
    // _loaded_path and _loaded_kind are set only once the load has succeeded.
    QCOMPARE(w.read_page->_loaded_path, std::optional<QString>(full));
    QCOMPARE(w.read_page->_loaded_kind, format_group(full));
    QCOMPARE(w.read_page->_variable_names, names);

    // The summary's lines are the file name, then "format  ·  path", then the per-format lines
    // from the data row.
    QCOMPARE(summary_lines(w), QStringList({name, format_label(full) + "  ·  " + full}) + summary);
    QCOMPARE(list_items(w.var_list), names);
    QCOMPARE(w.var_list->currentRow(), 0);

    const QTableWidget* t = w.read_page->preview_table;
    QCOMPARE(headers(t), names);
    // The table is capped at 12 rows.
    QCOMPARE(t->rowCount(), std::min(rows, 12));
    QStringList row0;
    for (int c = 0; c < t->columnCount(); ++c) row0 << cell(t, 0, c);
    QCOMPARE(row0, first_row);

    // The first variable is previewed and plotted.
    QVERIFY(w.var_preview->toPlainText().startsWith(names[0] + "\nshape = "));
    QCOMPARE(w.read_page->plot->line_count(), 1);
  }

  void wide_and_headerless_csv_files() {
    TavelinMainWindow w;
    open(w, path("wide.CSV"));  // upper-case extension
    QVERIFY(rec_.boxes.isEmpty());
    const QStringList lines = summary_lines(w);
    QVERIFY(lines.contains("Samples: 1000") && lines.contains("Variables: 30"));
    // The Header line lists only the first 8 of the 30 names.
    QVERIFY(lines.contains("Header: c0, c1, c2, c3, c4, c5, c6, c7"));  // the first 8 names
    QCOMPARE(w.var_list->count(), 30);
    const QTableWidget* t = w.read_page->preview_table;
    // The table is capped at 12 columns as well as 12 rows, so the last header is c11.
    QCOMPARE(t->columnCount(), 12);
    QCOMPARE(t->rowCount(), 12);
    QCOMPARE(headers(t).last(), QString("c11"));
    QCOMPARE(cell(t, 11, 11), QString("1111"));
    // The preview lists 20 values. The 1000-sample c0 ends with a tally of 1000 − 20 = 980, and
    // its values step by 100 because each row adds 100.
    QCOMPARE(w.var_preview->toPlainText().split('\n').mid(0, 6),
             QStringList({"c0", "shape = (1000,)   dtype = int64", "", "values:", "  [0] = 0", "  [1] = 100"}));
    QCOMPARE(w.var_preview->toPlainText().split('\n').last(), QString("  … (980 more)"));

    open(w, path("plain.csv"));
    const QStringList plain = summary_lines(w);
    QVERIFY(plain.contains("Has header: False"));
    // Without a header, the Header line is left out entirely rather than printed empty.
    QVERIFY(std::none_of(plain.begin(), plain.end(), [](const QString& l) { return l.startsWith("Header: "); }));
    QCOMPARE(w.read_page->preview_table->rowCount(), 3);
  }

  // Each MAT variable becomes a table column. Shorter variables are padded with "<empty>" cells
  // down to the 12 shown rows.
  void mat_values_in_table_and_preview() {
    TavelinMainWindow w;
    open(w, path("shapes.mat"));
    const QTableWidget* t = w.read_page->preview_table;
    // The longest shown vector has 25 values: 12 rows; "b" ends after 3, "empty" has none.
    QCOMPARE(t->rowCount(), 12);
    QCOMPARE(cell(t, 4, 0), QString("5.0"));
    QCOMPARE(cell(t, 5, 0), QString("<empty>"));
    QCOMPARE(cell(t, 2, 1), QString("9"));
    QCOMPARE(cell(t, 3, 1), QString("<empty>"));
    QCOMPARE(cell(t, 0, 2), QString("<empty>"));

    // 25 values: [0] to [19], then the rest counted.
    w.var_list->setCurrentRow(3);
    QStringList ramp = w.var_preview->toPlainText().split('\n');
    // 4 heading lines (name, shape, blank, "values:"), 20 values and 1 tally; 25 − 20 = 5 remain
    // in the tally.
    QCOMPARE(ramp.size(), 4 + 20 + 1);
    QCOMPARE(ramp[4], QString("  [0] = 0.5"));
    QCOMPARE(ramp[23], QString("  [19] = 0.5"));
    QCOMPARE(ramp.last(), QString("  … (5 more)"));

    // An empty array: shape, type and "values:" with nothing after it; nothing plotted.
    w.var_list->setCurrentRow(2);
    const QStringList empty = w.var_preview->toPlainText().split('\n');
    // An empty array prints only the 4 heading lines.
    QCOMPARE(empty.size(), 4);
    QCOMPARE(empty[0], QString("empty"));
    QVERIFY(empty[1].endsWith("   dtype = float64"));
    QCOMPARE(empty[3], QString("values:"));
    QVERIFY(!w.read_page->plot->has_plot());

    // A text: one value; the file's fs puts time on the plot's axis of "a".
    w.var_list->setCurrentRow(5);
    // A text is previewed as one element at index 0.
    QVERIFY(w.var_preview->toPlainText().endsWith("values:\n  [0] = hello"));
    w.var_list->setCurrentRow(0);
    QCOMPARE(w.read_page->plot->line_count(), 1);
    // _loaded_data keeps the file's fs parameter (1000.0), which gives the plot of "a" its time
    // axis.
    QVERIFY(w.read_page->_loaded_data->fs == 1000.0);
  }

  void the_drop_zone_and_browse_load_files() {
    TavelinMainWindow w;
    // Only the first dropped file (run.csv) is loaded. QTRY_COMPARE waits because the load runs as
    // a job.
    QVERIFY(
        drop_urls(w.read_page->read_drop, {QUrl::fromLocalFile(path("run.csv")), QUrl::fromLocalFile(path("wide.CSV")),
                                           QUrl::fromLocalFile(path("plain.csv"))}));
    QTRY_COMPARE(w.job_label->text(), QString("Loaded run.csv"));
    QCOMPARE(w.var_list->count(), 3);

    rec_.open_answer = path("plain.csv");
    w.read_page->_browse_read_file();
    // Recorder logs an open-file dialog as "title|filter".
    QCOMPARE(
        rec_.dialogs,
        QStringList({"Open data file|Data files (*.sig, *.csv *.mat *.h5 *.hdf5 *.parquet *.pq);;All files (*.*)"}));
    QCOMPARE(w.read_page->read_path->text(), path("plain.csv"));
    QTRY_COMPARE(w.job_label->text(), QString("Loaded plain.csv"));

    rec_.open_answer.clear();  // cancelled: nothing changes
    w.read_page->_browse_read_file();
    QCOMPARE(w.read_page->read_path->text(), path("plain.csv"));
    QVERIFY(!w.job_running());
  }

  void a_failed_load_keeps_the_previous_file() {
    TavelinMainWindow w;
    open(w, path("run.csv"));
    const QString summary = w.insp_summary->text();
    open(w, path("broken.h5"));
    // The broken HDF5 file produces one critical error box.
    QCOMPARE(rec_.boxes.size(), 1);
    QCOMPARE(rec_.boxes[0].kind, QString("critical"));
    QCOMPARE(rec_.boxes[0].title, QString("Tavelin Halvern — Error"));
    QCOMPARE(w.job_label->text(), QString("Error"));
    // The path field and chip moved on; the inspector, table and loaded file did not.
    QCOMPARE(w.read_page->read_format_chip->text(), QString("HDF5"));
    QCOMPARE(w.insp_summary->text(), summary);
    QCOMPARE(w.read_page->_loaded_path, std::optional<QString>(path("run.csv")));
    QCOMPARE(w.read_page->preview_table->columnCount(), 3);
    QCOMPARE(w.var_list->count(), 3);
    // Still usable.
    open(w, path("plain.csv"));
    QCOMPARE(w.job_label->text(), QString("Loaded plain.csv"));
  }

  // A file that decodes to more than the memory available is read only when the user says so.
  void a_read_larger_than_memory_asks_first() {
    // Pretends only 10 bytes are available, so even run.csv needs more. rec_.answer starts out
    // false, so the first question is declined.
    qputenv("TAVELIN_MEMORY", "10");  // bytes
    TavelinMainWindow w;
    open(w, path("run.csv"));
    QCOMPARE(rec_.questions, 1);
    QVERIFY2(rec_.boxes[0].text.startsWith("Reading run.csv needs about ") &&
                 rec_.boxes[0].text.contains("more than the 10 bytes available"),
             qPrintable(rec_.boxes[0].text));
    // A declined question loads nothing.
    QVERIFY(!w.read_page->_loaded_path);
    QCOMPARE(w.var_list->count(), 0);
    rec_.answer = true;
    open(w, path("run.csv"));
    QCOMPARE(rec_.questions, 2);
    QCOMPARE(w.read_page->_loaded_path, std::optional<QString>(path("run.csv")));
    // With the limit removed, plain.csv loads without any question; the count stays at 2.
    qunsetenv("TAVELIN_MEMORY");
    open(w, path("plain.csv"));
    QCOMPARE(rec_.questions, 2);
    QCOMPARE(w.read_page->_loaded_path, std::optional<QString>(path("plain.csv")));
  }

  // Files read through libhdf5 are read once by a separate process first: when that process
  // crashes (as libhdf5 does on some damaged files), the page reports it and goes on; when it
  // reads the file, the page loads it. The real check is the application's own executable.
  void files_read_through_libhdf5_are_checked_in_a_separate_process() {
    // TAVELIN_TEST_DATA is expected to be defined at build time as the folder of fixture files.
    const QString table = QStringLiteral(TAVELIN_TEST_DATA "/hdf5/h5py_table.h5");
    // The script ends itself with SIGSEGV, imitating a checker process that crashes. It is made
    // owner read and execute so it can run.
    write_file(path("crashing_check"), "#!/bin/sh\nkill -SEGV $$\n");
    QFile::setPermissions(path("crashing_check"), QFile::ReadOwner | QFile::ExeOwner);
    set_file_check_program(path("crashing_check"));
    TavelinMainWindow w;
    open(w, table);
    QCOMPARE(rec_.boxes.size(), 1);
    QCOMPARE(rec_.boxes[0].kind, QString("critical"));
    QVERIFY2(rec_.boxes[0].text.contains("h5py_table.h5 crashed the HDF5 library"), qPrintable(rec_.boxes[0].text));
    QVERIFY(!w.read_page->_loaded_path);
    // A CSV load needs no check, so the crashing checker is never started for it.
    open(w, path("run.csv"));  // other formats need no check
    QCOMPARE(w.read_page->_loaded_path, std::optional<QString>(path("run.csv")));
    // TAVELIN_GUI_EXE is the application's executable, used as the real checker for the second
    // attempt.
    set_file_check_program(TAVELIN_GUI_EXE);
    open(w, table);
    set_file_check_program({});
    // Still one box only: the second load of the HDF5 table succeeded.
    QCOMPARE(rec_.boxes.size(), 1);
    QCOMPARE(w.read_page->_loaded_path, std::optional<QString>(table));
    // check_file_main is called in-process on a damaged HDF5 file and must return 1.
    QCOMPARE(check_file_main(TAVELIN_TEST_DATA "/hdf5/damaged_global_heap.h5", "hdf5"), 1);
  }

  void a_load_while_a_job_runs_is_refused() {
    TavelinMainWindow w;
    open(w, path("run.csv"));
    QSemaphore go;
    bool first_done = false;
    // The blocking task occupies the job slot; first_done records that the task's own result
    // handler runs after release().
    w._start_worker(
        [&go](const ProgressFn&) {
          go.acquire();
          return QVariant();
        },
        [&](const QVariant&) { first_done = true; });
    // The refused load still updates the path field and the drop label, but it leaves the loaded
    // file and the variable list as they were.
    w.read_page->_load_path(path("plain.csv"));
    QCOMPARE(rec_.texts(), QStringList({"information|Tavelin Halvern|A job is already running."}));
    QCOMPARE(w.read_page->read_path->text(), path("plain.csv"));
    QCOMPARE(w.read_page->read_drop->path_label->text(), path("plain.csv"));
    QCOMPARE(w.read_page->_loaded_path, std::optional<QString>(path("run.csv")));
    QCOMPARE(w.var_list->count(), 3);
    go.release();
    QTRY_VERIFY(first_done);
    // After the first job ends, no queued load of plain.csv takes its place.
    QCOMPARE(w.read_page->_loaded_path, std::optional<QString>(path("run.csv")));
  }

  void text_forms_of_elements_data() {
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("want");
    // Each value's text form is computed while the data rows are built, and the test only
    // compares. The spellings match Python's: True, None, nan, -inf, (1+2j).
    QTest::newRow("whole float") << element_text(th::Value(1.0)) << "1.0";
    QTest::newRow("float") << element_text(th::Value(0.1)) << "0.1";
    QTest::newRow("tiny") << element_text(th::Value(1e-05)) << "1e-05";
    QTest::newRow("nan") << element_text(th::Value(std::nan(""))) << "nan";
    QTest::newRow("-inf") << element_text(th::Value(-INFINITY)) << "-inf";
    QTest::newRow("float32") << element_text(th::Value(th::Scalar::of(0.1f))) << "0.1";
    QTest::newRow("int") << element_text(th::Value(std::int64_t(-42))) << "-42";
    QTest::newRow("bool") << element_text(th::Value(true)) << "True";
    QTest::newRow("time") << element_text(th::Value(th::Scalar::datetime(1706702400000000000)))
                          << "2024-01-31T12:00:00.000000000";
    QTest::newRow("NaT") << element_text(th::Value(th::Scalar::datetime(th::kNaT))) << "NaT";
    QTest::newRow("text") << element_text(th::Value("it's")) << "it's";
    QTest::newRow("none") << element_text(th::Value()) << "None";
    QTest::newRow("complex") << element_text(th::Value(th::Scalar::of(std::complex<double>(1, 2)))) << "(1+2j)";
    // Element [1] of the split is the shape line. "héllo" has 5 characters, so the type reads <U5
    // even though its UTF-8 form takes 6 bytes.
    QTest::newRow("text shape") << variable_preview_text("s", th::Value(std::string("héllo"))).split('\n')[1]
                                << "shape = ()   dtype = <U5";
    QTest::newRow("matrix shape")
        << variable_preview_text("m", th::Value(th::Array(th::DType::Int16, th::Shape{3, 4}))).split('\n')[1]
        << "shape = (3, 4)   dtype = int16";
  }
  void text_forms_of_elements() {
    QFETCH(QString, got);
    QFETCH(QString, want);
    QCOMPARE(got, want);
  }
};

QTEST_MAIN(ReadPageTest)
#include "test_read_page.moc"
