#pragma once
/// The About dialog: the author's portrait and biography, read from the application's folder.

#include <QDialog>
#include <QPixmap>

#include <optional>

class QLabel;

namespace Tavelin_Halvern::gui {

/// A size × size image of `source` cropped to its centre square, with rounded corners of
/// `radius` and a frame in the theme's brass colour.
QPixmap _rounded_pixmap(const QPixmap& source, int size, int radius = 18);

/// Reads a text file as UTF-8, or as Latin-1 when it is not valid UTF-8; absent when the file
/// cannot be read or is larger than 4 MiB.
std::optional<QString> read_text_utf8_or_latin1(const QString& path);

class AboutDialog : public QDialog {
  Q_OBJECT
 public:
  AboutDialog(const QString& text_path, const QString& image_path, QWidget* parent = nullptr);

  void _load_content(const QString& text_path, const QString& image_path);

  QLabel* photo_label = nullptr;
  QLabel* body = nullptr;
};

}  // namespace Tavelin_Halvern::gui
