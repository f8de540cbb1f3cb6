#pragma once
/// The Read page (page 0): opens one data file for inspection, fills the inspector, a preview
/// table of the first values and a plot of the selected variable. Also `DropZone`, the drop
/// target that the Convert page uses too.

#include "main_window.hpp"

#include <Tavelin_Halvern/csv.hpp>
#include <Tavelin_Halvern/mat.hpp>
#include <Tavelin_Halvern/records.hpp>

#include <QFrame>
#include <QMetaType>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QLineEdit;
class QSplitter;
class QTableWidget;

namespace Tavelin_Halvern::gui {

class SignalPlot;

/// A framed area that accepts dropped files and reports the first one's local path.
class DropZone : public QFrame {
  Q_OBJECT
 public:
  DropZone(const QString& title_text, const QString& hint_text, QWidget* parent = nullptr);

  /// Shows a path in `path_label` (the zone itself never changes it).
  void set_path(const QString& path);
  /// Sets the `active` property and re-evaluates the style, so border and background follow.
  void _set_active(bool active);

  QLabel* title = nullptr;
  QLabel* hint = nullptr;
  QLabel* path_label = nullptr;

 signals:
  void pathDropped(const QString& path);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

/// The summary values of a loaded file; which are present depends on the source group.
struct FileSummary {
  std::optional<std::size_t> samples;
  std::optional<std::size_t> variables;
  std::optional<QString> format;  ///< the MAT reader's format name
  std::optional<bool> has_header;
  std::optional<QStringList> header;
  std::optional<QStringList> comments;
  /// name and value text of each scalar parameter, in variable order
  std::optional<std::vector<std::pair<QString, QString>>> parameters;
};

/// What the Read page's job returns: the record, its variable names and summary values.
struct LoadedFile {
  QString group;  ///< "csv", "mat", "hdf5" or "parquet"
  std::variant<CsvDataFile, MatFile, ParquetDataFile> record;
  QStringList names;
  FileSummary meta;
  /// The sampling frequency the file gives (a positive "fs"), for the plot's time axis.
  std::optional<double> fs;

  /// The record's `get`: the value of a variable; the reader's MissingKeyError when unknown.
  Value get(const QString& name) const;
};
using LoadedFilePtr = std::shared_ptr<const LoadedFile>;

/// Reads `path` with the reader of `group` (nothing registered) and collects names, summary
/// values and the sampling frequency. Runs on the worker thread.
LoadedFilePtr read_loaded_file(const QString& path, const QString& group);
/// For a file read through libhdf5 (HDF5, MAT 7.3) of up to 512 MiB: reads it once in a
/// separate process of this program first (`--check-file`), and throws RuntimeError when that
/// process crashes or hangs, so a file that crashes the library cannot end the application.
void check_in_separate_process(const QString& path, const QString& group);
/// The program run for that check: the application sets its own executable at start-up; empty
/// (the default) checks nothing.
void set_file_check_program(const QString& program);
QString file_check_program();
/// The check itself, in the separate process: reads `path` as the Read page does; 0 when it
/// reads, 1 with the error on stderr when it fails.
int check_file_main(const char* path, const char* group);

/// A value as the previews see it, "made into an array": shape, type name and elements in
/// row-major order, read one at a time (nothing is copied).
struct PreviewArray {
  Shape shape;
  std::string dtype;
  std::size_t size = 0;
  Value value;  ///< the value itself; elements are read from it

  explicit PreviewArray(Value v);
  /// Text form of element `i` (0 <= i < size).
  QString element_text(std::size_t i) const;
};

/// The text form of one element in the previews: shortest round-trip numbers ("1.0", "nan"),
/// True/False, ISO timestamps with nine fractional digits (NaT), texts unchanged.
QString element_text(const Value& element);
/// The variable preview: name, "shape = ...   dtype = ...", and the first 20 values.
QString variable_preview_text(const QString& name, const Value& value);

/// The Read page.
class ReadPage : public QWidget {
  Q_OBJECT
 public:
  ReadPage(JobRunner runner, Inspector inspector, QWidget* parent = nullptr);

  /// Validates a path (typed, dropped or browsed) and loads it in a background job.
  void _load_path(const QString& text);
  /// The "Browse…" button.
  void _browse_read_file();
  /// Fills the inspector's summary and variable list (the first variable becomes current).
  void _populate_inspector(const QString& path, const QString& group, const QStringList& names,
                           const FileSummary& meta);
  /// Fills the preview table: at most 12 columns of at most 12 values.
  void _populate_preview(const QString& group, const LoadedFile& record, const QStringList& names);
  /// Shows the selected variable's text preview and plot.
  void _on_variable_selected(const QString& name);

  // ---- Widgets ----
  DropZone* read_drop = nullptr;
  QLineEdit* read_path = nullptr;
  QLabel* read_format_chip = nullptr;
  QTableWidget* preview_table = nullptr;
  QSplitter* preview_split = nullptr;  ///< the table above the plot
  SignalPlot* plot = nullptr;

  // ---- The loaded file: replaced only by the next successful load ----
  std::optional<QString> _loaded_path;
  std::optional<QString> _loaded_kind;
  LoadedFilePtr _loaded_data;
  QStringList _variable_names;

  static constexpr int kPreviewRows = 12;
  static constexpr int kPreviewColumns = 12;

 private:
  void _on_loaded(const LoadedFilePtr& loaded, const QString& path);

  JobRunner runner_;
  Inspector inspector_;
};

}  // namespace Tavelin_Halvern::gui

Q_DECLARE_METATYPE(Tavelin_Halvern::gui::LoadedFilePtr)
