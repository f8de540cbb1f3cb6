// The Read page (page 0): opens one data file for inspection and fills the inspector.
#include "read_page.hpp"

#include "signal_plot.hpp"
#include "theme.hpp"
#include "ui_hooks.hpp"

#include <Tavelin_Halvern/errors.hpp>
#include <Tavelin_Halvern/hdf5.hpp>
#include <Tavelin_Halvern/parquet.hpp>
#include <Tavelin_Halvern/printed.hpp>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace Tavelin_Halvern::gui {

namespace {

const QString kTitle = QStringLiteral("Tavelin Halvern");

// Takes the std::string's bytes as UTF-8.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Inline style of a drop zone's label: its own colour, no background or border of its own.
QString zone_label_style(const char* role, const QString& extra = {}) {
  // The role is looked up in COLORS by name. extra is appended as it is, so it carries its own
  // leading space and ending semicolon, e.g. " font-size: 12px;".
  return QStringLiteral("color: %1; background: transparent; border: none;%2").arg(COLORS.value(role), extra);
}

std::optional<double> positive(double v) {
  // NaN, the infinities, zero and negative values all mean no frequency: fs = 0 gives nullopt, so
  // the plot gets no rate.
  if (std::isfinite(v) && v > 0) return v;
  return std::nullopt;
}

// A table record's sampling frequency: a variable "fs" (files converted from raw signals keep
// it as a constant column or a dataset), else a root attribute "fs".
std::optional<double> table_fs(const ParquetDataFile& rec) {
  // The variable wins over the attribute. Only a real numeric array qualifies, and only its first
  // element is read. A text or complex "fs" falls through to the attribute, but a qualifying
  // variable holding 0 gives no frequency and the attribute is not tried.
  if (const Array* a = rec.variables.find("fs");
      a && a->size() > 0 && is_numeric(a->dtype()) && !is_complex(a->dtype()))
    return positive(a->as_double(0));
  // The root attribute is used only when it holds a single scalar.
  if (const Value* v = rec.meta.find("fs"); v && v->is_scalar()) return positive(v->scalar().to_double());
  return std::nullopt;
}

QStringList to_qstrings(const std::vector<std::string>& items) {
  QStringList out;
  out.reserve(qsizetype(items.size()));
  for (const auto& s : items) out << qs(s);
  return out;
}

// Characters (code points) of a UTF-8 text, as the width of a fixed-width text type.
std::size_t code_points(const std::string& s) { return std::size_t(qs(s).toUcs4().size()); }

}  // namespace

// ---- DropZone -------------------------------------------------------------------------------

DropZone::DropZone(const QString& title_text, const QString& hint_text, QWidget* parent) : QFrame(parent) {
  // The style sheet selects on the object name and the "active" property; the property starts
  // false so the idle look applies.
  setObjectName("DropZone");
  setAcceptDrops(true);
  setMinimumHeight(140);
  setProperty("active", false);
  auto* lay = new QVBoxLayout(this);
  lay->setAlignment(Qt::AlignCenter);
  title = new QLabel(title_text, this);
  title->setStyleSheet(zone_label_style("text", QStringLiteral(" font-size: 16px; font-weight: 600;")));
  hint = new QLabel(hint_text, this);
  hint->setStyleSheet(zone_label_style("muted"));
  hint->setWordWrap(true);
  path_label = new QLabel(QString(), this);
  path_label->setStyleSheet(zone_label_style("teal", QStringLiteral(" font-size: 12px;")));
  path_label->setWordWrap(true);
  // All three labels are centred and stacked in the order title, hint, path.
  for (QLabel* l : {title, hint, path_label}) {
    l->setAlignment(Qt::AlignCenter);
    lay->addWidget(l);
  }
}

void DropZone::set_path(const QString& path) { path_label->setText(path); }

void DropZone::_set_active(bool active) {
  setProperty("active", active);
  // A dynamic-property selector is only re-read when the widget is polished again.
  style()->unpolish(this);
  style()->polish(this);
  update();
}

