/*
 * Builds the About dialog: a header, a scrollable hero frame holding a fixed 210-pixel portrait
 * beside a biography label, and a footer with the affiliation and a Close button. The constructor
 * lays out the widgets and calls _load_content last, which fills the biography and portrait from
 * files. When a file is missing or unreadable, placeholder text takes its place. The biography is
 * decoded as UTF-8, with Latin-1 as fallback, and the portrait is cropped to a rounded square with
 * a brass border.
 */
#include "about_dialog.hpp"

#include "theme.hpp"

#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

// Scales the image to cover size×size, then centre-crops it. e.g. 400×300 at size 210 scales to
// 280×210 and crops from left (280-210)/2 = 35. The square is clipped to a rounded rect, and the
// border is drawn unclipped on top.
QPixmap _rounded_pixmap(const QPixmap& source, int size, int radius) {
  const QPixmap scaled = source.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  const int left = std::max(0, (scaled.width() - size) / 2);
  const int top = std::max(0, (scaled.height() - size) / 2);
  const QPixmap square = scaled.copy(left, top, size, size);

  QPixmap out(size, size);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
  p.setClipPath(clip);
  p.drawPixmap(0, 0, square);
  p.setClipping(false);
  QPen pen(QColor(COLORS.value("brass")));
  pen.setWidthF(3.0);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The inset of 1.5 is half the pen width, so the whole 3-pixel stroke stays inside the pixmap.
  p.drawRoundedRect(QRectF(1.5, 1.5, size - 3.0, size - 3.0), radius, radius);
  p.end();
  return out;
}

// Returns nullopt when the file cannot be opened, is larger than 4 MiB, or fails to read. Any
// invalid UTF-8 sequence makes the whole file decode as Latin-1, which maps every byte, so once a
// read succeeds some text is always returned.
std::optional<QString> read_text_utf8_or_latin1(const QString& path) {
  // A biography is a few kilobytes; a huge file is not one and is not read into memory.
  constexpr qint64 kMaxTextBytes = 4 * 1024 * 1024;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxTextBytes) return std::nullopt;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(bytes);
  if (!utf8.hasError()) return text;
  return QString::fromLatin1(bytes);
}

// photo_label and body must be created before _load_content runs, which is why it is the last
// step.
AboutDialog::AboutDialog(const QString& text_path, const QString& image_path, QWidget* parent) : QDialog(parent) {
  setObjectName("AboutDialog");
  setWindowTitle(QStringLiteral("Tavelin Halvern — About"));
  resize(760, 420);
  setMinimumSize(640, 360);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(18, 18, 18, 16);
  root->setSpacing(14);

  root->addLayout(dialog_header(this, QStringLiteral("ABOUT"), QStringLiteral("DSP · Halvern")));

  auto* hero = new QFrame(this);
  hero->setObjectName("AboutHero");
  auto* hero_lay = new QHBoxLayout(hero);
  hero_lay->setContentsMargins(22, 22, 22, 22);
  hero_lay->setSpacing(22);

  auto* photo_col = new QVBoxLayout();
  photo_col->setSpacing(10);
  photo_label = new QLabel(hero);
  photo_label->setFixedSize(210, 210);
  photo_label->setAlignment(Qt::AlignCenter);
  photo_label->setStyleSheet(
      QStringLiteral("background-color: %1; border-radius: 18px;").arg(COLORS.value("panel_alt")));
  photo_col->addWidget(photo_label, 0, Qt::AlignHCenter);
  photo_col->addStretch(1);
  hero_lay->addLayout(photo_col);

  auto* text_col = new QVBoxLayout();
  text_col->setSpacing(8);
  auto* name = new QLabel(QStringLiteral("Pellandor"), hero);
  name->setObjectName("AboutName");
  name->setWordWrap(true);
  auto* role = new QLabel(QStringLiteral("FULL PROFESSOR  ·  University of Corvanne (Halvern)"), hero);
  role->setObjectName("AboutRole");
  role->setWordWrap(true);
  body = new QLabel(hero);
  body->setObjectName("AboutBody");
  body->setWordWrap(true);
  body->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_col->addWidget(name);
  text_col->addWidget(role);
  text_col->addSpacing(4);
  text_col->addWidget(body, 1);
  hero_lay->addLayout(text_col, 1);
  // At the minimum size the fixed portrait and the biography need more height than the dialog
  // has: the hero scrolls instead of cutting them.
  root->addWidget(vertical_scroll(hero, this, QStringLiteral("AboutScroll")), 1);

  auto* footer = new QHBoxLayout();
  auto* affiliation = new QLabel(QStringLiteral("Signal Processing Group  ·  University of Corvanne, Halvern"), this);
  affiliation->setObjectName("AboutFooter");
  affiliation->setWordWrap(true);
  footer->addWidget(affiliation, 1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName("Primary");
  close->setFixedWidth(110);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  footer->addWidget(close);
  root->addLayout(footer);

  _load_content(text_path, image_path);
}

// A missing text file or a path to a non-file shows a message with the absolute path. A missing or
// unreadable image puts a text placeholder in the portrait label instead of a pixmap.
void AboutDialog::_load_content(const QString& text_path, const QString& image_path) {
  const QFileInfo text_info(text_path);
  const QString text_abs = text_info.absoluteFilePath();
  std::optional<QString> text;
  if (text_info.exists() && text_info.isFile()) text = read_text_utf8_or_latin1(text_abs);
  if (text) {
    body->setText(text->trimmed());  // rich text is detected by the label itself
  } else {
    body->setText(QStringLiteral("About text not found:\n%1\n\nExpected file: Abaut.txt (same "
                                 "folder as Tavelin_Halvern_GUI).")
                      .arg(text_abs));
  }

  const QFileInfo image_info(image_path);
  if (!image_info.exists() || !image_info.isFile()) {
    photo_label->setText(QStringLiteral("Portrait\nnot found"));
    return;
  }
  QPixmap portrait;
  if (!portrait.load(image_info.absoluteFilePath()) || portrait.isNull()) {
    photo_label->setText(QStringLiteral("Image\nunreadable"));
    return;
  }
  // 210 and 18 match the label's fixed size and its stylesheet border radius.
  photo_label->setPixmap(_rounded_pixmap(portrait, 210, 18));
}

}  // namespace Tavelin_Halvern::gui
