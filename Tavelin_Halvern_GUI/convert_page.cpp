// The Convert page (page 1): converts one source file into one target format.
#include "convert_page.hpp"

#include "read_page.hpp"
#include "theme.hpp"
#include "ui_hooks.hpp"

#include <Tavelin_Halvern/convert.hpp>
#include <Tavelin_Halvern/printed.hpp>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

namespace {

// Title of every message box the page and its dialog raise.
const QString kTitle = QStringLiteral("Tavelin Halvern");
using Path = std::filesystem::path;

// Builds the QString from the view's pointer and explicit length, reading the bytes as UTF-8.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The library operation converting one file of `from` into `to`; empty when there is none.
// Every operation runs quietly and keeps its other defaults (overwriting, registering).
ConvertOperation operation_for(Format from, Format to) {
  using F = Format;
  // Each case returns a lambda with the same three-argument shape, and only raw sources read the
  // RawParams. Pairs not handled here fall through to the empty operation, which conversion_table
  // drops, so they are never offered. Whatever the library returns is later passed to from_fs_path
  // as the written file.
  switch (from) {
    case F::Csv:
      if (to == F::Mat)
        return [](const Path& s, const Path& d, const RawParams&) {
          // MAT output uses mat_version "auto", the same setting the folder conversions use.
          return convert_csv_file_to_mat(s, d, {.verbose = false, .mat_version = "auto"});
        };
      if (to == F::Hdf5)
        return [](const Path& s, const Path& d, const RawParams&) {
          return convert_csv_file_to_hdf5(s, d, {.verbose = false});
        };
      if (to == F::Parquet)
        return [](const Path& s, const Path& d, const RawParams&) {
          return convert_csv_file_to_parquet(s, d, {.verbose = false});
        };
      break;
    case F::Mat:
      if (to == F::Hdf5)
        return [](const Path& s, const Path& d, const RawParams&) {
          return convert_mat_file_to_hdf5(s, d, {.verbose = false});
        };
      if (to == F::Parquet)
        return [](const Path& s, const Path& d, const RawParams&) {
          return convert_mat_file_to_parquet(s, d, {.verbose = false});
        };
      break;
    case F::Hdf5:
      if (to == F::Parquet)
        return [](const Path& s, const Path& d, const RawParams&) {
          return convert_hdf5_file_to_parquet(s, d, {.verbose = false});
        };
      break;
    case F::Parquet:
      if (to == F::Hdf5)
        return [](const Path& s, const Path& d, const RawParams&) {
          return convert_parquet_file_to_hdf5(s, d, {.verbose = false});
        };
      break;
    case F::Raw:
      if (to == F::Mat)
        return [](const Path& s, const Path& d, const RawParams& r) {
          // The raw values travel in the library's own record: fs and dtype from the page, plus
          // mat_version "auto" for MAT output.
          return convert_raw_signal_file_to_mat(
              s, d, {.fs = r.fs, .dtype = r.dtype, .mat_version = "auto", .verbose = false});
        };
      if (to == F::Hdf5)
        return [](const Path& s, const Path& d, const RawParams& r) {
          return convert_raw_signal_file_to_hdf5(s, d, {.fs = r.fs, .dtype = r.dtype, .verbose = false});
        };
      if (to == F::Parquet)
        return [](const Path& s, const Path& d, const RawParams& r) {
          return convert_raw_signal_file_to_parquet(s, d, {.fs = r.fs, .dtype = r.dtype, .verbose = false});
        };
      break;
  }
  return {};
}

// Rows follow format_table() and, for each source, file_conversion_targets(); this is the order of
// the target box.
std::vector<ConvertRow> conversion_table() {
  std::vector<ConvertRow> rows;
  for (const FormatInfo& from : format_table())
    for (Format to : file_conversion_targets(from.format))
      if (ConvertOperation op = operation_for(from.format, to))
        rows.push_back({qs(from.group), qs(format_info(to).target_label), std::move(op)});
  return rows;
}

// The first entry of a sample-type choice box whose lower-case text contains `key`.
void select_dtype(QComboBox* box, const QString& key) {
  // Lower-cases each entry and takes the first one containing `key`, in list order. When none
  // contains it, the current selection is left as it was.
  for (int i = 0; i < box->count(); ++i)
    if (box->itemText(i).toLower().contains(key)) {
      box->setCurrentIndex(i);
      return;
    }
}

// Shared by the dialog and the page. Six decimals let the minimum of 0.000001 Hz be shown, and the
// upper limit is 1e9 Hz; the spin box clamps values outside this range.
QDoubleSpinBox* frequency_box(QWidget* parent) {
  auto* box = new QDoubleSpinBox(parent);
  box->setDecimals(6);
  box->setRange(0.000001, 1'000'000'000.0);
  return box;
}

// Whether a file is raw is decided by its format group, not by a fixed suffix.
bool is_raw(const QString& path) { return format_group(path) == QStringLiteral("raw"); }

}  // namespace

// Built once during static initialisation; find_conversion and the target box both read it.
const std::vector<ConvertRow> CONVERT_FILE = conversion_table();

// Returns the first row matching both strings, or null. The pointer stays valid because the table
// is a constant global.
const ConvertRow* find_conversion(const QString& group, const QString& target) {
  for (const ConvertRow& row : CONVERT_FILE)
    if (row.group == group && row.target == target) return &row;
  return nullptr;
}

// Uses the library's format_float, so the logs and messages show fs the same way the library
// prints it.
QString fs_text(double fs) { return QString::fromStdString(format_float(fs)); }

// ---- RawParamsDialog ------------------------------------------------------------------------

RawParamsDialog::RawParamsDialog(const QString& path, double fs, const QString& dtype, QWidget* parent)
    : QDialog(parent) {
  // A modal dialog for one raw file. It shows the file name and asks for fs and the sample type,
  // seeded from the page's current values. The caller reads fs() and dtype_key() only after exec()
  // returns Accepted.
  setObjectName("RawParamsDialog");
  setWindowTitle(QStringLiteral("Tavelin Halvern — Raw signal parameters"));
  setModal(true);
  resize(480, 320);
  setMinimumSize(420, 280);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(18, 18, 18, 16);
  root->setSpacing(14);
  auto* title = new QLabel(QStringLiteral("RAW SIGNAL PARAMETERS"), this);
  title->setObjectName("SectionTitle");
  root->addWidget(title);

  auto* card = new QFrame(this);
  card->setObjectName("WorkCard");
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(18, 16, 18, 16);
  lay->setSpacing(12);
  auto* intro =
      new QLabel(QStringLiteral("Enter the sampling frequency and the numeric type of the raw binary samples. "
                                "These values are stored in the converted file (.mat, .h5, or .parquet)."),
                 card);
  intro->setObjectName("Muted");
  intro->setWordWrap(true);
  lay->addWidget(intro);
  auto* file = new QLabel(QStringLiteral("File:  %1").arg(QFileInfo(path).fileName()), card);
  file->setWordWrap(true);
  lay->addWidget(file);

  // Label and field side by side; a field that does not fit beside its label (a narrow dialog,
  // a large font) moves under it instead of being cut.
  auto* grid = new QFormLayout();
  grid->setRowWrapPolicy(QFormLayout::WrapLongRows);
  grid->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(10);
  fs_field = frequency_box(card);
  fs_field->setMinimumWidth(160);
  // A seed of zero or less falls back to 1024 Hz.
  fs_field->setValue(fs > 0 ? fs : 1024.0);
  grid->addRow(new QLabel(QStringLiteral("Sampling frequency  fs (Hz)"), card), fs_field);
  dtype_field = new QComboBox(card);
  dtype_field->addItems(RAW_DTYPE_CHOICES);
  // Any dtype beginning with "float", in any case, selects the float entry. Everything else,
  // including an empty string, selects int.
  select_dtype(dtype_field, dtype.toLower().startsWith("float") ? QStringLiteral("float") : QStringLiteral("int"));
  grid->addRow(new QLabel(QStringLiteral("Signal type"), card), dtype_field);
  auto* hint = new QLabel(QStringLiteral("int  → fixed-point int16     ·     float → floating-point float32"), card);
  hint->setObjectName("Muted");
  hint->setWordWrap(true);
  grid->addRow(hint);
  lay->addLayout(grid);
  // The texts wrap to more lines than 280 pixels hold at large fonts: the card scrolls.
  root->addWidget(vertical_scroll(card, this, QStringLiteral("RawParamsScroll")), 1);

  // OK and Cancel are wired to accept() and reject(), which end exec() with Accepted or Rejected.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setText(QStringLiteral("Use these values"));
  ok->setObjectName("Primary");
  // The box has already polished its button: polish again so the object name's rule applies.
  ok->style()->unpolish(ok);
  ok->style()->polish(ok);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  root->addWidget(buttons);
  // 420 wide holds the choice box's longest entry up to the default font; a larger font widens
  // the dialog rather than cutting the entry.
  setMinimumWidth(std::max(420, root->minimumSize().width()));
}

double RawParamsDialog::fs() const { return fs_field->value(); }

// Gives the same key the page's own choice box yields through dtype_from_combo.
QString RawParamsDialog::dtype_key() const { return dtype_from_combo(*dtype_field); }

// ---- The page -------------------------------------------------------------------------------

ConvertPage::ConvertPage(JobRunner runner, QWidget* parent) : QWidget(parent), runner_(std::move(runner)) {
  QVBoxLayout* lay = add_page_card(this);
  auto* title = new QLabel(QStringLiteral("CONVERT  ·  SINGLE FILE"), this);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);

