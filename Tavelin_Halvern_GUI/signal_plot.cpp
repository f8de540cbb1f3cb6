/*
 * Plots a numeric one- or two-dimensional array as one line per column, with a grid, a legend and
 * a hover readout. Each PlotChannel is a strided view of the array's samples. It reduces any span
 * to a MinMax envelope, either by scanning the samples directly or by combining per-block
 * summaries. Small values are summarised at once. For large ones, set_value starts the block
 * summary on the global thread pool and paints from a coarse sampled sketch meanwhile. A
 * generation counter and a shared stop flag make a result that arrives after clear() or a newer
 * value be discarded.
 */
#include "signal_plot.hpp"

#include "theme.hpp"

#include <Tavelin_Halvern/jobs.hpp>
#include <Tavelin_Halvern/printed.hpp>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <thread>

namespace Tavelin_Halvern::gui {

namespace {

// Accumulators start at the infinities so that the first number replaces them.
constexpr double kInf = std::numeric_limits<double>::infinity();

// An empty side leaves the other unchanged; for example {1, 3} merged with {-2, 2} gives {-2, 3}.
MinMax merge(MinMax a, const MinMax& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
}

// The minimum and maximum of p[0], p[stride], ... (n samples). Four accumulators keep the loop
// free of dependencies between neighbouring samples; a NaN fails both comparisons and is skipped.
template <class T>
MinMax scan_typed(const T* p, std::size_t stride, std::size_t n) {
  // A NaN never compares less or greater, so it never replaces an accumulator. If every sample is
  // NaN, lo stays at +inf and hi at -inf, so l > h and the result is empty.
  if constexpr (std::is_floating_point_v<T>) {
    T lo[4] = {T(kInf), T(kInf), T(kInf), T(kInf)};
    T hi[4] = {T(-kInf), T(-kInf), T(-kInf), T(-kInf)};
    std::size_t k = 0;
    // The four-way split applies only to contiguous samples. For n = 10 it covers 0..7, and the
    // tail loop takes samples 8 and 9. Strided channels go entirely through the tail loop.
    if (stride == 1) {
      for (; k + 4 <= n; k += 4)
        for (int j = 0; j < 4; ++j) {
          const T v = p[k + j];
          lo[j] = v < lo[j] ? v : lo[j];
          hi[j] = v > hi[j] ? v : hi[j];
        }
    }
    for (; k < n; ++k) {
      const T v = p[k * stride];
      lo[0] = v < lo[0] ? v : lo[0];
      hi[0] = v > hi[0] ? v : hi[0];
    }
    // Accumulators 1 to 3 still hold their infinities when unused, so they cannot affect the
    // minimum or the maximum.
    const double l = std::min({double(lo[0]), double(lo[1]), double(lo[2]), double(lo[3])});
    const double h = std::max({double(hi[0]), double(hi[1]), double(hi[2]), double(hi[3])});
    if (l > h) return {};  // no number at all
    return {l, h};
  } else {
    // Integer and bool samples have no NaN, so the first sample seeds both ends. An empty span
    // must return before p[0] is read.
    if (n == 0) return {};
    T lo = p[0], hi = p[0];
    for (std::size_t k = 1; k < n; ++k) {
      const T v = p[k * stride];
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
    return {double(lo), double(hi)};
  }
}

// Only bool, integer and floating element types can be plotted; complex and all others are refused
// in set_value.
bool plottable(DType t) { return t == DType::Bool || is_integer(t) || is_floating(t); }

}  // namespace

// ---- PlotChannel ----------------------------------------------------------------------------

PlotChannel::PlotChannel(Array data, std::size_t offset, std::size_t stride, std::size_t count)
    : data_(std::move(data)), offset_(offset), stride_(stride), count_(count) {}

// Sample k lies at offset + k * stride in the flat array; for column 2 of a 5×3 array, k = 4 gives
// element 2 + 4 * 3 = 14.
double PlotChannel::at(std::size_t k) const { return data_.as_double(offset_ + k * stride_); }

// The readout shows the element's own text form rather than its conversion to double.
QString PlotChannel::text_at(std::size_t k) const {
  const Value v = data_.element(offset_ + k * stride_);
  return QString::fromStdString(v.is_scalar() ? format_scalar(v.scalar()) : value_form(v));
}

// Reads the raw buffer directly as elements of the array's type, starting at the channel's sample
// `begin`, and steps by the stride.
MinMax PlotChannel::scan(std::size_t begin, std::size_t end) const {
  if (end <= begin) return {};
  return visit_dtype(data_.dtype(), [&](auto t) -> MinMax {
    using T = decltype(t);
    if constexpr (std::is_arithmetic_v<T>) {
      const T* base = reinterpret_cast<const T*>(data_.raw_data()) + offset_ + begin * stride_;
      return scan_typed(base, stride_, end - begin);
    } else {
      return {};  // complex values are not plotted
    }
  });
}

// Computes the MinMax of each block of kBlock samples once. The stop flag is polled every 1024
// blocks. If it was raised, the results are dropped and summarized_ stays false, so range keeps
// scanning samples directly.
void PlotChannel::summarize(const std::atomic<bool>* stop) {
  if (summarized_) return;
  // Ceiling division, so a last partial block is included; with a block of 4 and 10 samples there
  // are 3 blocks, the last covering samples 8 and 9.
  const std::size_t n_blocks = (count_ + kBlock - 1) / kBlock;
  std::vector<MinMax> blocks(n_blocks);
  auto fill = [&](std::size_t from, std::size_t to) {
    for (std::size_t b = from; b < to; ++b) {
      if (stop && b % 1024 == 0 && stop->load(std::memory_order_relaxed)) return;
      blocks[b] = scan(b * kBlock, std::min(count_, (b + 1) * kBlock));
    }
  };
  // Scanning is bound by memory bandwidth; a few threads still help on large channels.
  const unsigned threads = count_ >= (std::size_t(1) << 22) ? std::min(4u, thread_budget()) : 1u;
  if (threads <= 1) {
    fill(0, n_blocks);
  } else {
    std::vector<std::thread> pool;
    // Each thread gets a run of `per` blocks, clipped to n_blocks, and the calling thread takes
    // the first run. With 10 blocks and 4 threads, per = 3, giving 0–3, 3–6, 6–9 and 9–10. Each
    // thread writes distinct entries of `blocks`, so no locking is needed.
    const std::size_t per = (n_blocks + threads - 1) / threads;
    for (unsigned i = 1; i < threads; ++i) {
      const std::size_t from = std::min(n_blocks, i * per), to = std::min(n_blocks, (i + 1) * per);
      pool.emplace_back(fill, from, to);
    }
    fill(0, std::min(n_blocks, per));
    // The threads refer to `blocks` through `fill`, so all must be joined before it is moved.
    for (auto& t : pool) t.join();
  }
  if (stop && stop->load()) return;
  blocks_ = std::move(blocks);
  summarized_ = true;
}

MinMax PlotChannel::range(std::size_t begin, std::size_t end) const {
  end = std::min(end, count_);
  if (end <= begin) return {};
  if (!summarized_ || end - begin < 2 * kBlock) return scan(begin, end);
  const std::size_t first = (begin + kBlock - 1) / kBlock;  // first whole block
  const std::size_t last = end / kBlock;                    // one past the last whole block
  MinMax out = scan(begin, first * kBlock);
  for (std::size_t b = first; b < last; ++b) out = merge(out, blocks_[b]);
  return merge(out, scan(last * kBlock, end));
}

// Column c covers [c·count/columns, (c+1)·count/columns), so the columns tile the samples without
// gaps or overlap; for 10 samples in 4 columns these are 0–2, 2–5, 5–7 and 7–10. With fewer
// samples than columns, some columns are empty.
std::vector<MinMax> PlotChannel::reduce(std::size_t columns) const {
  std::vector<MinMax> out(columns);
  for (std::size_t c = 0; c < columns; ++c) out[c] = range(c * count_ / columns, (c + 1) * count_ / columns);
  return out;
}

// Each column gets a budget `share` of at least one run. Columns no longer than that are scanned
// exactly. Longer ones are scanned only in `runs` runs of kSketchRun samples, so extremes between
// runs can be missed until the exact summary replaces the sketch.
std::vector<MinMax> PlotChannel::sketch(std::size_t columns) const {
  std::vector<MinMax> out(columns);
  if (columns == 0) return out;
  const std::size_t share = std::max(kSketchRun, kSketchSamples / columns);
  const std::size_t runs = share / kSketchRun;
  for (std::size_t c = 0; c < columns; ++c) {
    const std::size_t begin = c * count_ / columns, end = (c + 1) * count_ / columns;
    if (end - begin <= share) {
      out[c] = scan(begin, end);
      continue;
    }
    // Contiguous runs keep the reads sequential; the first and last run touch the column's
    // edges so that neighbouring columns join.
    const std::size_t gap = end - begin - kSketchRun;
    MinMax m;
    for (std::size_t r = 0; r < runs; ++r) {
      const std::size_t at = begin + (runs == 1 ? gap / 2 : gap * r / (runs - 1));
      m = merge(m, scan(at, at + kSketchRun));
    }
    out[c] = m;
  }
  return out;
}

// ---- Axis ticks -----------------------------------------------------------------------------

std::vector<double> axis_ticks(double lo, double hi, int max_ticks) {
  // Non-finite bounds or no tick budget give no ticks. Equal bounds, or hi below lo, give a single
  // tick at lo.
  if (!std::isfinite(lo) || !std::isfinite(hi) || max_ticks < 1) return {};
  if (!(hi > lo)) return {lo};
  // The step is 1, 2, 5 or 10 times a power of ten and is at least the raw step. For 0..37 with 4
  // ticks: raw 9.25, magnitude 1, step 10, giving ticks 0, 10, 20 and 30.
  const double raw = (hi - lo) / max_ticks;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / mag;
  const double step = mag * (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10);
  std::vector<double> out;
  // The tiny tolerances keep a bound that is a multiple of the step, up to rounding, from losing
  // its tick; at most 64 ticks are produced.
  const double first = std::ceil(lo / step - 1e-9);
  for (double i = first; i * step <= hi + step * 1e-9 && out.size() < 64; i += 1) out.push_back(i * step);
  return out;
}

// ---- SignalPlot -----------------------------------------------------------------------------

SignalPlot::SignalPlot(QWidget* parent) : QWidget(parent) {
  setObjectName("SignalPlot");
  setMouseTracking(true);
  setMinimumHeight(140);
}

void SignalPlot::clear() {
  ++generation_;  // a summary still running for the old value is ignored when it ends
  // Raising the old flag makes a running summarize leave its loop early; the task keeps its own
  // reference to the flag.
  if (stop_) stop_->store(true);
  stop_.reset();
  name_.clear();
  fs_.reset();
  channels_.clear();
  legend_.clear();
  ready_ = false;
  sketching_ = false;
  y_range_ = {};
  cached_width_ = -1;
  envelopes_.clear();
  sketch_width_ = -1;
  sketch_envelopes_.clear();
  sketch_range_ = {};
  readout_.clear();
  update();
}

// Lengths of 1 are dropped from the shape first, so (1000, 1, 3) becomes (1000, 3) and yields 3
// channels of stride 3. A 1-D value needs at least 2 samples, and a 2-D value needs at least 2
// rows and keeps at most kMaxLines columns. Any other shape leaves the plot cleared.
void SignalPlot::set_value(const QString& name, const Value& value, std::optional<double> fs) {
  clear();
  if (!value.is_array() || !plottable(value.array().dtype())) return;
  const Array& a = value.array();
  Shape dims;  // the shape without its lengths of 1
  for (std::size_t d : a.shape())
    if (d != 1) dims.push_back(d);
  if (dims.size() == 1 && dims[0] >= 2) {
    channels_.push_back(std::make_shared<PlotChannel>(a, 0, 1, dims[0]));
    legend_ << name;
  } else if (dims.size() == 2 && dims[0] >= 2) {
    const std::size_t rows = dims[0], cols = dims[1];
    for (std::size_t j = 0; j < std::min<std::size_t>(cols, kMaxLines); ++j) {
      channels_.push_back(std::make_shared<PlotChannel>(a, j, cols, rows));
      legend_ << QStringLiteral("%1[:, %2]").arg(name).arg(j);
    }
  } else {
    return;
  }
  name_ = name;
  // Only a finite positive frequency is kept; otherwise the x axis counts samples.
  if (fs && std::isfinite(*fs) && *fs > 0) fs_ = fs;

  std::size_t total = 0;
  for (const auto& c : channels_) total += c->size();
  // Summarised synchronously: the summary is marked ready at once and every width scans samples
  // directly.
  if (total <= kBackgroundSamples) {
    on_summarized(generation_);  // small: every width scans the samples directly
    return;
  }
  sketching_ = true;  // drawn from the sketch until the summary is ready
  // The task holds shared pointers to the channels and the stop flag, so their data stays alive
  // after clear(). The QPointer lets the queued callback do nothing once the widget is gone.
  QPointer<SignalPlot> self(this);
  stop_ = std::make_shared<std::atomic<bool>>(false);
  auto work = [self, generation = generation_, channels = channels_, stop = stop_]() mutable {
    try {
      for (auto& c : channels) c->summarize(stop.get());
      if (stop->load()) return;  // another value was set meanwhile
    } catch (...) {
      // Out of memory for the summary: the plot stays in its waiting state.
      return;
    }
    // The result is delivered on the GUI thread through a queued call on the application object.
    QMetaObject::invokeMethod(
        qApp,
        [self = std::move(self), generation] {
          if (self) self->on_summarized(generation);
        },
        Qt::QueuedConnection);
  };
  QThreadPool::globalInstance()->start(std::move(work));
}

// A generation that is no longer current belongs to an earlier value and is ignored. The y range
// spans every channel's full range, using block summaries where present.
void SignalPlot::on_summarized(quint64 generation) {
  if (generation != generation_) return;
  MinMax y;
  for (const auto& c : channels_) y = merge(y, c->range(0, c->size()));
  y_range_ = y;
  // Forces the exact envelopes to be recomputed from the current channels at the next paint.
  cached_width_ = -1;
  ready_ = true;
  sketching_ = false;
  sketch_envelopes_.clear();
  sketch_width_ = -1;
  update();
  emit ready_changed(true);
}

// The margins hold the y tick labels on the left, the legend above, and the x tick labels and axis
// name below.
QRect SignalPlot::plot_area() const { return rect().adjusted(66, 30, -16, -34); }

// Envelopes are cached for one width and rebuilt only when the width changes or the cache was
// reset to -1; at least one column is computed.
const std::vector<std::vector<MinMax>>& SignalPlot::envelopes(int width) {
  if (width != cached_width_) {
    envelopes_.clear();
    for (const auto& c : channels_) envelopes_.push_back(c->reduce(std::size_t(std::max(1, width))));
    cached_width_ = width;
  }
  return envelopes_;
}

// The sketch is cached per width like the exact envelopes. It also collects its own y range, which
// paintEvent uses until the summary is ready.
const std::vector<std::vector<MinMax>>& SignalPlot::sketch_envelopes(int width) {
  if (width != sketch_width_) {
    sketch_envelopes_.clear();
    sketch_range_ = {};
    for (const auto& c : channels_) {
      sketch_envelopes_.push_back(c->sketch(std::size_t(std::max(1, width))));
      for (const MinMax& m : sketch_envelopes_.back()) sketch_range_ = merge(sketch_range_, m);
    }
    sketch_width_ = width;
  }
  return sketch_envelopes_;
}

namespace {

// Line colours repeat after eight lines.
QColor line_color(int i) {
  static const char* roles[] = {"teal", "brass", "brass_light", "ok", "danger", "text", "teal_dim", "muted"};
  return QColor(COLORS.value(roles[i % 8]));
}

// Values within a millionth of the step from zero print as "0", hiding rounding residue from the
// tick arithmetic.
QString tick_text(double v, double step) {
  if (std::abs(v) < step * 1e-6) return QStringLiteral("0");
  return QString::number(v, 'g', 6);
}

}  // namespace

void SignalPlot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor panel(COLORS.value("panel_alt")), border(COLORS.value("border")), text(COLORS.value("text")),
      muted(COLORS.value("muted"));
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(QPen(border, 1));
  p.setBrush(panel);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  QFont small = font();
  small.setPixelSize(11);
  p.setFont(small);

