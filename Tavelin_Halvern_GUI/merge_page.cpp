// The Merge files page (page 3): combines a folder of files into one file.
#include "merge_page.hpp"

#include "theme.hpp"
#include "ui_hooks.hpp"

#include <Tavelin_Halvern/formats.hpp>
#include <Tavelin_Halvern/merge.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <stdexcept>

namespace Tavelin_Halvern::gui {

namespace {

const QString kTitle = QStringLiteral("Tavelin Halvern");
using Path = std::filesystem::path;

// Converts by pointer and length, so a string_view that is not null-terminated is read only up to
// its size, and its bytes are taken as UTF-8.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The merge of a folder of `f` files into one file of the same format. Every other option
// keeps the merge's default (its file pattern, replacing an existing output).
MergeOperation merge_operation(Format f) {
  // A format without a same-format merge gets an empty function; merge_table never stores one,
  // because it skips any format whose merge targets do not include the format itself.
  switch (f) {
    case Format::Mat:
      return [](const Path& s, const Path& d, bool recursive) {
        // Only the MAT merge sets mat_version ("auto"). Verbose is off in all three, so progress
        // reaches the page only through the job's own report lines.
        return merge_mat_directory_to_mat(s, d, {.recursive = recursive, .mat_version = "auto", .verbose = false});
      };
    case Format::Parquet:
      return [](const Path& s, const Path& d, bool recursive) {
        return merge_parquet_directory_to_parquet(s, d, {.recursive = recursive, .verbose = false});
      };
    case Format::Hdf5:
      return [](const Path& s, const Path& d, bool recursive) {
        return merge_hdf5_directory_to_hdf5(s, d, {.recursive = recursive, .verbose = false});
      };
    default: return {};
  }
}

// Only same-format merges are offered (the format table also merges MAT into HDF5), MAT first,
// then Parquet, then HDF5.
std::vector<MergeFormat> merge_table() {
  std::vector<MergeFormat> rows;
  // The order of this list fixes the order of MERGE_FORMATS and so of the Source format choice;
  // its first kept row is the fallback of _merge_format_info.
  for (Format f : {Format::Mat, Format::Parquet, Format::Hdf5}) {
    const auto targets = merge_targets(f);
    // A format is kept only when merge_targets lists the format itself, so a merge from one format
    // into another never becomes a row.
    if (std::find(targets.begin(), targets.end(), f) == targets.end()) continue;
    const FormatInfo& info = format_info(f);
    // The format's first listed extension becomes both the row's extension and the suffix of its
    // default name, e.g. ".mat" gives "merge_files.mat".
    const QString ext = qs(info.extensions.front());
    // The fields go in declaration order: label, merge function, extension, default name.
    rows.push_back({qs(info.target_label), merge_operation(f), ext, QStringLiteral("merge_files") + ext});
  }
  return rows;
}

// Example folders for the source placeholder and the destination: the destination's is the
// parent of the source's.
QString example_dest() { return QDir(QDir::homePath()).filePath(QStringLiteral("measurements")); }
// With a home folder H, the destination example is H/measurements and the source example is
// H/measurements/session_01.
QString example_source() { return QDir(example_dest()).filePath(QStringLiteral("session_01")); }

}  // namespace

// Built once during static initialisation from merge_table; it is const, so the page and
// find_merge_format only read it.
const std::vector<MergeFormat> MERGE_FORMATS = merge_table();

// Matches the exact label text by a linear search. The pointer it returns points into the const
// vector and stays valid for the program's lifetime; an unknown label, such as empty combo text,
// gives null.
const MergeFormat* find_merge_format(const QString& label) {
  for (const MergeFormat& row : MERGE_FORMATS)
    if (row.label == label) return &row;
  return nullptr;
}

QString merge_output_name(const QString& name, const QString& extension) {
  // The comparison lowercases only the name's suffix, so extension is expected in lower case. For
  // example, "run.MAT" with ".mat" is returned unchanged, keeping its case and any folder part.
  if (last_suffix(name).toLower() == extension) return name;
  // Otherwise the folder part is dropped and the last suffix is replaced: "out/run.csv" with
  // ".parquet" gives the file "run.csv", the suffix ".csv" and the result "run.parquet".
  const QString file = QFileInfo(name).fileName();
  const QString suffix = last_suffix(file);
  return file.left(file.size() - suffix.size()) + extension;
}

MergePage::MergePage(JobRunner runner, QWidget* parent) : QWidget(parent), runner_(std::move(runner)) {
  // add_page_card gives this page its layout and one work card; every widget below goes into that
  // card's layout.
  QVBoxLayout* lay = add_page_card(this);
  auto* title = new QLabel(QStringLiteral("MERGE FILES  ·  FOLDER → ONE FILE"), this);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);
  auto* intro = new QLabel(QStringLiteral("Combine every matching file in a source folder into a single destination "
                                          "file (MATLAB .mat, Apache Parquet, or HDF5 .h5)."),
                           this);
  intro->setObjectName("Muted");
  intro->setWordWrap(true);
  lay->addWidget(intro);

  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  grid->setColumnStretch(1, 1);
  grid->addWidget(new QLabel(QStringLiteral("Source folder"), this), 0, 0);
  auto* source_row = new QHBoxLayout();
  merge_source = new QLineEdit(this);
  merge_source->setPlaceholderText(QStringLiteral("e.g. ") + QDir::toNativeSeparators(example_source()));
  source_row->addWidget(merge_source, 1);
  auto* browse_source = new QPushButton(QStringLiteral("Folder…"), this);
  connect(browse_source, &QPushButton::clicked, this, &MergePage::_browse_merge_source);
  source_row->addWidget(browse_source);
  grid->addLayout(source_row, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Source format"), this), 1, 0);
  merge_source_format = new QComboBox(this);
  for (const MergeFormat& row : MERGE_FORMATS) merge_source_format->addItem(row.label);
  grid->addWidget(merge_source_format, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("Target name"), this), 2, 0);
  // Starts as the MAT default; the call to _on_merge_format_changed at the end of the constructor
  // replaces it when the first row's extension differs.
  merge_target_name = new QLineEdit(QStringLiteral("merge_files.mat"), this);
  merge_target_name->setPlaceholderText(QStringLiteral("Output filename ending in .mat / .parquet / .h5"));
  grid->addWidget(merge_target_name, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("Destination"), this), 3, 0);
  auto* dest_row = new QHBoxLayout();
  // The destination starts filled with the example folder, while the source only shows its example
  // as a placeholder and stays empty until the user chooses one.
  merge_dest = new QLineEdit(QDir::toNativeSeparators(example_dest()), this);
  dest_row->addWidget(merge_dest, 1);
  auto* browse_dest = new QPushButton(QStringLiteral("Folder…"), this);
  connect(browse_dest, &QPushButton::clicked, this, &MergePage::_browse_merge_dest);
  dest_row->addWidget(browse_dest);
  grid->addLayout(dest_row, 3, 1);
  auto* checks = new QHBoxLayout();
  merge_recursive = new QCheckBox(QStringLiteral("Recursive"), this);
  merge_recursive->setToolTip(QStringLiteral("Also include matching files in subfolders of the source directory"));
  checks->addWidget(merge_recursive);
  checks->addStretch(1);
  // Row 4 spans both grid columns so the checkbox starts under the labels.
  grid->addLayout(checks, 4, 0, 1, 2);
  lay->addLayout(grid);

  // The returned text box is the merge log: _run_merge clears it and hands it to the job runner,
  // which appends each progress text to it.
  merge_log = add_run_and_log(lay, this, QStringLiteral("Merge folder"), QStringLiteral("Merge log…"),
                              [this] { _run_merge(); });

  // Connected only after the combo is filled, so adding the items does not call the handler; the
  // direct call below then fits the target name to the initial selection.
  connect(merge_source_format, &QComboBox::currentIndexChanged, this, &MergePage::_on_merge_format_changed);
  _on_merge_format_changed();
}