  convert_drop =
      new DropZone(QStringLiteral("Drop a source file"),
                   QStringLiteral("CSV · MAT · HDF5 · Parquet · Raw .sig  →  choose target + destination"), this);
  // Queued: the drop ends before a message box or dialog opens (a drag source waits for it).
  connect(convert_drop, &DropZone::pathDropped, this, &ConvertPage::_set_convert_source, Qt::QueuedConnection);
  lay->addWidget(convert_drop);

  // Labels beside their fields; a field too wide for the space beside its label (the raw
  // parameters at the window's minimum width or a large font) moves under it instead.
  auto* grid = new QFormLayout();
  grid->setRowWrapPolicy(QFormLayout::WrapLongRows);
  grid->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  grid->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  // Row 0: the source.
  auto* source_row = new QHBoxLayout();
  convert_source = new QLineEdit(this);
  convert_source->setPlaceholderText(QStringLiteral("Source file path…"));
  // Every change to the text, whether typed or set by _set_convert_source, rebuilds the target
  // list.
  connect(convert_source, &QLineEdit::textChanged, this, &ConvertPage::_refresh_convert_targets);
  source_row->addWidget(convert_source, 1);
  auto* browse = new QPushButton(QStringLiteral("Browse…"), this);
  connect(browse, &QPushButton::clicked, this, &ConvertPage::_browse_convert_source);
  source_row->addWidget(browse);
  grid->addRow(new QLabel(QStringLiteral("Source file"), this), source_row);
  // Row 1: the target.
  convert_target = new QComboBox(this);
  grid->addRow(new QLabel(QStringLiteral("Target format"), this), convert_target);
  // Row 2: the destination.
  auto* dest_row = new QHBoxLayout();
  convert_dest = new QLineEdit(QStringLiteral("c:"), this);
  dest_row->addWidget(convert_dest, 1);
  auto* folder = new QPushButton(QStringLiteral("Folder…"), this);
  connect(folder, &QPushButton::clicked, this, &ConvertPage::_browse_convert_dest);
  dest_row->addWidget(folder);
  grid->addRow(new QLabel(QStringLiteral("Destination"), this), dest_row);
  // Row 3: the raw parameters, shown for raw signals only.
  convert_raw_label = new QLabel(QStringLiteral("Raw params"), this);
  convert_raw_panel = new QWidget(this);
  convert_raw_panel->setObjectName("RawPanel");
  // Transparent on the card, like the labels (the QWidget rule would paint a dark band).
  convert_raw_panel->setStyleSheet(QStringLiteral("QWidget#RawPanel { background: transparent; }"));
  auto* panel = new QVBoxLayout(convert_raw_panel);
  panel->setContentsMargins(0, 0, 0, 0);
  panel->setSpacing(6);
  convert_fs = frequency_box(convert_raw_panel);
  convert_fs->setValue(1024.0);
  convert_fs->setMaximumWidth(140);
  convert_dtype = new QComboBox(convert_raw_panel);
  convert_dtype->addItems(RAW_DTYPE_CHOICES);
  convert_dtype->setCurrentText(QStringLiteral("int (int16 fixed-point)"));
  auto* edit = new QPushButton(QStringLiteral("Edit…"), convert_raw_panel);
  edit->setToolTip(QStringLiteral("Open the raw-parameter dialog again"));
  connect(edit, &QPushButton::clicked, this, &ConvertPage::_edit_convert_raw_params);
  // One row where the page is wide enough; at the window's minimum width or a large font the
  // type and Edit… move under the frequency instead of being cut.
  QLayout* raw_row = make_wrapping_row(nullptr, 8, 6);
  raw_row->addWidget(
      field_group(convert_raw_panel, {new QLabel(QStringLiteral("fs (Hz)"), convert_raw_panel), convert_fs}));
  raw_row->addWidget(field_group(
      convert_raw_panel, {new QLabel(QStringLiteral("type"), convert_raw_panel), convert_dtype, edit}, convert_dtype));
  panel->addLayout(raw_row);
  auto* raw_hint = new QLabel(
      QStringLiteral("Prompted when a raw (.sig) file is selected. fs and type are stored in the destination file."),
      convert_raw_panel);
  raw_hint->setObjectName("Muted");
  raw_hint->setWordWrap(true);
  panel->addWidget(raw_hint);
  grid->addRow(convert_raw_label, convert_raw_panel);
  // Hidden until the source is a raw file.
  convert_raw_label->setVisible(false);
  convert_raw_panel->setVisible(false);
  lay->addLayout(grid);