  if (!drawable()) {
    p.setPen(muted);
    p.drawText(rect(), Qt::AlignCenter,
               has_plot() ? QStringLiteral("Preparing the plot…")
                          : QStringLiteral("Select a numeric variable to plot its values"));
    return;
  }
  const QRect area = plot_area();
  if (area.width() < 8 || area.height() < 8) return;
  const std::size_t n = channels_.front()->size();
  // With a frequency the x axis is in seconds, sample k being at k / fs.
  const double x_scale = fs_ ? 1.0 / *fs_ : 1.0;
  const double x_max = double(n - 1) * x_scale;
  const int w = area.width();
  // While a large variable is summarised, its sketch stands in for the exact envelopes.
  const std::vector<std::vector<MinMax>>* sketch = ready_ ? nullptr : &sketch_envelopes(w);
  const MinMax y_range = sketch ? sketch_range_ : y_range_;
  double y_lo = y_range.lo, y_hi = y_range.hi;
  // An empty range falls back to -1..1, and a flat one is widened by 1 on each side. A constant 5
  // becomes 4..6, and the 5% padding then makes it 3.9..6.1.
  if (y_range.empty()) y_lo = -1, y_hi = 1;
  if (y_hi == y_lo) y_lo -= 1, y_hi += 1;
  if (!std::isfinite(y_lo) || !std::isfinite(y_hi)) y_lo = -1, y_hi = 1;  // infinities: axis only
  const double pad = (y_hi - y_lo) * 0.05;
  y_lo -= pad;
  y_hi += pad;
  // y_hi maps to the area's top row and y_lo to its bottom row.
  auto y_of = [&](double v) { return area.top() + (y_hi - v) / (y_hi - y_lo) * (area.height() - 1); };
  auto x_of_sample = [&](double k) { return area.left() + (n > 1 ? k / double(n - 1) : 0.0) * (area.width() - 1); };

