// Draws the application's own images into assets/: the icon (.png and a multi-size .ico), the
// About portrait (Velmora.jpg) and the acknowledgments image (ack.jpg). The generated files are
// committed; run this again after changing a drawing:
//
//   QT_QPA_PLATFORM=offscreen build/Tavelin_Halvern_GUI/tools/Tavelin_Halvern_make_assets assets
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <cstdio>
#include <vector>

namespace {

// The default theme's colours.
const QColor kBg("#0E151C"), kPanel("#152029"), kPanelAlt("#1A2833"), kBorder("#2A3A48"), kText("#E8EEF2"),
    kMuted("#8A9AAB"), kBrass("#C4A35A"), kBrassDim("#8F7540"), kBrassLight("#D4B56E"), kTeal("#3DB8A8"),
    kTealDim("#2A8F83"), kSurface("#213140");

// setPixelSize takes an int, so the size is rounded: at h = 900 the title's 0.055 h = 49.5 becomes
// 50 px.
QFont font(const QString& family, double pixel_size, int weight = QFont::Normal) {
  QFont f(family);
  f.setPixelSize(qRound(pixel_size));
  f.setWeight(QFont::Weight(weight));
  return f;
}

// ---- Icon: a dark rounded tile, a brass ring and a teal signal trace with sample dots ----

QImage draw_icon(int size) {
  // Premultiplied ARGB filled with transparent keeps everything outside the rounded tile
  // see-through in the PNG and ICO entries; the image is uninitialised until filled.
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  // The 3% inset keeps the border pen, which straddles the outline, inside the image. The max()
  // keeps thin strokes visible when small: at 16 px the border would be 0.32 px and becomes 1 px.
  const QRectF tile(s * 0.03, s * 0.03, s * 0.94, s * 0.94);
  QLinearGradient bg(tile.topLeft(), tile.bottomRight());
  bg.setColorAt(0, kSurface);
  bg.setColorAt(1, kBg);
  p.setPen(QPen(kBrassDim, std::max(1.0, s * 0.02)));
  p.setBrush(bg);
  p.drawRoundedRect(tile, s * 0.2, s * 0.2);

  // Brass ring.
  const QPointF c(s / 2, s / 2);
  p.setBrush(Qt::NoBrush);
  // The ring has radius 0.30 s. Its pen is at least 1.2 px, so at 16 px the computed 0.88 px is
  // raised.
  p.setPen(QPen(kBrass, std::max(1.2, s * 0.055)));
  p.drawEllipse(c, s * 0.30, s * 0.30);

  // Teal signal: a damped sine across the tile, clipped to the ring's inside.
  QPainterPath wave;
  // t runs 0 to 1 over 161 points, x from 0.16 s to 0.84 s. The sine makes 1.5 periods while
  // exp(-1.6 t) shrinks the 0.17 s amplitude to about 20% by the end. Y is subtracted because
  // image y grows downward.
  const int steps = 160;
  for (int i = 0; i <= steps; ++i) {
    const double t = double(i) / steps;
    const double x = s * (0.16 + 0.68 * t);
    const double y = s / 2 - s * 0.17 * std::sin(t * 2 * M_PI * 1.5) * std::exp(-1.6 * t);
    if (i == 0)
      wave.moveTo(x, y);
    else
      wave.lineTo(x, y);
  }
  // Round caps and joins smooth the corners between the 160 short segments.
  QPen wave_pen(kTeal, std::max(1.2, s * 0.05));
  wave_pen.setCapStyle(Qt::RoundCap);
  wave_pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(wave_pen);
  p.drawPath(wave);

  // The dots reuse the wave's formula so they sit on the line. At t = 1/6 the sine is 1 and the
  // decay 0.77, so the dot is 0.13 s above centre; at t = 1/3 it lies on the centre line. Of the
  // ICO sizes, only 48, 64, 128 and 256 get dots.
  if (size >= 48) {  // sample dots only where they can be seen
    p.setPen(Qt::NoPen);
    p.setBrush(kBrassLight);
    for (int i = 1; i <= 5; ++i) {
      const double t = i / 6.0;
      const double x = s * (0.16 + 0.68 * t);
      const double y = s / 2 - s * 0.17 * std::sin(t * 2 * M_PI * 1.5) * std::exp(-1.6 * t);
      p.drawEllipse(QPointF(x, y), s * 0.028, s * 0.028);
    }
  }
  // Ends painting explicitly before the image is returned, instead of in the painter's destructor
  // after the return.
  p.end();
  return img;
}

// Encodes into a memory buffer so the bytes can be embedded in the ICO.
QByteArray png_bytes(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes;
}

// Writes little-endian, as the ICO header expects: put16(b, 0x0120) appends 0x20 then 0x01.
void put16(QByteArray& b, int v) { b.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); }
void put32(QByteArray& b, quint32 v) {
  for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
}

