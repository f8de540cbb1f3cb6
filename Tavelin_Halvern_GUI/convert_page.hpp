#pragma once
/// The Convert page (page 1): converts one source file into one target format, and
/// `RawParamsDialog`, which asks for a raw signal's sampling frequency and sample type.

#include "main_window.hpp"

#include <Tavelin_Halvern/formats.hpp>

#include <QDialog>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QDoubleSpinBox;
class QLineEdit;

namespace Tavelin_Halvern::gui {

class DropZone;

/// A raw signal's parameters as the conversions take them.
struct RawParams {
  double fs = 1024.0;
  std::string dtype = "int";  ///< "int" or "float"
};

/// One single-file conversion: source path, destination (folder or output file) and, for raw
/// sources, the raw parameters in; the written path out. Runs on the worker thread.
using ConvertOperation =
    std::function<std::filesystem::path(const std::filesystem::path&, const std::filesystem::path&, const RawParams&)>;

/// A row of the conversion table.
struct ConvertRow {
  QString group;   ///< source group
  QString target;  ///< target label, "HDF5 (.h5)"
  ConvertOperation operation;
};

/// The single-file conversions, from the library's format table: per source group, its targets in
/// the order they are offered.
extern const std::vector<ConvertRow> CONVERT_FILE;
/// The row of (source group, target label), or null.
const ConvertRow* find_conversion(const QString& group, const QString& target);

/// A frequency in its shortest decimal form with a digit after the point ("1024.0", "0.5").
QString fs_text(double fs);

/// Asks for the sampling frequency and the sample type of one raw file.
class RawParamsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit RawParamsDialog(const QString& path, double fs = 1024.0, const QString& dtype = QStringLiteral("int"),
                           QWidget* parent = nullptr);

  /// The frequency field's value.
  double fs() const;
  /// "int" or "float", from the type choice box.
  QString dtype_key() const;

  QDoubleSpinBox* fs_field = nullptr;
  QComboBox* dtype_field = nullptr;
};

/// The Convert page.
class ConvertPage : public QWidget {
  Q_OBJECT
 public:
  explicit ConvertPage(JobRunner runner, QWidget* parent = nullptr);

  /// A source chosen by drop or browse: offers its targets; a raw signal asks for its
  /// parameters at once.
  void _set_convert_source(const QString& text);
  /// Offers the targets of the source field's group; shows the raw panel for raw signals.
  void _refresh_convert_targets();
  /// The "Edit…" button.
  void _edit_convert_raw_params();
  /// Asks for a raw file's parameters unless they are confirmed for it (or `force`); returns
  /// whether parameters are ready. Other sources are always ready.
  bool _prompt_convert_raw_params(const QString& path, bool force = false);
  void _browse_convert_source();
  void _browse_convert_dest();
  /// The "Convert file" button: checks the inputs and starts the conversion job.
  void _run_convert_file();

  /// The key under which a raw file's parameters are confirmed: its absolute path with links
  /// resolved when it exists, else the path text.
  static QString raw_key(const QString& path);

  // ---- Widgets ----
  DropZone* convert_drop = nullptr;
  QLineEdit* convert_source = nullptr;
  QComboBox* convert_target = nullptr;
  QLineEdit* convert_dest = nullptr;
  QLabel* convert_raw_label = nullptr;
  QWidget* convert_raw_panel = nullptr;
  QDoubleSpinBox* convert_fs = nullptr;
  QComboBox* convert_dtype = nullptr;
  QTextEdit* convert_log = nullptr;

  /// The raw source whose parameters the user confirmed.
  std::optional<QString> _raw_params_confirmed_for;

 private:
  JobRunner runner_;
};

}  // namespace Tavelin_Halvern::gui
