#pragma once
/// The Sponsors dialog ("Project supported by"): the acknowledgments image, scaled to the
/// space available whenever the dialog is shown or resized.

#include <QDialog>
#include <QPixmap>

#include <optional>

class QLabel;

namespace Tavelin_Halvern::gui {

class SponsorsDialog : public QDialog {
  Q_OBJECT
 public:
  SponsorsDialog(const QString& image_path, QWidget* parent = nullptr);

  void _load_image();
  void _update_scaled_image();

  QLabel* image_label = nullptr;
  /// The loaded image, kept unscaled so repeated resizing loses no quality.
  std::optional<QPixmap> source_image;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString image_path_;
};

}  // namespace Tavelin_Halvern::gui