  convert_log = add_run_and_log(lay, this, QStringLiteral("Convert file"), QStringLiteral("Conversion log…"),
                                [this] { _run_convert_file(); });
}

// Gives the key under which confirmed raw parameters are remembered. For an existing file it is
// the canonical path, so "data/../x.sig" and "x.sig" give the same key. A path that does not exist
// is kept as written.
QString ConvertPage::raw_key(const QString& path) {
  const QFileInfo info(path);
  return info.exists() ? info.canonicalFilePath() : path;
}

void ConvertPage::_browse_convert_source() {
  const QString path = ui_hooks().open_file(
      this, QStringLiteral("Source file"),
      QStringLiteral("Data files (*.csv *.mat *.h5 *.hdf5 *.parquet *.pq *.sig *.SIG);;Raw signal (*.sig *.SIG);;All "
                     "files (*.*)"));
  if (!path.isEmpty()) _set_convert_source(path);
}

void ConvertPage::_browse_convert_dest() {
  const QString folder = ui_hooks().pick_folder(this, QStringLiteral("Destination folder"));
  if (!folder.isEmpty()) convert_dest->setText(folder);
}

// Used by Browse… and by drops. The text goes through unquote_path first, and an empty result
// changes nothing. For a raw file the remembered confirmation is cleared and the dialog is forced,
// so choosing the same raw file again asks again.
void ConvertPage::_set_convert_source(const QString& text) {
  const QString path = unquote_path(text);
  if (path.isEmpty()) return;
  convert_source->setText(path);
  convert_drop->set_path(path);
  _refresh_convert_targets();
  if (is_raw(path)) {
    _raw_params_confirmed_for.reset();
    _prompt_convert_raw_params(path, true);
  }
}