void DropZone::dragEnterEvent(QDragEnterEvent* event) {
  // Only drags that carry URLs are accepted and highlighted; an ignored drag, such as plain text,
  // gets no drop here.
  if (event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
    _set_active(true);
  } else {
    event->ignore();
  }
}

void DropZone::dragLeaveEvent(QDragLeaveEvent* event) {
  _set_active(false);
  QFrame::dragLeaveEvent(event);
}

void DropZone::dropEvent(QDropEvent* event) {
  _set_active(false);
  // The highlight is cleared first, so it goes off even when the drop is rejected below.
  if (!event->mimeData()->hasUrls()) return;
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty()) return;
  // When several items are dropped, only the first URL is used.
  const QString path = urls.first().toLocalFile();  // empty for a location that is not local
  if (path.isEmpty()) return;
  // Emitted before the drop is accepted; because the page connects to this signal with a queued
  // connection, loading starts only after this handler has returned.
  emit pathDropped(path);
  event->acceptProposedAction();
}

// ---- The loaded file ------------------------------------------------------------------------

Value LoadedFile::get(const QString& name) const {
  // The name is converted to UTF-8 once and then used for whichever record type is held.
  const std::string key = name.toStdString();
  return std::visit(
      [&](const auto& rec) -> Value {
        // MatFile::get already returns a Value, while the table records' get results are wrapped
        // into one here.
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, MatFile>)
          return rec.get(key);
        else
          return Value(rec.get(key));
      },
      record);
}

// Called by the Read page's job on the worker thread and by check_file_main in the check process,
// so it builds the record without touching any widget.
LoadedFilePtr read_loaded_file(const QString& path, const QString& group) {
  auto out = std::make_shared<LoadedFile>();
  out->group = group;
  const std::filesystem::path p = to_fs_path(path);
  FileSummary& m = out->meta;
  // The group picks both the reader and the summary fields that get set. csv sets samples,
  // variables, the header flag, the header and the comments; mat sets the format, variables,
  // parameters and possibly fs; hdf5 and parquet set samples, variables and possibly fs.
  if (group == "csv") {
    CsvDataFile rec = read_csv_file(p, {.register_ = false});
    out->names = to_qstrings(rec.variable_names);
    m.samples = rec.n_samples();
    m.variables = rec.n_variables();
    m.has_header = rec.has_header;
    if (rec.header) m.header = to_qstrings(*rec.header);
    m.comments = to_qstrings(rec.comments);
    out->record = std::move(rec);
  } else if (group == "mat") {
    MatFile rec = read_mat_file(p, {.register_ = false});
    out->names = to_qstrings(rec.variable_names());
    m.format = qs(rec.format);
    m.variables = rec.n_variables();
    std::vector<std::pair<QString, QString>> params;
    const OrderedMap<Scalar> scalars = rec.scalar_parameters();
    for (const auto& [name, value] : scalars) params.emplace_back(qs(name), qs(format_scalar(value)));
    m.parameters = std::move(params);
    // fs comes only from a scalar parameter named "fs" that is not complex and whose value is
    // finite and positive.
    if (const Scalar* fs = scalars.find("fs"); fs && !is_complex(fs->dtype)) out->fs = positive(fs->to_double());
    out->record = std::move(rec);
  } else if (group == "hdf5" || group == "parquet") {
    // HDF5 and Parquet both load into a ParquetDataFile, so the code below and the page treat them
    // alike.
    ParquetDataFile rec =
        group == "hdf5" ? read_hdf5_file(p, {.register_ = false}) : read_parquet_file(p, {.register_ = false});
    out->names = to_qstrings(rec.variable_names);
    m.samples = rec.n_samples();
    m.variables = rec.n_variables();
    out->fs = table_fs(rec);
    out->record = std::move(rec);
  } else {
    // Any other group fails the job with this error, including the empty group that _load_path
    // passes when format_group finds none.
    throw InvalidValueError("The Read page does not read " + quoted_form(group.toStdString()) + " files.");
  }
  // Returned as a shared pointer, so the QVariant that carries it to the interface thread and the
  // page share one record.
  return out;
}

// ---- Text forms -----------------------------------------------------------------------------