const MergeFormat& MergePage::_merge_format_info() const {
  const MergeFormat* row = find_merge_format(merge_source_format->currentText());
  // Falls back to the first row when the label is not found, so callers always get a row; this
  // needs MERGE_FORMATS to be non-empty.
  return row ? *row : MERGE_FORMATS.front();
}

void MergePage::_on_merge_format_changed() {
  const MergeFormat& row = _merge_format_info();
  const QString name = merge_target_name->text().trimmed();
  // A name that already has the format's extension survives a format change. A name with another
  // extension, for example "trial.mat" after switching away from MAT, becomes the new format's
  // default name rather than "trial" with the new extension.
  if (name.isEmpty() || last_suffix(name).toLower() != row.extension) merge_target_name->setText(row.default_name);
}

void MergePage::_browse_merge_source() {
  const QString folder = ui_hooks().pick_folder(this, QStringLiteral("Merge source folder"));
  // A cancelled dialog gives empty text and leaves the field as it was.
  if (!folder.isEmpty()) merge_source->setText(folder);
}

void MergePage::_browse_merge_dest() {
  const QString folder = ui_hooks().pick_folder(this, QStringLiteral("Merge destination folder"));
  if (!folder.isEmpty()) merge_dest->setText(folder);
}

// Every input is read and checked on the interface thread before the job is made; the job itself
// sees only copied values.
void MergePage::_run_merge() {
  const QString source = merge_source->text().trimmed();
  const QString dest = merge_dest->text().trimmed();
  QString name = merge_target_name->text().trimmed();
  const MergeFormat& row = _merge_format_info();
  // The source must be an existing folder, while the destination below is only checked for being
  // non-empty.
  if (source.isEmpty() || !QFileInfo(source).isDir()) {
    ui_hooks().warning(this, kTitle, QStringLiteral("Choose a valid source folder."));
    return;
  }
  if (dest.isEmpty()) {
    ui_hooks().warning(this, kTitle, QStringLiteral("Choose a destination folder."));
    return;
  }
  if (name.isEmpty()) {
    ui_hooks().warning(this, kTitle, QStringLiteral("Enter a target file name."));
    return;
  }
  // A wrong or missing extension is corrected instead of refused, and the field shows the
  // corrected name, which is the name the output path uses.
  if (last_suffix(name).toLower() != row.extension) {
    name = merge_output_name(name, row.extension);
    merge_target_name->setText(name);
  }
  // std::filesystem's operator/ joins the two parts; a name that still holds a folder part keeps
  // it under dest, and an absolute name replaces dest.
  const QString output = from_fs_path(to_fs_path(dest) / to_fs_path(name));
  // Label, function and flag are copied into locals so the job lambda captures values rather than
  // the page or the table row, since the job runs on the worker thread.
  const QString label = row.label;
  const MergeOperation fn = row.fn;
  const bool recursive = merge_recursive->isChecked();

  // Cleared before starting, so the new run's progress lines begin in an empty log.
  merge_log->clear();
  runner_.start(
      [=](const ProgressFn& report) -> QVariant {
        report(QStringLiteral("Merging %1 files from:\n  %2").arg(label, source));
        report(QStringLiteral("Output file:\n  %1").arg(output));
        // The result is the path the library returns as written, and that path is what the page
        // shows, not the requested output.
        const QString written = from_fs_path(fn(to_fs_path(source), to_fs_path(output), recursive));
        report(QStringLiteral("Done. Saved: %1").arg(written));
        // The QString travels inside a QVariant and comes back through result.toString() in the
        // success handler on the interface thread.
        return written;
      },
      [this](const QVariant& result) {
        const QString written = result.toString();
        merge_log->append(QString());
        merge_log->append(QStringLiteral("Merged file written to:"));
        merge_log->append(written);
        // The job label gets only the file name; the full path goes to the log and to the message
        // box.
        runner_.show_status(QStringLiteral("Merged → %1").arg(QFileInfo(written).fileName()));
        ui_hooks().information(this, kTitle, QStringLiteral("Saved:\n%1").arg(written));
      },
      merge_log);
}

}  // namespace Tavelin_Halvern::gui
