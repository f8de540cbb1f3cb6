// The Batch page (page 2): converts every file of one source type in a folder.
#include "batch_page.hpp"

#include "convert_page.hpp"
#include "theme.hpp"
#include "ui_hooks.hpp"

#include <Tavelin_Halvern/convert.hpp>
#include <Tavelin_Halvern/formats.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

namespace {

// Title of every warning and information box the page raises.
const QString kTitle = QStringLiteral("Tavelin Halvern");
using Path = std::filesystem::path;
using Paths = std::vector<Path>;

// Builds the QString from the view's pointer and explicit length, so the view need not be
// null-terminated; the bytes are read as UTF-8.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Copies the options that were given into the operation's own option record; the record's
// fields decide which exist, so an option the operation does not take cannot reach it.
template <class Options>
Options library_options(const BatchOptions& given) {
  Options o;
  // Always quiet. The operation is still handed std::cout by folder_call, but it is not asked to
  // report each file.
  o.verbose = false;
  // MAT output as on the command line: level 5 unless a variable needs v7.3.
  if constexpr (requires { o.mat_version; }) o.mat_version = "auto";
  // Each `requires` test is decided at compile time for each record type. A field is written only
  // when the page gave a value, so an option the page left unset keeps the record's own default.
  if constexpr (requires { o.recursive; })
    if (given.recursive) o.recursive = *given.recursive;
  if constexpr (requires { o.keep_tree; })
    if (given.keep_tree) o.keep_tree = *given.keep_tree;
  if constexpr (requires { o.skip_invalid; })
    if (given.skip_invalid) o.skip_invalid = *given.skip_invalid;
  // A record that has `fs` is taken to have `dtype` and `extension` as well, so all three are
  // written together. The QStrings reach the library as UTF-8 std::strings.
  if constexpr (requires { o.fs; }) {
    if (given.fs) o.fs = *given.fs;
    if (given.dtype) o.dtype = given.dtype->toStdString();
    if (given.extension) o.extension = given.extension->toStdString();
  }
  return o;
}

// Adapts one library folder function to the FolderOperation signature. The returned lambda holds a
// copy of `fn`, builds the library's record from the BatchOptions at call time and passes
// std::cout as the output stream. The written paths are returned unchanged.
template <class Options, class Fn>
FolderOperation folder_call(Fn fn) {
  return [fn](const Path& s, const Path& d, const BatchOptions& b) -> Paths {
    return fn(s, d, library_options<Options>(b), std::cout);
  };
}

// The library's folder conversion of `from` into `to`; empty when there is none.
FolderOperation folder_operation(Format from, Format to) {
  using F = Format;
  // Only the pairs listed here have a folder function. Any other pair falls through to the empty
  // function at the end, which folder_table treats as not offered, so it never reaches the target
  // box.
  switch (from) {
    case F::Csv:
      if (to == F::Mat) return folder_call<ConvertCsvDirectoryToMatOptions>(&convert_csv_directory_to_mat);
      if (to == F::Hdf5) return folder_call<ConvertCsvDirectoryToHdf5Options>(&convert_csv_directory_to_hdf5);
      if (to == F::Parquet) return folder_call<ConvertCsvDirectoryToParquetOptions>(&convert_csv_directory_to_parquet);
      break;
    case F::Mat:
      if (to == F::Parquet) return folder_call<ConvertMatDirectoryToParquetOptions>(&convert_mat_directory_to_parquet);
      break;
    case F::Hdf5:
      if (to == F::Parquet)
        return folder_call<ConvertHdf5DirectoryToParquetOptions>(&convert_hdf5_directory_to_parquet);
      break;
    case F::Parquet:
      if (to == F::Hdf5) return folder_call<ConvertParquetDirectoryToHdf5Options>(&convert_parquet_directory_to_hdf5);
      break;
    case F::Raw:
      if (to == F::Mat) return folder_call<ConvertRawSignalDirectoryToMatOptions>(&convert_raw_signal_directory_to_mat);
      if (to == F::Hdf5)
        return folder_call<ConvertRawSignalDirectoryToHdf5Options>(&convert_raw_signal_directory_to_hdf5);
      if (to == F::Parquet)
        return folder_call<ConvertRawSignalDirectoryToParquetOptions>(&convert_raw_signal_directory_to_parquet);
      break;
  }
  return {};
}

// Rows follow the order of format_table() and, within one source, of folder_conversion_targets();
// that is the order of the target box. Pairs without an operation are dropped. No row changes
// `recursive`, so it stays true for every row and the Recursive checkbox is always passed on.
std::vector<DirConvertRow> folder_table() {
  std::vector<DirConvertRow> rows;
  for (const FormatInfo& from : format_table())
    for (Format to : folder_conversion_targets(from.format))
      if (FolderOperation op = folder_operation(from.format, to)) {
        // The row is keyed by the source's group and the target's label, the same two strings
        // find_folder_conversion compares.
        DirConvertRow row{qs(from.group), qs(format_info(to).target_label)};
        row.keep_tree = from.format == Format::Mat;         // only MAT sources can mirror the tree
        row.skip_invalid = from.format != Format::Parquet;  // Parquet folders stop at a bad file
        row.raw = from.format == Format::Raw;
        row.operation = std::move(op);
        rows.push_back(std::move(row));
      }
  return rows;
}

// The object name goes into the style-sheet selector, so the transparent rule matches this panel
// only and not the widgets inside it.
QWidget* transparent_panel(QWidget* parent, const char* name) {
  auto* panel = new QWidget(parent);
  panel->setObjectName(name);
  // Transparent on the card, like the labels (the QWidget rule would paint a dark band).
  panel->setStyleSheet(QStringLiteral("QWidget#%1 { background: transparent; }").arg(name));
  return panel;
}

}  // namespace