PreviewArray::PreviewArray(Value v) : value(std::move(v)) {
  // Describes any value as an array would be described. The text "abc" gives dtype "<U3" and size
  // 1; 4 bytes give "|S4"; a sequence of 5 gives shape {5}, dtype "object" and size 5.
  std::visit(
      [this](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Array>) {
          shape = x.shape();
          dtype = x.dtype_name();
          size = x.size();
        } else if constexpr (std::is_same_v<X, Sequence>) {
          shape = {x.size()};
          dtype = "object";
          size = x.size();
        } else if constexpr (std::is_same_v<X, Scalar>) {
          dtype = dtype_name(x.dtype);
          size = 1;
        } else if constexpr (std::is_same_v<X, std::string>) {
          dtype = "<U" + std::to_string(code_points(x));
          size = 1;
        } else if constexpr (std::is_same_v<X, ByteString>) {
          dtype = "|S" + std::to_string(x.data.size());
          size = 1;
        } else {  // absent, struct map, other: one general value
          dtype = "object";
          size = 1;
        }
      },
      value.variant());
}

// Arrays and sequences are indexed by i; any other value counts as one element, and i is ignored.
QString PreviewArray::element_text(std::size_t i) const {
  if (value.is_array()) return gui::element_text(value.array().element(i));
  if (value.is_sequence()) return gui::element_text(value.sequence().at(i));
  return gui::element_text(value);
}

// An absent value prints as "None", and bytes get a "b" before their quoted form; any other kind
// falls back to value_form.
QString element_text(const Value& e) {
  if (e.is_scalar()) return qs(format_scalar(e.scalar()));
  if (e.is_text()) return qs(e.text());
  if (e.is_bytes()) return "b" + qs(quoted_form(e.bytes().data));
  if (e.is_absent()) return QStringLiteral("None");
  return qs(value_form(e));
}

QString variable_preview_text(const QString& name, const Value& value) {
  // At most 20 values are listed and the rest are summed up in one line: 25 values give 20 value
  // lines and "… (5 more)".
  constexpr std::size_t kShown = 20;
  try {
    const PreviewArray a(value);
    QStringList lines = {name, QStringLiteral("shape = %1   dtype = %2").arg(qs(shape_form(a.shape)), qs(a.dtype)),
                         QString(), QStringLiteral("values:")};
    for (std::size_t i = 0; i < std::min(kShown, a.size); ++i)
      lines << QStringLiteral("  [%1] = %2").arg(i).arg(a.element_text(i));
    if (a.size > kShown) lines << QStringLiteral("  … (%1 more)").arg(a.size - kShown);
    return lines.join('\n');
  } catch (const std::exception& e) {
    return name + "\n" + QString::fromUtf8(e.what());
  }
}

// ---- The page -------------------------------------------------------------------------------

