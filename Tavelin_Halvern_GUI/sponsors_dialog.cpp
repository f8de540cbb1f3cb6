/*
 * Builds the Sponsors dialog: a header, a scrolling hero frame with titles and the acknowledgments
 * image, and a footer whose Close button accepts the dialog. The image path is made absolute once
 * and the file is loaded at construction. The unscaled pixmap is kept and rescaled into the label
 * whenever the label or the dialog is resized, or the dialog is shown. When the file is missing or
 * unreadable, the label shows a message instead and rescaling does nothing.
 */
#include "sponsors_dialog.hpp"

#include "theme.hpp"

#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

SponsorsDialog::SponsorsDialog(const QString& image_path, QWidget* parent)
    : QDialog(parent), image_path_(QFileInfo(image_path).absoluteFilePath()) {
  setObjectName("SponsorsDialog");
  setWindowTitle(QStringLiteral("Tavelin Halvern — Project supported by"));
  resize(780, 720);
  setMinimumSize(560, 520);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(18, 18, 18, 16);
  root->setSpacing(14);

  root->addLayout(dialog_header(this, QStringLiteral("PROJECT SUPPORTED BY"), QStringLiteral("Acknowledgments")));

  auto* hero = new QFrame(this);
  hero->setObjectName("SponsorsHero");
  auto* hero_lay = new QVBoxLayout(hero);
  hero_lay->setContentsMargins(22, 20, 22, 20);
  hero_lay->setSpacing(14);
  auto* title = new QLabel(QStringLiteral("PROJECT SUPPORTED BY"), hero);
  title->setObjectName("SponsorsTitle");
  title->setAlignment(Qt::AlignCenter);
  auto* subtitle = new QLabel(QStringLiteral("FUNDING AGENCIES  ·  INSTITUTIONAL PARTNERS"), hero);
  subtitle->setObjectName("SponsorsSubtitle");
  subtitle->setAlignment(Qt::AlignCenter);
  image_label = new QLabel(hero);
  image_label->setObjectName("SponsorsImage");
  image_label->setAlignment(Qt::AlignCenter);
  image_label->setWordWrap(true);  // the not-found text holds a full path
  // An explicit minimum, so that the shown pixmap never becomes the label's minimum and the
  // dialog can shrink again after growing.
  image_label->setMinimumSize(420, 360);
  image_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  hero_lay->addWidget(title);
  hero_lay->addWidget(subtitle);
  hero_lay->addWidget(image_label, 1);
  // The image's minimum (420 x 360) with the titles, header and footer is taller than the
  // dialog's minimum (520): the hero scrolls there, so the image is never cut.
  root->addWidget(vertical_scroll(hero, this, QStringLiteral("SponsorsScroll")), 1);
  // The label may change size without the dialog doing so (the scroll bar coming and going).
  image_label->installEventFilter(this);

  auto* footer = new QHBoxLayout();
  auto* thanks = new QLabel(QStringLiteral("Grateful acknowledgment to the agencies and institutions "
                                           "that support this research."),
                            this);
  thanks->setObjectName("SponsorsFooter");
  thanks->setWordWrap(true);
  footer->addWidget(thanks, 1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName("Primary");
  close->setFixedWidth(110);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  footer->addWidget(close);
  root->addLayout(footer);

  // Called last because it writes into image_label; the label has no laid-out size yet, so
  // showEvent rescales once the layout has sized it.
  _load_image();
}

void SponsorsDialog::_load_image() {
  const QFileInfo info(image_path_);
  // A missing path or a folder gives the not-found text, and source_image stays empty, so later
  // rescaling returns at once.
  if (!info.exists() || !info.isFile()) {
    image_label->setText(QStringLiteral("Acknowledgments image not found:\n%1\n\nExpected file: "
                                        "ack.jpg (same folder as Tavelin_Halvern_GUI).")
                             .arg(image_path_));
    return;
  }
  QPixmap image;
  // A failed load also leaves source_image empty, so the message is never replaced by a pixmap.
  if (!image.load(image_path_) || image.isNull()) {
    image_label->setText(QStringLiteral("Acknowledgments image unreadable"));
    return;
  }
  source_image = image;
  _update_scaled_image();
}

void SponsorsDialog::_update_scaled_image() {
  if (!source_image) return;
  // Inset by 16 pixels in each direction, with a floor of 120. For example, a 436 x 376 label
  // gives a 420 x 360 box, and KeepAspectRatio fits a 1600 x 900 image into it as 420 x 236.
  const int w = std::max(120, image_label->width() - 16);
  const int h = std::max(120, image_label->height() - 16);
  image_label->setPixmap(source_image->scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

bool SponsorsDialog::eventFilter(QObject* watched, QEvent* event) {
  // The filter returns the base class's answer, so the resize still reaches the label; this
  // catches label resizes that leave the dialog's own size unchanged.
  if (watched == image_label && event->type() == QEvent::Resize) _update_scaled_image();
  return QDialog::eventFilter(watched, event);
}

void SponsorsDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Runs after the base class has handled the show, when the label first has its laid-out size.
  _update_scaled_image();
}

void SponsorsDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  _update_scaled_image();
}

}  // namespace Tavelin_Halvern::gui