  // Grid, ticks and values.
  const QFontMetrics fm(small);
  // About one x tick per 90 pixels and one y tick per 40, but never fewer than 2.
  const std::vector<double> xt = axis_ticks(0, x_max, std::max(2, area.width() / 90));
  const std::vector<double> yt = axis_ticks(y_lo, y_hi, std::max(2, area.height() / 40));
  const double x_step = xt.size() > 1 ? xt[1] - xt[0] : 1, y_step = yt.size() > 1 ? yt[1] - yt[0] : 1;
  p.setRenderHint(QPainter::Antialiasing, false);
  for (double t : xt) {
    const int x = int(std::lround(area.left() + t / (x_max > 0 ? x_max : 1) * (area.width() - 1)));
    p.setPen(QPen(border, 1, Qt::DotLine));
    p.drawLine(x, area.top(), x, area.bottom());
    p.setPen(muted);
    const QString s = tick_text(t, x_step);
    p.drawText(QRect(x - 50, area.bottom() + 4, 100, fm.height()), Qt::AlignHCenter | Qt::AlignTop, s);
  }
  for (double t : yt) {
    const int y = int(std::lround(y_of(t)));
    p.setPen(QPen(border, 1, Qt::DotLine));
    p.drawLine(area.left(), y, area.right(), y);
    p.setPen(muted);
    p.drawText(QRect(0, y - fm.height() / 2, area.left() - 6, fm.height()), Qt::AlignRight | Qt::AlignVCenter,
               tick_text(t, y_step));
  }
  p.setPen(QPen(border, 1));
  p.drawRect(area.adjusted(0, 0, -1, -1));
  p.setPen(muted);
  p.drawText(QRect(area.left(), area.bottom() + 4 + fm.height(), area.width(), fm.height()), Qt::AlignRight,
             fs_ ? QStringLiteral("time (s)") : QStringLiteral("sample index"));