ReadPage::ReadPage(JobRunner runner, Inspector inspector, QWidget* parent)
    : QWidget(parent), runner_(std::move(runner)), inspector_(inspector) {
  QVBoxLayout* lay = add_page_card(this);
  auto* title = new QLabel(QStringLiteral("READ"), this);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);

  read_drop = new DropZone(QStringLiteral("Drop a data file here"),
                           QStringLiteral("CSV  ·  MATLAB .mat  ·  HDF5 .h5  ·  Apache Parquet"), this);
  // Queued: the drop ends before a message box or dialog opens (a drag source waits for it).
  connect(read_drop, &DropZone::pathDropped, this, &ReadPage::_load_path, Qt::QueuedConnection);
  lay->addWidget(read_drop);

  auto* path_row = new QHBoxLayout();
  read_path = new QLineEdit(this);
  read_path->setPlaceholderText(QStringLiteral("File path…"));
  path_row->addWidget(read_path, 1);
  auto* browse = new QPushButton(QStringLiteral("Browse…"), this);
  connect(browse, &QPushButton::clicked, this, &ReadPage::_browse_read_file);
  path_row->addWidget(browse);
  auto* open = new QPushButton(QStringLiteral("Open"), this);
  open->setObjectName("Primary");
  // Typed text goes through the same unquoting and checks in _load_path as a drop or a browse.
  connect(open, &QPushButton::clicked, this, [this] { _load_path(read_path->text()); });
  path_row->addWidget(open);
  lay->addLayout(path_row);

  auto* format_row = new QHBoxLayout();
  format_row->addWidget(new QLabel(QStringLiteral("Detected format"), this));
  read_format_chip = new QLabel(QStringLiteral("—"), this);
  read_format_chip->setObjectName("Chip");
  format_row->addWidget(read_format_chip);
  format_row->addStretch(1);
  lay->addLayout(format_row);

  // The table and, under it, the plot of the selected variable share the remaining height.
  preview_split = new QSplitter(Qt::Vertical, this);
  preview_split->setChildrenCollapsible(false);
  preview_table = new QTableWidget(0, 0, preview_split);
  preview_table->setAlternatingRowColors(false);
  preview_table->horizontalHeader()->setStretchLastSection(true);
  preview_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  preview_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  plot = new SignalPlot(preview_split);
  preview_split->addWidget(preview_table);
  preview_split->addWidget(plot);
  preview_split->setStretchFactor(0, 2);
  preview_split->setStretchFactor(1, 3);
  preview_split->setSizes({200, 300});  // the plot gets the larger share at first
  lay->addWidget(preview_split, 1);

  // Selecting a variable in the inspector list previews it on this page; _populate_inspector fills
  // that list.
  connect(inspector_.var_list, &QListWidget::currentTextChanged, this, &ReadPage::_on_variable_selected);
}

namespace {
// Set through set_file_check_program; while it is empty, check_in_separate_process does nothing.
QString g_check_program;  // set by the application at start-up; empty: no check

// libhdf5 can crash on some damaged files in structures it decodes before anything can be
// checked (an attribute message copied past its block, a variable-length descriptor naming a
// heap object that does not exist). A crash there would end the application with the user's
// work, so such files are first read once by a separate process of this program.
constexpr qint64 kCheckedUpTo = qint64{512} << 20;  // larger files: the second read costs too much

bool read_through_libhdf5(const QString& path, const QString& group) {
  // HDF5 files always qualify. MAT files qualify only when their header text starts with the
  // HDF5-based MAT 7.3 marker. Every other group does not qualify.
  if (group == QLatin1String("hdf5")) return true;
  if (group != QLatin1String("mat")) return false;
  QFile f(path);
  // A file that cannot be opened, or that has fewer than ten bytes, is not checked.
  return f.open(QIODevice::ReadOnly) && f.read(10) == "MATLAB 7.3";
}
}  // namespace

void set_file_check_program(const QString& program) { g_check_program = program; }
QString file_check_program() { return g_check_program; }

void check_in_separate_process(const QString& path, const QString& group) {
  // Any one of the three conditions skips the check, and the read then goes ahead in this process.
  if (g_check_program.isEmpty() || !read_through_libhdf5(path, group) || QFileInfo(path).size() > kCheckedUpTo) return;
  QProcess check;
  check.setProcessChannelMode(QProcess::MergedChannels);
  check.start(g_check_program, {QStringLiteral("--check-file"), path, group});
  if (!check.waitForStarted(10000)) return;  // no process to spare: read as before
  const std::string name = QFileInfo(path).fileName().toStdString();
  // The child gets up to two minutes. After that it is killed and waited for, so no child is left
  // running, and the read is refused.
  if (!check.waitForFinished(120000)) {
    check.kill();
    check.waitForFinished();
    throw RuntimeError("Reading " + name + " did not finish in 2 minutes in a separate check: the file is damaged");
  }
  // A crash of the child is reported as damage before this process opens the file at all.
  if (check.exitStatus() == QProcess::CrashExit)
    throw RuntimeError("Reading " + name +
                       " crashed the HDF5 library (in a separate check, so the application goes on): the file is "
                       "damaged");
  // A clean failure is met again by the read itself, with its own message.
}