// Built once during static initialisation, before any page exists. Every lookup and every target
// list reads this same vector.
const std::vector<DirConvertRow> CONVERT_DIR = folder_table();

// Each pair holds the display text and the group key. The key is compared with
// DirConvertRow::group, so a key with no rows gives an empty target box, and _run_batch then
// reports the conversion as unavailable.
const std::vector<std::pair<QString, QString>> BATCH_SOURCE_TYPES = {
    {QStringLiteral("CSV"), QStringLiteral("csv")},         {QStringLiteral("MATLAB (.mat)"), QStringLiteral("mat")},
    {QStringLiteral("HDF5 (.h5)"), QStringLiteral("hdf5")}, {QStringLiteral("Parquet"), QStringLiteral("parquet")},
    {QStringLiteral("Raw (.sig)"), QStringLiteral("raw")},
};

// Searches in table order and returns the first row matching both strings, or null. The pointer
// stays valid because CONVERT_DIR is a constant global.
const DirConvertRow* find_folder_conversion(const QString& group, const QString& target) {
  for (const DirConvertRow& row : CONVERT_DIR)
    if (row.group == group && row.target == target) return &row;
  return nullptr;
}

BatchPage::BatchPage(JobRunner runner, QWidget* parent) : QWidget(parent), runner_(std::move(runner)) {
  QVBoxLayout* lay = add_page_card(this);
  auto* title = new QLabel(QStringLiteral("BATCH  ·  FOLDER"), this);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);

  // Labels beside their fields; a field too wide for the space beside its label (the raw
  // parameters at the window's minimum width or a large font) moves under it instead.
  auto* grid = new QFormLayout();
  grid->setRowWrapPolicy(QFormLayout::WrapLongRows);
  grid->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  grid->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  // Row 0: the source folder.
  auto* source_row = new QHBoxLayout();
  batch_source = new QLineEdit(this);
  batch_source->setPlaceholderText(QStringLiteral("Folder containing source files…"));
  source_row->addWidget(batch_source, 1);
  auto* browse_source = new QPushButton(QStringLiteral("Folder…"), this);
  connect(browse_source, &QPushButton::clicked, this, &BatchPage::_browse_batch_source);
  source_row->addWidget(browse_source);
  grid->addRow(new QLabel(QStringLiteral("Source folder"), this), source_row);
  // Rows 1 and 2: source type and target.
  batch_source_type = new QComboBox(this);
  for (const auto& [entry, group] : BATCH_SOURCE_TYPES) batch_source_type->addItem(entry);
  grid->addRow(new QLabel(QStringLiteral("Source type"), this), batch_source_type);
  batch_target = new QComboBox(this);
  grid->addRow(new QLabel(QStringLiteral("Target format"), this), batch_target);
  // Row 3: the destination.
  auto* dest_row = new QHBoxLayout();
  batch_dest = new QLineEdit(QStringLiteral("c:/"), this);
  dest_row->addWidget(batch_dest, 1);
  auto* browse_dest = new QPushButton(QStringLiteral("Folder…"), this);
  connect(browse_dest, &QPushButton::clicked, this, &BatchPage::_browse_batch_dest);
  dest_row->addWidget(browse_dest);
  grid->addRow(new QLabel(QStringLiteral("Destination"), this), dest_row);
  // Row 4: the raw parameters, shown for raw signals only.
  batch_raw_label = new QLabel(QStringLiteral("Raw params"), this);
  batch_raw_panel = transparent_panel(this, "BatchRawPanel");
  batch_fs = new QDoubleSpinBox(batch_raw_panel);
  batch_fs->setDecimals(3);
  batch_fs->setRange(0.000001, 1'000'000'000.0);
  batch_fs->setValue(1024.0);
  batch_fs->setMaximumWidth(120);
  batch_dtype = new QComboBox(batch_raw_panel);
  // setCurrentText selects only an entry with exactly this text; if none matches, the first entry
  // stays selected.
  batch_dtype->addItems(RAW_DTYPE_CHOICES);
  batch_dtype->setCurrentText(QStringLiteral("int (int16 fixed-point)"));
  batch_extension = new QLineEdit(QStringLiteral("sig"), batch_raw_panel);
  batch_extension->setPlaceholderText(QStringLiteral("sig"));
  batch_extension->setMaximumWidth(80);
  // One row where the page is wide enough, wrapped onto more rows where it is not.
  QLayout* raw_row = make_wrapping_row(batch_raw_panel, 8, 6);
  auto label = [this](const char* text) { return new QLabel(QString::fromUtf8(text), batch_raw_panel); };
  raw_row->addWidget(field_group(batch_raw_panel, {label("fs (Hz)"), batch_fs}));
  raw_row->addWidget(field_group(batch_raw_panel, {label("type"), batch_dtype}));
  raw_row->addWidget(field_group(batch_raw_panel, {label("extension"), batch_extension}));
  grid->addRow(batch_raw_label, batch_raw_panel);
  // Stays hidden until _refresh_batch_targets sees the raw group.
  batch_raw_label->setVisible(false);
  batch_raw_panel->setVisible(false);
  // Row 5: the folder-walk options.
  auto* checks = new QHBoxLayout();
  batch_recursive = new QCheckBox(QStringLiteral("Recursive"), this);
  batch_keep_tree = new QCheckBox(QStringLiteral("Keep folder tree"), this);
  batch_skip_invalid = new QCheckBox(QStringLiteral("Skip invalid"), this);
  // Skip invalid starts checked. Recursive and Keep folder tree are set by _refresh_batch_targets
  // at the end of the constructor, so any value set here would be overwritten.
  batch_skip_invalid->setChecked(true);
  checks->addWidget(batch_recursive);
  checks->addWidget(batch_keep_tree);
  checks->addWidget(batch_skip_invalid);
  checks->addStretch(1);
  grid->addRow(checks);
  lay->addLayout(grid);

  // The returned log receives the job's progress lines and the summary written on completion.
  batch_log = add_run_and_log(lay, this, QStringLiteral("Convert folder"), QStringLiteral("Batch log…"),
                              [this] { _run_batch(); });

  // The source types were added before this connection, so no signal has filled the targets yet.
  // The explicit call below fills them and sets the checkboxes for the first type.
  connect(batch_source_type, &QComboBox::currentIndexChanged, this, &BatchPage::_refresh_batch_targets);
  _refresh_batch_targets();
}

