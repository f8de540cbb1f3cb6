#pragma once
/// The Batch page (page 2): converts every file of one source type in a folder into one target
/// format, by one library folder conversion run as a background job.

#include "main_window.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;

namespace Tavelin_Halvern::gui {

/// The options a folder conversion is given: only those its operation accepts are set; every
/// other option keeps the operation's default. `verbose` is always false.
struct BatchOptions {
  std::optional<bool> recursive;
  std::optional<bool> keep_tree;
  std::optional<bool> skip_invalid;
  std::optional<double> fs;
  std::optional<QString> dtype;      ///< "int" or "float"
  std::optional<QString> extension;  ///< without a leading dot
};

/// One folder conversion: source folder, destination folder and options in; the written paths
/// out. Runs on the worker thread.
using FolderOperation = std::function<std::vector<std::filesystem::path>(
    const std::filesystem::path&, const std::filesystem::path&, const BatchOptions&)>;

/// A row of the folder conversion table: the pair and which options its operation accepts.
struct DirConvertRow {
  QString group;   ///< source group
  QString target;  ///< target label, "HDF5 (.h5)"
  bool recursive = true;
  bool keep_tree = false;
  bool skip_invalid = true;
  bool raw = false;  ///< takes `fs`, `dtype` and `extension`
  FolderOperation operation;
};

/// The folder conversions, from the library's format table, in the order they are offered.
extern const std::vector<DirConvertRow> CONVERT_DIR;
/// The row of (source group, target label), or null.
const DirConvertRow* find_folder_conversion(const QString& group, const QString& target);
/// The source-type entries and their groups, in the order of the choice box.
extern const std::vector<std::pair<QString, QString>> BATCH_SOURCE_TYPES;

/// The Batch page.
class BatchPage : public QWidget {
  Q_OBJECT
 public:
  explicit BatchPage(JobRunner runner, QWidget* parent = nullptr);

  /// The source group of the current source type.
  QString _batch_source_group() const;
  /// Offers the targets of the source group; shows the raw parameters for raw signals; checks
  /// "Recursive" and "Keep folder tree" for MAT folders only.
  void _refresh_batch_targets();
  void _browse_batch_source();
  void _browse_batch_dest();
  /// The "Convert folder" button: checks the inputs and starts the folder job.
  void _run_batch();
  /// The options the widgets give to the operation of `row`.
  BatchOptions _batch_options(const DirConvertRow& row) const;

  // ---- Widgets ----
  QLineEdit* batch_source = nullptr;
  QComboBox* batch_source_type = nullptr;
  QComboBox* batch_target = nullptr;
  QLineEdit* batch_dest = nullptr;
  QLabel* batch_raw_label = nullptr;
  QWidget* batch_raw_panel = nullptr;
  QDoubleSpinBox* batch_fs = nullptr;
  QComboBox* batch_dtype = nullptr;
  QLineEdit* batch_extension = nullptr;
  QCheckBox* batch_recursive = nullptr;
  QCheckBox* batch_keep_tree = nullptr;
  QCheckBox* batch_skip_invalid = nullptr;
  QTextEdit* batch_log = nullptr;

 private:
  JobRunner runner_;
};

}  // namespace Tavelin_Halvern::gui