  // The lines: every sample when there are few, else the minimum and maximum of each pixel
  // column, joined to the neighbouring column so that the trace stays continuous.
  p.setClipRect(area);
  // With at most two samples per pixel column, every finite sample is joined directly; a
  // non-finite sample lifts the pen and breaks the line.
  if (n <= std::size_t(2 * w)) {
    p.setRenderHint(QPainter::Antialiasing, true);
    for (int i = 0; i < line_count(); ++i) {
      QPainterPath path;
      bool pen_down = false;
      for (std::size_t k = 0; k < n; ++k) {
        const double v = channels_[i]->at(k);
        if (!std::isfinite(v)) {
          pen_down = false;
          continue;
        }
        const QPointF pt(x_of_sample(double(k)), y_of(v));
        if (pen_down)
          path.lineTo(pt);
        else
          path.moveTo(pt);
        pen_down = true;
      }
      p.setPen(QPen(line_color(i), 1.4));
      p.setBrush(Qt::NoBrush);
      p.drawPath(path);
    }
  } else {
    const auto& env = sketch ? *sketch : envelopes(w);
    std::vector<QLineF> segments;
    for (int i = 0; i < line_count(); ++i) {
      segments.clear();
      segments.reserve(std::size_t(w));
      MinMax prev;
      for (int c = 0; c < w; ++c) {
        MinMax m = env[std::size_t(i)][std::size_t(c)];
        if (m.empty() || !std::isfinite(m.lo) || !std::isfinite(m.hi)) {
          prev = {};
          continue;
        }
        const MinMax own = m;
        // Each bar is stretched to reach the previous column's extremes so that steep steps stay
        // joined. `prev` keeps the unstretched range so the stretching does not carry on. For prev
        // {0, 1} and m {5, 6}, the bar becomes {1, 6}.
        if (!prev.empty()) m = {std::min(m.lo, prev.hi), std::max(m.hi, prev.lo)};
        const double x = area.left() + c + 0.5;
        // The 0.01 keeps a column whose minimum equals its maximum from being a zero-length line.
        segments.emplace_back(x, y_of(m.hi), x, y_of(m.lo) + 0.01);
        prev = own;
      }
      p.setPen(QPen(line_color(i), 1));
      p.drawLines(segments.data(), int(segments.size()));
    }
  }
  p.setClipping(false);