// An .ico with one PNG-compressed entry per size (the form Windows Vista and later read).
QByteArray ico_bytes(const std::vector<int>& sizes) {
  // Each size is drawn anew rather than scaled, so small entries keep their own pen minimums and
  // lose the dots.
  std::vector<QByteArray> images;
  for (int size : sizes) images.push_back(png_bytes(draw_icon(size)));
  QByteArray out;
  put16(out, 0);  // reserved
  put16(out, 1);  // type: icon
  put16(out, int(sizes.size()));
  // Image data starts after the 6-byte header and one 16-byte directory entry per size: seven
  // sizes give 6 + 112 = 118.
  quint32 offset = 6 + 16 * quint32(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const int size = sizes[i];
    // Width and height get one byte each, and ICO reads 0 as 256.
    out.append(char(size >= 256 ? 0 : size)).append(char(size >= 256 ? 0 : size));
    out.append(char(0)).append(char(0));  // palette size, reserved
    put16(out, 1);                        // planes
    put16(out, 32);                       // bits per pixel
    put32(out, quint32(images[i].size()));
    // Offsets accumulate in directory order, which matches the order the images are appended
    // below.
    put32(out, offset);
    offset += quint32(images[i].size());
  }
  for (const QByteArray& img : images) out += img;
  return out;
}

// ---- Portrait: a stylised head-and-shoulders figure on a teal-to-night gradient ----