void ConvertPage::_refresh_convert_targets() {
  convert_target->clear();
  const QString path = convert_source->text().trimmed();
  // A path without a suffix has no group. No group counts as not raw and leaves the target box
  // empty.
  const std::optional<QString> group = last_suffix(path).isEmpty() ? std::nullopt : format_group(path);
  const bool raw = group == QStringLiteral("raw");
  convert_raw_label->setVisible(raw);
  convert_raw_panel->setVisible(raw);
  // Leaving a raw source forgets the confirmation, so a raw file chosen later is asked about again
  // before converting.
  if (!raw) _raw_params_confirmed_for.reset();
  if (!group) return;
  for (const ConvertRow& row : CONVERT_FILE)
    if (row.group == *group) convert_target->addItem(row.target);
  if (convert_target->count() > 0) convert_target->setCurrentIndex(0);
}

// Returns true without asking for a non-raw path, or when `force` is false and this file's key is
// already confirmed. Otherwise it shows the dialog seeded from the page's fields. Cancel returns
// false and changes nothing. OK copies the values into the fields, remembers the key, shows the
// panel and logs the values.
bool ConvertPage::_prompt_convert_raw_params(const QString& path, bool force) {
  if (!is_raw(path)) return true;
  const QString key = raw_key(path);
  if (!force && _raw_params_confirmed_for == key) return true;
  RawParamsDialog dialog(path, convert_fs->value(), dtype_from_combo(*convert_dtype), this);
  if (dialog.exec() != QDialog::Accepted) return false;
  convert_fs->setValue(dialog.fs());
  select_dtype(convert_dtype, dialog.dtype_key());
  _raw_params_confirmed_for = key;
  convert_raw_label->setVisible(true);
  convert_raw_panel->setVisible(true);
  convert_log->append(QStringLiteral("Raw parameters for %1:  fs = %2 Hz,  type = %3")
                          .arg(QFileInfo(path).fileName(), fs_text(dialog.fs()), dialog.dtype_key()));
  return true;
}