// Maps the visible text back through BATCH_SOURCE_TYPES. Text with no match gives an empty group,
// which matches no row.
QString BatchPage::_batch_source_group() const {
  const QString entry = batch_source_type->currentText();
  for (const auto& [text, group] : BATCH_SOURCE_TYPES)
    if (text == entry) return group;
  return {};
}

void BatchPage::_refresh_batch_targets() {
  // Cleared first so targets of the previous type never remain.
  batch_target->clear();
  const QString group = _batch_source_group();
  const bool raw = group == QStringLiteral("raw");
  batch_raw_label->setVisible(raw);
  batch_raw_panel->setVisible(raw);
  for (const DirConvertRow& row : CONVERT_DIR)
    if (row.group == group) batch_target->addItem(row.target);
  // Selects the first target of the group. With no rows the box stays empty and currentText() is
  // "".
  if (batch_target->count() > 0) batch_target->setCurrentIndex(0);
  const bool mat = group == QStringLiteral("mat");
  // Overwrites the user's choices on every change of type: both boxes are checked for "mat" and
  // unchecked for every other group.
  batch_recursive->setChecked(mat);
  batch_keep_tree->setChecked(mat);
}

void BatchPage::_browse_batch_source() {
  const QString folder = ui_hooks().pick_folder(this, QStringLiteral("Source folder"));
  if (!folder.isEmpty()) batch_source->setText(folder);
}