// Returns 0 when the read raises no exception, and 1 with the message on standard error when it
// does. A crash inside the reader ends only this process, which the parent then sees as CrashExit.
// The path is decoded from the local 8-bit encoding, the group as Latin-1.
int check_file_main(const char* path, const char* group) {
  try {
    read_loaded_file(QString::fromLocal8Bit(path), QString::fromLatin1(group));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

void ReadPage::_browse_read_file() {
  const QString path = ui_hooks().open_file(
      this, QStringLiteral("Open data file"),
      QStringLiteral("Data files (*.sig, *.csv *.mat *.h5 *.hdf5 *.parquet *.pq);;All files (*.*)"));
  // Cancelling the dialog changes nothing.
  if (path.isEmpty()) return;
  read_path->setText(path);
  _load_path(path);
}

void ReadPage::_load_path(const QString& text) {
  const QString path = unquote_path(text);
  if (path.isEmpty()) return;
  // Each refusal here shows a warning and returns before any field, chip or inspector content
  // changes.
  if (!QFileInfo(path).isFile()) {
    ui_hooks().warning(this, kTitle, QStringLiteral("File not found:\n%1").arg(path));
    return;
  }
  const QString suffix = last_suffix(path);
  if (!SUPPORTED_READ.contains(suffix.toLower())) {
    ui_hooks().warning(this, kTitle,
                       QStringLiteral("Unsupported extension: %1\n\nApologies.\nThis option was designed for file "
                                      "inspection,\nsupporting  Parquet, HDF5, CSV and Matlab\nformat.")
                           .arg(suffix));
    return;
  }
  // A false result from memory_allows_reading ends the load here.
  if (!memory_allows_reading(this, path)) return;
  // From here on, the field, the drop zone, the format chip, the group and the job all use the
  // normalised path.
  const QString shown = normalized_path(path);
  read_path->setText(shown);
  read_drop->set_path(shown);
  read_format_chip->setText(format_label(shown));
  // An unknown format becomes an empty group, which read_loaded_file rejects with an error inside
  // the job.
  const QString group = format_group(shown).value_or(QString());

  const QString name = QFileInfo(shown).fileName();
  runner_.start(
      [shown, group, name](const ProgressFn& report) -> QVariant {
        report(QStringLiteral("Reading %1…").arg(name));
        check_in_separate_process(shown, group);
        return QVariant::fromValue(read_loaded_file(shown, group));
      },
      [this, shown](const QVariant& result) { _on_loaded(result.value<LoadedFilePtr>(), shown); }, nullptr);
}

void ReadPage::_on_loaded(const LoadedFilePtr& loaded, const QString& path) {
  // A null result leaves the previous file shown.
  if (!loaded) return;
  _loaded_path = path;
  _loaded_kind = loaded->group;
  // Keeping the record lets later variable selections read from it after the job is gone.
  _loaded_data = loaded;
  _variable_names = loaded->names;
  _populate_inspector(path, loaded->group, loaded->names, loaded->meta);
  _populate_preview(loaded->group, *loaded, loaded->names);
  runner_.show_status(QStringLiteral("Loaded %1").arg(QFileInfo(path).fileName()));
}

void ReadPage::_populate_inspector(const QString& path, const QString& group, const QStringList& names,
                                   const FileSummary& meta) {
  Q_UNUSED(group);
  // Texts from the file are escaped: the summary is rich text.
  auto esc = [](const QString& s) { return s.toHtmlEscaped(); };
  QStringList lines;
  lines << "<b>" + esc(QFileInfo(path).fileName()) + "</b>";
  lines << esc(format_label(path) + QStringLiteral("  ·  ") + path);
  // A line appears only for the fields the reader set; a CSV file, for example, shows samples and
  // its header but no MAT format.
  if (meta.samples) lines << QStringLiteral("Samples: %1").arg(*meta.samples);
  if (meta.variables) lines << QStringLiteral("Variables: %1").arg(*meta.variables);
  if (meta.format) lines << esc(QStringLiteral("MAT format: ") + *meta.format);
  if (meta.has_header)
    lines << QStringLiteral("Has header: ") + (*meta.has_header ? QStringLiteral("True") : QStringLiteral("False"));
  // The summary shows at most the first eight header names, the first 120 code points of the first
  // comment and the first six parameters.
  if (meta.header && !meta.header->isEmpty())
    lines << esc(QStringLiteral("Header: ") + meta.header->mid(0, 8).join(", "));
  if (meta.comments && !meta.comments->isEmpty()) {
    const QList<uint> chars = meta.comments->first().toUcs4();
    QString comment = meta.comments->first();
    if (chars.size() > 120) comment = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.data()), 120) + "…";
    lines << esc(QStringLiteral("Comment: ") + comment);
  }
  if (meta.parameters && !meta.parameters->empty()) {
    QStringList items;
    for (std::size_t i = 0; i < std::min<std::size_t>(6, meta.parameters->size()); ++i)
      items << (*meta.parameters)[i].first + "=" + (*meta.parameters)[i].second;
    lines << esc(QStringLiteral("Parameters: ") + items.join(", "));
  }
  inspector_.insp_summary->setTextFormat(Qt::RichText);
  inspector_.insp_summary->setText(lines.join("<br>"));

  inspector_.var_list->clear();  // clears the variable preview through the selection
  inspector_.var_list->addItems(names);
  // Selecting the first row fills the variable preview and the plot through _on_variable_selected.
  if (!names.isEmpty()) inspector_.var_list->setCurrentRow(0);
}