// Edit… always asks again, but only while the source is raw.
void ConvertPage::_edit_convert_raw_params() {
  const QString path = convert_source->text().trimmed();
  if (is_raw(path)) _prompt_convert_raw_params(path, true);
}

// Checks run in order: an existing file, a non-empty destination, an available pair, the raw
// parameters (asked only if not yet confirmed for this file), then memory_allows_reading. Any
// failure stops before the log is cleared or a job starts.
void ConvertPage::_run_convert_file() {
  const QString source = convert_source->text().trimmed();
  const QString dest = convert_dest->text().trimmed();
  const QString target = convert_target->currentText();
  if (!QFileInfo(source).isFile()) {
    ui_hooks().warning(this, kTitle, QStringLiteral("Choose a valid source file."));
    return;
  }
  if (dest.isEmpty()) {
    ui_hooks().warning(this, kTitle, QStringLiteral("Choose a destination folder."));
    return;
  }
  const std::optional<QString> group = format_group(source);
  const ConvertRow* row = group ? find_conversion(*group, target) : nullptr;
  if (!row) {
    ui_hooks().warning(this, kTitle, QStringLiteral("This conversion is not available."));
    return;
  }
  const bool raw = *group == QStringLiteral("raw");
  if (raw && !_prompt_convert_raw_params(source, false)) {
    ui_hooks().information(
        this, kTitle,
        QStringLiteral("Conversion cancelled — sampling frequency and signal type are required for raw files."));
    return;
  }
  if (!memory_allows_reading(this, source)) return;
  const ConvertOperation operation = row->operation;
  RawParams params;
  // Non-raw sources keep a default-constructed RawParams, which their operations ignore.
  if (raw) params = {convert_fs->value(), dtype_from_combo(*convert_dtype).toStdString()};
  // Computed once for the log lines and the completion messages, which print them only for raw
  // sources.
  const QString fs = fs_text(params.fs), dtype = QString::fromStdString(params.dtype);

  convert_log->clear();
  if (raw)
    convert_log->append(QStringLiteral("Using fs = %1 Hz, type = %2 (stored in destination file).").arg(fs, dtype));
  const QString name = QFileInfo(source).fileName();
  runner_.start(
      [=](const ProgressFn& report) -> QVariant {
        report(QStringLiteral("Converting %1 → %2…").arg(name, target));
        if (raw) report(QStringLiteral("Raw: fs=%1 Hz, dtype=%2").arg(fs, dtype));
        const QString out = from_fs_path(operation(to_fs_path(source), to_fs_path(dest), params));
        report(QStringLiteral("Saved: %1").arg(out));
        return out;
      },
      [this, raw, fs, dtype](const QVariant& result) {
        const QString out = result.toString();
        convert_log->append(QStringLiteral("Conversion complete:\n%1").arg(out));
        if (raw) convert_log->append(QStringLiteral("Stored in file: fs = %1 Hz, dtype = %2").arg(fs, dtype));
        runner_.show_status(QStringLiteral("Wrote %1").arg(QFileInfo(out).fileName()));
        ui_hooks().information(this, kTitle, QStringLiteral("Saved:\n%1").arg(out));
      },
      convert_log);
}

}  // namespace Tavelin_Halvern::gui