void BatchPage::_browse_batch_dest() {
  const QString folder = ui_hooks().pick_folder(this, QStringLiteral("Destination folder"));
  if (!folder.isEmpty()) batch_dest->setText(folder);
}

// Sets only the options the row accepts. For a raw row the extension is normalised: " .SIG "
// becomes "SIG", and an empty field becomes "sig". Only one leading dot is removed.
BatchOptions BatchPage::_batch_options(const DirConvertRow& row) const {
  BatchOptions o;
  if (row.recursive) o.recursive = batch_recursive->isChecked();
  if (row.keep_tree) o.keep_tree = batch_keep_tree->isChecked();
  if (row.skip_invalid) o.skip_invalid = batch_skip_invalid->isChecked();
  if (row.raw) {
    o.fs = batch_fs->value();
    // dtype_from_combo turns the chosen entry into the key handed to the library.
    o.dtype = dtype_from_combo(*batch_dtype);
    QString ext = batch_extension->text().trimmed();
    if (ext.isEmpty()) ext = QStringLiteral("sig");
    if (ext.startsWith('.')) ext.remove(0, 1);
    o.extension = ext;
  }
  return o;
}

// Checks run in order: the source is an existing folder, the destination is not empty, and the
// pair is available. The first failure shows a warning and returns before the log is touched.
void BatchPage::_run_batch() {
  const QString source = batch_source->text().trimmed();
  const QString dest = batch_dest->text().trimmed();
  const QString target = batch_target->currentText();
  const QString group = _batch_source_group();
  if (source.isEmpty() || !QFileInfo(source).isDir()) {
    ui_hooks().warning(this, kTitle, QStringLiteral("Choose a valid source folder."));
    return;
  }
  // The destination is only checked for being non-empty; whether it exists is left to the
  // operation.
  if (dest.isEmpty()) {
    ui_hooks().warning(this, kTitle, QStringLiteral("Choose a destination folder."));
    return;
  }
  const DirConvertRow* row = find_folder_conversion(group, target);
  if (!row) {
    ui_hooks().warning(this, kTitle, QStringLiteral("This batch conversion is not available."));
    return;
  }
  // Options and operation are copied out of the widgets and the row now, so the job reads only its
  // own copies.
  const BatchOptions options = _batch_options(*row);
  const FolderOperation operation = row->operation;
  // For a raw row _batch_options has set fs, dtype and extension, so all three are present when
  // dereferenced here.
  const QString first_line = row->raw ? QStringLiteral("Batch raw → %1  (fs=%2, dtype=%3, ext=%4)…")
                                            .arg(target, fs_text(*options.fs), *options.dtype, *options.extension)
                                      : QStringLiteral("Batch convert %1 → %2…").arg(source, target);

  // Cleared before starting so the log shows only this run.
  batch_log->clear();
  runner_.start(
      [=](const ProgressFn& report) -> QVariant {
        report(first_line);
        const Paths written = operation(to_fs_path(source), to_fs_path(dest), options);
        QStringList out;
        for (const Path& p : written) out << from_fs_path(p);
        report(QStringLiteral("Done. Wrote %1 file(s).").arg(out.size()));
        return out;
      },
      [this](const QVariant& result) {
        const QStringList written = result.toStringList();
        const qsizetype n = written.size();
        batch_log->append(QString());
        batch_log->append(QStringLiteral("%1 file(s) converted.").arg(n));
        // Lists at most 12 paths. With 20 written, paths 0 to 11 are appended and then "… (8
        // more)".
        for (qsizetype i = 0; i < std::min<qsizetype>(n, 12); ++i) batch_log->append(written[i]);
        if (n > 12) batch_log->append(QStringLiteral("… (%1 more)").arg(n - 12));
        runner_.show_status(QStringLiteral("Batch done · %1 file(s)").arg(n));
        ui_hooks().information(this, kTitle, QStringLiteral("Wrote %1 file(s).").arg(n));
      },
      batch_log);
}

}  // namespace Tavelin_Halvern::gui
