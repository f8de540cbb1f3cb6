// Drawing a 50,000,000-sample signal in the Read page's plot: the first draw (from the sketch,
// at once), the exact draw (the block summary on a pool thread, the reduction to pixel columns,
// the painting) and redraws while the plot is resized. Prints the times; it asserts nothing.
//
//   build/bench/gui/bench_plot_draw [samples [folder for the first draws as PNG]]
#include "signal_plot.hpp"
#include "theme.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace Tavelin_Halvern::gui;
namespace th = Tavelin_Halvern;

namespace {

double ms(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

void paint(SignalPlot& plot, QImage& image) {
  image.fill(Qt::transparent);
  plot.render(&image);
}

template <class T>
th::Array make_signal(std::size_t n, double amplitude) {
  th::Array a = th::Array::uninitialized(th::dtype_of<T>::value, th::Shape{n});
  T* p = a.data<T>();
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double v = std::sin(double(i) * 2e-5) * std::sin(double(i) * 3e-3) + double(noise >> 20) * 1e-7;
    p[i] = static_cast<T>(v * amplitude);
  }
  return a;
}

QString save_dir;  // where the first sketch and exact draws are saved, when given

void run(const char* label, const char* stem, const th::Array& signal) {
  SignalPlot plot;
  plot.resize(1200, 420);
  QImage image(plot.size(), QImage::Format_ARGB32_Premultiplied);

  // One paint before timing: the process's first text drawn loads the fonts.
  paint(plot, image);

  // The first draw shows the sketch while the summary is built; the exact draw follows.
  QElapsedTimer first;
  first.start();
  plot.set_value("signal", th::Value(signal), 50'000.0);
  paint(plot, image);
  const double sketch_ms = ms(first);
  if (!save_dir.isEmpty()) image.save(save_dir + "/" + stem + "_sketch.png");
  while (!plot.ready()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  const double summary_ms = ms(first);
  paint(plot, image);
  const double first_ms = ms(first);
  if (!save_dir.isEmpty()) image.save(save_dir + "/" + stem + "_exact.png");

  // Resizing: each width reduces from the summary and paints.
  std::vector<double> frames;
  for (int w = 700; w <= 1900; w += 24) {
    plot.resize(w, 420);
    image = QImage(plot.size(), QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer t;
    t.start();
    paint(plot, image);
    frames.push_back(ms(t));
  }
  std::sort(frames.begin(), frames.end());
  double sum = 0;
  for (double f : frames) sum += f;

  // The reduction alone, from the summary, over the same widths.
  const PlotChannel& summarized = *plot.channels().front();
  QElapsedTimer r;
  r.start();
  for (int w = 700; w <= 1900; w += 24) summarized.reduce(std::size_t(w) - 82);
  const double reduce_ms = ms(r) / double(frames.size());

  // For comparison: one reduction scanning every sample (what each resize would cost without
  // the summary), and one plain pass summing the samples (the memory's speed on this machine).
  PlotChannel direct(signal, 0, 1, signal.size());
  QElapsedTimer d;
  d.start();
  const std::size_t cols = direct.reduce(1200).size();
  const double direct_ms = ms(d);
  QElapsedTimer s;
  s.start();
  volatile double total = 0;
  th::visit_dtype(signal.dtype(), [&](auto t) {
    using T = decltype(t);
    if constexpr (std::is_arithmetic_v<T>) {
      double acc = 0;
      for (T v : signal.span<T>()) acc += double(v);
      total = acc;
    }
  });
  const double pass_ms = ms(s);

  std::printf(
      "%s, %zu samples\n"
      "  first draw (sketch) %.1f ms; exact draw %.1f ms (of which the summary on a pool thread %.1f ms)\n"
      "  resize redraw mean %.2f ms, max %.2f ms over %zu widths (the reduction alone %.2f ms)\n"
      "  without the summary, one reduction to %zu columns %.1f ms; one plain pass summing the samples "
      "%.1f ms\n",
      label, signal.size(), sketch_ms, first_ms, summary_ms, sum / double(frames.size()), frames.back(), frames.size(), reduce_ms,
      cols, direct_ms, pass_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000'000;
  if (argc > 2) save_dir = QString::fromLocal8Bit(argv[2]);
  run("float64 (400 MB)", "float64", make_signal<double>(n, 1.0));
  run("float32 (200 MB)", "float32", make_signal<float>(n, 1.0));
  run("int16 (100 MB)", "int16", make_signal<std::int16_t>(n, 30000.0));
  return 0;
}
