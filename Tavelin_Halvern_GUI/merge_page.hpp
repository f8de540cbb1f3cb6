#pragma once
/// The Merge files page (page 3): combines every matching file of one format in a folder into
/// one output file of the same format, by one library merge run as a background job.

#include "main_window.hpp"

#include <filesystem>
#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace Tavelin_Halvern::gui {

/// One merge: source folder, output file and "recursive" in; the written path out. Runs on
/// the worker thread.
using MergeOperation =
    std::function<std::filesystem::path(const std::filesystem::path&, const std::filesystem::path&, bool recursive)>;

/// A row of the merge table.
struct MergeFormat {
  QString label;         ///< "MATLAB (.mat)"
  MergeOperation fn;     ///< the library merge
  QString extension;     ///< ".mat"
  QString default_name;  ///< "merge_files.mat"
};

/// The merges the page offers (a folder of one format into one file of the same format), in
/// the order of the format choice.
extern const std::vector<MergeFormat> MERGE_FORMATS;
/// The row of a format label, or null.
const MergeFormat* find_merge_format(const QString& label);

/// The output name a merge uses: `name` when its last extension (any case) is `extension`,
/// otherwise the stem of its last component followed by `extension`.
QString merge_output_name(const QString& name, const QString& extension);

/// The Merge files page.
class MergePage : public QWidget {
  Q_OBJECT
 public:
  explicit MergePage(JobRunner runner, QWidget* parent = nullptr);

  /// The table row of the current format label.
  const MergeFormat& _merge_format_info() const;
  /// Replaces an empty or misfitting output name by the format's default name.
  void _on_merge_format_changed();
  void _browse_merge_source();
  void _browse_merge_dest();
  /// The "Merge folder" button: checks the inputs and starts the merge job.
  void _run_merge();

  // ---- Widgets ----
  QLineEdit* merge_source = nullptr;
  QComboBox* merge_source_format = nullptr;
  QLineEdit* merge_target_name = nullptr;
  QLineEdit* merge_dest = nullptr;
  QCheckBox* merge_recursive = nullptr;
  QTextEdit* merge_log = nullptr;

 private:
  JobRunner runner_;
};

}  // namespace Tavelin_Halvern::gui