void ReadPage::_populate_preview(const QString& group, const LoadedFile& record, const QStringList& names) {
  // Everything is cleared first, so no cell or header from the previous file stays.
  preview_table->clear();
  preview_table->setRowCount(0);
  preview_table->setColumnCount(0);
  // Only the first kPreviewColumns variables get a column.
  const QStringList shown = names.mid(0, kPreviewColumns);
  preview_table->setColumnCount(int(shown.size()));
  preview_table->setHorizontalHeaderLabels(shown);

  // Only the first cells of each vector are read: nothing here scans a whole variable.
  std::vector<std::optional<QStringList>> columns;
  std::size_t longest = 0;
  bool any = false;
  for (const QString& name : shown) {
    std::optional<QStringList> cells;
    try {
      const PreviewArray a(record.get(name));
      // An empty MAT variable gets an empty column that adds no rows. In the other groups a
      // zero-size variable still counts as data, with no cells.
      if (!(group == "mat" && a.size == 0)) {
        QStringList texts;
        for (std::size_t r = 0; r < std::min<std::size_t>(kPreviewRows, a.size); ++r) texts << a.element_text(r);
        cells = std::move(texts);
        longest = std::max(longest, a.size);
        any = true;
      }
    } catch (const std::exception&) {
      cells.reset();  // this column stays empty
    }
    columns.push_back(std::move(cells));
  }
  // The row count is the longest variable, capped at kPreviewRows. Columns of 3 and 7 values give
  // 7 rows when the cap is at least 7, and the shorter column leaves rows 3 to 6 blank.
  const int rows = any ? int(std::min<std::size_t>(kPreviewRows, longest)) : 0;
  preview_table->setRowCount(rows);
  for (int c = 0; c < int(columns.size()); ++c) {
    if (!columns[c]) continue;
    for (int r = 0; r < int(columns[c]->size()) && r < rows; ++r)
      preview_table->setItem(r, c, new QTableWidgetItem((*columns[c])[r]));
  }
}

void ReadPage::_on_variable_selected(const QString& name) {
  // An empty name comes, among other cases, from clearing the list, which _populate_inspector does
  // before refilling it.
  if (name.isEmpty() || !_loaded_data) {
    inspector_.var_preview->clear();
    plot->clear();
    return;
  }
  Value value;
  try {
    // A failed lookup shows the error in the preview instead of values and clears the plot.
    value = _loaded_data->get(name);
  } catch (const std::exception& e) {
    inspector_.var_preview->setPlainText(name + "\n" + QString::fromUtf8(e.what()));
    plot->clear();
    return;
  }
  inspector_.var_preview->setPlainText(variable_preview_text(name, value));
  // The plot gets the file's frequency, which is always empty for CSV files because only the MAT
  // and table readers set fs.
  plot->set_value(name, value, _loaded_data->fs);
}

}  // namespace Tavelin_Halvern::gui