  // Title and legend above the area.
  p.setRenderHint(QPainter::Antialiasing, true);

  // Legend entries run left to right; each advances by the swatch, its label width and a gap.
  int lx = area.left();
  for (int i = 0; i < line_count(); ++i) {
    const QString label = legend_[i];
    p.setPen(QPen(line_color(i), 2));
    p.drawLine(lx, 14, lx + 14, 14);
    p.setPen(i == 0 && line_count() == 1 ? text : muted);
    p.drawText(QPoint(lx + 19, 14 + fm.ascent() / 2 - 1), label);
    lx += 19 + fm.horizontalAdvance(label) + 14;
  }
  const QString refining = QStringLiteral("Refining…");
  // "Refining…" marks a sketch and is drawn only when it fits to the right of the legend.
  if (sketch && lx + fm.horizontalAdvance(refining) <= area.right()) {
    p.setPen(muted);
    p.drawText(QRect(area.left(), 14 - fm.height() / 2, area.width(), fm.height()), Qt::AlignRight | Qt::AlignVCenter,
               refining);
  }

  // Hover: a cursor line, the values under it and the readout.
  if (hover_x_ >= area.left() && hover_x_ <= area.right() && !readout_.isEmpty()) {
    p.setPen(QPen(muted, 1, Qt::DashLine));
    p.drawLine(hover_x_, area.top(), hover_x_, area.bottom());
    // Uses the same pixel-to-sample mapping as update_readout, so the dots sit on the sample the
    // readout describes.
    const std::size_t k = std::size_t(std::lround(double(hover_x_ - area.left()) / std::max(1, w - 1) * double(n - 1)));
    for (int i = 0; i < line_count(); ++i) {
      const double v = channels_[i]->at(std::min(k, n - 1));
      if (!std::isfinite(v)) continue;
      p.setPen(Qt::NoPen);
      p.setBrush(line_color(i));
      p.drawEllipse(QPointF(x_of_sample(double(k)), y_of(v)), 3, 3);
    }
    // The readout box sits in the area's top-left corner, sized to its text plus padding.
    const QRect box = fm.boundingRect(readout_).adjusted(-6, -3, 6, 3);
    QRect placed(area.left() + 6, area.top() + 6, box.width(), box.height());
    p.setPen(QPen(border, 1));
    p.setBrush(QColor(COLORS.value("panel")));
    p.drawRoundedRect(placed, 4, 4);
    p.setPen(text);
    p.drawText(placed, Qt::AlignCenter, readout_);
  }
}

// Stores the hover position and rebuilds the readout text. Outside the area the text stays empty,
// and paintEvent then draws no cursor.
void SignalPlot::update_readout(int x) {
  const QRect area = plot_area();
  hover_x_ = x;
  readout_.clear();
  if (drawable() && x >= area.left() && x <= area.right()) {
    const std::size_t n = channels_.front()->size();
    const double frac = double(x - area.left()) / std::max(1, area.width() - 1);
    const std::size_t k = std::min(n - 1, std::size_t(std::lround(frac * double(n - 1))));
    QStringList parts;
    if (fs_) parts << QStringLiteral("t = %1 s").arg(QString::number(double(k) / *fs_, 'g', 8));
    parts << QStringLiteral("i = %1").arg(k);
    if (line_count() == 1)
      parts << QStringLiteral("value = %1").arg(channels_[0]->text_at(k));
    else
      for (int i = 0; i < line_count(); ++i)
        parts << QStringLiteral("[:, %1] = %2").arg(i).arg(channels_[std::size_t(i)]->text_at(k));
    readout_ = parts.join(QStringLiteral("   "));
  }
  update();
}

void SignalPlot::mouseMoveEvent(QMouseEvent* event) { update_readout(int(event->position().x())); }

// -1 lies left of any plot area, so the cursor is hidden until the mouse returns.
void SignalPlot::leaveEvent(QEvent*) {
  hover_x_ = -1;
  readout_.clear();
  update();
}

}  // namespace Tavelin_Halvern::gui