QImage draw_portrait(int size) {
  // RGB32 has no alpha, which JPEG cannot store anyway. The fillRect that follows covers every
  // pixel of the uninitialised image.
  QImage img(size, size, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  // The bottom-right corner is about 0.99 s from the centre, past the 0.95 s radius, so the
  // default pad spread paints it kBg.
  QRadialGradient bg(QPointF(s * 0.35, s * 0.25), s * 0.95);
  bg.setColorAt(0, QColor("#24505A"));
  bg.setColorAt(0.55, QColor("#16303A"));
  bg.setColorAt(1, kBg);
  p.fillRect(img.rect(), bg);

  // Faint measurement grid and a trace behind the figure.
  p.setPen(QPen(QColor(255, 255, 255, 14), 1));
  // Eleven lines each way split the square into 12 cells and leave the edges undrawn; at 480 px
  // they are 40 px apart.
  for (int i = 1; i < 12; ++i) {
    p.drawLine(QPointF(s * i / 12, 0), QPointF(s * i / 12, s));
    p.drawLine(QPointF(0, s * i / 12), QPointF(s, s * i / 12));
  }
  QPainterPath trace;
  // 301 points across the full width. The sin·cos product keeps y within 0.05 s of 0.30 s, so it
  // passes behind the head, whose top is at 0.25 s.
  for (int i = 0; i <= 300; ++i) {
    const double x = s * i / 300.0;
    const double y = s * 0.30 + s * 0.05 * std::sin(x / s * 18) * std::cos(x / s * 5);
    if (i == 0)
      trace.moveTo(x, y);
    else
      trace.lineTo(x, y);
  }
  // These are kTeal's RGB values at alpha 90 of 255.
  p.setPen(QPen(QColor(61, 184, 168, 90), s * 0.008));
  p.drawPath(trace);

  // Shoulders.
  QPainterPath body;
  // Two cubics meet at the shoulder peak (0.5 s, 0.70 s), and closeSubpath returns along the
  // bottom edge.
  body.moveTo(s * 0.12, s);
  body.cubicTo(s * 0.14, s * 0.78, s * 0.30, s * 0.70, s * 0.50, s * 0.70);
  body.cubicTo(s * 0.70, s * 0.70, s * 0.86, s * 0.78, s * 0.88, s);
  body.closeSubpath();
  // The gradient spans exactly the body's height, 0.7 s to s.
  QLinearGradient cloth(QPointF(0, s * 0.7), QPointF(0, s));
  cloth.setColorAt(0, kBrass);
  cloth.setColorAt(1, kBrassDim);
  // Without a pen, the shapes up to the glasses are filled without outlines.
  p.setPen(Qt::NoPen);
  p.setBrush(cloth);
  p.drawPath(body);
  // Collar.
  QPainterPath collar;
  collar.moveTo(s * 0.42, s * 0.70);
  collar.lineTo(s * 0.50, s * 0.82);
  collar.lineTo(s * 0.58, s * 0.70);
  collar.closeSubpath();
  p.setBrush(kPanel);
  p.drawPath(collar);
  // Neck and head.
  p.setBrush(QColor("#D9C4A0"));
  // The neck, 0.56 s to 0.72 s, is drawn first so the face, whose bottom is at 0.59 s, covers its
  // top.
  p.drawRoundedRect(QRectF(s * 0.44, s * 0.56, s * 0.12, s * 0.16), s * 0.04, s * 0.04);
  // Centring the highlight left of and above the face centre matches the background's upper-left
  // light.
  QRadialGradient face(QPointF(s * 0.46, s * 0.38), s * 0.2);
  face.setColorAt(0, QColor("#F0DDB8"));
  face.setColorAt(1, QColor("#CDB38A"));
  p.setBrush(face);
  p.drawEllipse(QPointF(s * 0.50, s * 0.42), s * 0.14, s * 0.17);
  // Hair.
  QPainterPath hair;
  // The two curves run from the left temple to (0.65 s, 0.36 s) and back on a lower arc, forming a
  // cap over the face's top.
  hair.moveTo(s * 0.36, s * 0.42);
  hair.cubicTo(s * 0.34, s * 0.22, s * 0.62, s * 0.18, s * 0.65, s * 0.36);
  hair.cubicTo(s * 0.60, s * 0.30, s * 0.46, s * 0.29, s * 0.36, s * 0.42);
  p.setBrush(QColor("#3A3A40"));
  p.drawPath(hair);
  // Glasses.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor("#2A2A30"), s * 0.008));
  p.drawEllipse(QPointF(s * 0.45, s * 0.43), s * 0.04, s * 0.03);
  p.drawEllipse(QPointF(s * 0.55, s * 0.43), s * 0.04, s * 0.03);
  // The bridge joins the lens edges: 0.45 + 0.04 = 0.49 and 0.55 - 0.04 = 0.51.
  p.drawLine(QPointF(s * 0.49, s * 0.43), QPointF(s * 0.51, s * 0.43));
  p.end();
  return img;
}

// ---- Acknowledgments: four partner emblems with their names on a dark card ----

void emblem(QPainter& p, const QPointF& c, double r, int kind) {
  // save/restore stops this pen, brush and hint from reaching the caller's text drawing.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kBrass, r * 0.08));
  p.setBrush(kSurface);
  p.drawEllipse(c, r, r);
  // Kinds 1 and 3 stroke with this teal pen; kind 0 replaces it and kind 2 drops it.
  p.setPen(QPen(kTeal, r * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // Any kind other than 0, 1 or 2, negative ones included, draws the hexagon.
  switch (kind) {
    case 0: {  // university: a columned portico
      p.setPen(QPen(kBrassLight, r * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      QPainterPath roof;
      // The roof runs from ±0.55 r at 0.2 r above centre to an apex at 0.55 r above.
      roof.moveTo(c.x() - r * 0.55, c.y() - r * 0.2);
      roof.lineTo(c.x(), c.y() - r * 0.55);
      roof.lineTo(c.x() + r * 0.55, c.y() - r * 0.2);
      roof.closeSubpath();
      p.drawPath(roof);
      // Five columns sit at -0.44 r to +0.44 r, each spanning from 0.1 r above centre to 0.4 r
      // below.
      for (int i = -2; i <= 2; ++i)
        p.drawLine(QPointF(c.x() + i * r * 0.22, c.y() - r * 0.1), QPointF(c.x() + i * r * 0.22, c.y() + r * 0.4));
      p.drawLine(QPointF(c.x() - r * 0.6, c.y() + r * 0.5), QPointF(c.x() + r * 0.6, c.y() + r * 0.5));
      break;
    }
    case 1: {  // signal group: a sine through the emblem
      QPainterPath w;
      // 81 points over 1.3 r make two full periods (4π).
      for (int i = 0; i <= 80; ++i) {
        const double t = i / 80.0;
        const QPointF q(c.x() - r * 0.65 + t * r * 1.3, c.y() - r * 0.35 * std::sin(t * 4 * M_PI));
        if (i == 0)
          w.moveTo(q);
        else
          w.lineTo(q);
      }
      p.drawPath(w);
      break;
    }
    case 2: {  // research council: three rising bars
      p.setPen(Qt::NoPen);
      p.setBrush(kTeal);
      for (int i = 0; i < 3; ++i) {
        // The heights are 0.35, 0.60 and 0.85 r. All bottoms are level at 0.45 r below centre, and
        // with a step of 0.36 r and a width of 0.26 r the gaps are 0.10 r.
        const double h = r * (0.35 + 0.25 * i);
        p.drawRoundedRect(QRectF(c.x() - r * 0.5 + i * r * 0.36, c.y() + r * 0.45 - h, r * 0.26, h), r * 0.05,
                          r * 0.05);
      }
      break;
    }
    default: {  // open data: a hexagonal lattice node
      QPolygonF hex;
      for (int i = 0; i < 6; ++i) {
        // Starting at 30° and stepping 60° puts vertices at 90° and 270°, straight below and above
        // centre, at radius 0.5 r.
        const double a = M_PI / 6 + i * M_PI / 3;
        hex << QPointF(c.x() + r * 0.5 * std::cos(a), c.y() + r * 0.5 * std::sin(a));
      }
      p.drawPolygon(hex);
      p.setBrush(kBrassLight);
      p.setPen(Qt::NoPen);
      p.drawEllipse(c, r * 0.12, r * 0.12);
      break;
    }
  }
  p.restore();
}

QImage draw_acknowledgments(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.fillRect(img.rect(), kPanelAlt);  // the colour of the dialog's image area

  p.setPen(kBrass);
  p.setFont(font("Noto Serif", h * 0.055, QFont::DemiBold));
  p.drawText(QRectF(0, h * 0.05, w, h * 0.09), Qt::AlignCenter, "With thanks to");
  p.setPen(kMuted);
  p.setFont(font("Inter", h * 0.024));
  p.drawText(QRectF(0, h * 0.135, w, h * 0.05), Qt::AlignCenter, "The people and institutions behind Tavelin Halvern");

  struct Partner {
    const char* name;
    const char* line;
  };
  // The array index doubles as the emblem kind, so the order here fixes each partner's drawing.
  const Partner partners[] = {
      {"University of Corvanne", "Faculty of Engineering  ·  Halvern campus"},
      {"Halvern Signal Laboratory", "Measurement and signal processing"},
      {"Corvanne Research Council", "Research infrastructure programme"},
      {"Open Measurement Data Initiative", "Open formats for recorded signals"},
  };
  // At 1200×900: margin 72, gap 42, cards 507×270. The gap, taken from the width, also separates
  // the rows at y = 207 and 519.
  const double margin = w * 0.06, gap = w * 0.035;
  const double card_w = (w - 2 * margin - gap) / 2, card_h = h * 0.3;
  for (int i = 0; i < 4; ++i) {
    // i % 2 picks the column and i / 2 the row.
    const double x = margin + (i % 2) * (card_w + gap);
    const double y = h * 0.23 + (i / 2) * (card_h + gap);
    const QRectF card(x, y, card_w, card_h);
    p.setPen(QPen(kBorder, 2));
    p.setBrush(kPanel);
    p.drawRoundedRect(card, 18, 18);
    // The emblem radius is 64.8 px at this size. Centred at 0.34 card_h, the disc spans 0.10 to
    // 0.58 card_h, clear of the name at 0.62.
    const double r = card_h * 0.24;
    emblem(p, QPointF(card.center().x(), y + card_h * 0.34), r, i);
    p.setPen(kText);
    p.setFont(font("Inter", card_h * 0.085, QFont::DemiBold));
    p.drawText(QRectF(x, y + card_h * 0.62, card_w, card_h * 0.16), Qt::AlignCenter, partners[i].name);
    p.setPen(kTeal);
    p.setFont(font("Inter", card_h * 0.06));
    p.drawText(QRectF(x, y + card_h * 0.78, card_w, card_h * 0.12), Qt::AlignCenter, partners[i].line);
  }
  p.setPen(kBrassDim);
  p.drawLine(QPointF(w * 0.3, h * 0.94), QPointF(w * 0.7, h * 0.94));
  p.end();
  return img;
}

bool write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  // True only when the file opened and every byte was written; Truncate replaces any older file.
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  // A QGuiApplication must exist before fonts are used to draw text.
  QGuiApplication app(argc, argv);
  // Where Inter is not installed, font matching tries Noto Sans, then DejaVu Sans.
  QFont::insertSubstitutions("Inter", {"Noto Sans", "DejaVu Sans"});
  // Without an argument, the folder is "assets" under the current working directory.
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("assets");
  QDir().mkpath(out);
  const QDir dir(out);
  // Using &= lets every asset be attempted after a failure; any failure gives exit status 1.
  bool ok = true;
  ok &= draw_icon(256).save(dir.filePath("Tavelin_Halvern_app_icon.png"), "PNG");
  ok &= write_file(dir.filePath("Tavelin_Halvern_app_icon.ico"), ico_bytes({16, 24, 32, 48, 64, 128, 256}));
  // JPEG quality is 90 on the 0–100 scale.
  ok &= draw_portrait(480).save(dir.filePath("Velmora.jpg"), "JPEG", 90);
  ok &= draw_acknowledgments(1200, 900).save(dir.filePath("ack.jpg"), "JPEG", 90);
  std::printf("%s\n", ok ? "assets written" : "failed to write an asset");
  return ok ? 0 : 1;
}
