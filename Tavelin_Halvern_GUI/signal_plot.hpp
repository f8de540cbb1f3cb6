#pragma once
/// The plot of the Read page's selected variable: a numeric vector as a waveform, a matrix as one
/// line per column (at most 8, with a legend), drawn with QPainter in the theme's colours.
///
/// Millions of samples never reach the painter: each line is reduced to the minimum and maximum
/// of every pixel column. A large variable is first summarised (minimum and maximum per block of
/// samples) on a pool thread, once; every width then reduces from the summary in a fraction of
/// a millisecond, so resizing stays smooth and the interface thread never scans the variable.
/// Until that summary is ready the plot shows a sketch: each pixel column's minimum and maximum
/// over a few evenly spaced runs of its samples (a fixed number of samples, whatever the size),
/// so a large signal appears at once and is redrawn exactly moments later.

#include <Tavelin_Halvern/value.hpp>

#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace Tavelin_Halvern::gui {

/// The smallest and largest number of a run of samples; both NaN when it holds none (NaN
/// samples are skipped).
struct MinMax {
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();
  bool empty() const { return !(lo <= hi); }
};

/// One line of a plot: the samples of a real numeric array (integers, floats, booleans) at flat
/// indices offset, offset + stride, ... (a vector, or one column of a row-major matrix). Shares
/// the array's buffer.
class PlotChannel {
 public:
  static constexpr std::size_t kBlock = 256;  ///< samples per summary block

  PlotChannel(Array data, std::size_t offset, std::size_t stride, std::size_t count);

  std::size_t size() const { return count_; }
  double at(std::size_t k) const;
  /// Sample `k` in the printed form of its type ("12", "0.25", "nan").
  QString text_at(std::size_t k) const;
  /// Summarises the channel: one scan, minimum and maximum per block. Run it off the interface
  /// thread for large channels (it uses a few threads of the process's budget); later calls do
  /// nothing. Setting `stop` abandons it (the channel stays unsummarised).
  void summarize(const std::atomic<bool>* stop = nullptr);
  bool summarized() const { return summarized_; }
  /// Minimum and maximum of samples [begin, end): exact, from the summary where it covers
  /// whole blocks.
  MinMax range(std::size_t begin, std::size_t end) const;
  /// One MinMax per pixel column: column c covers samples [c * n / columns, (c + 1) * n / columns).
  std::vector<MinMax> reduce(std::size_t columns) const;
  /// Like reduce(), but a column longer than its share of `kSketchSamples` is represented by a
  /// few evenly spaced runs of its samples: every value is a sample's, the range may miss
  /// peaks. Reads only the samples (never the summary), so it may run while summarize() does.
  std::vector<MinMax> sketch(std::size_t columns) const;

  static constexpr std::size_t kSketchSamples = std::size_t(1) << 18;  ///< per channel
  static constexpr std::size_t kSketchRun = 8;                          ///< samples per run

 private:
  MinMax scan(std::size_t begin, std::size_t end) const;

  Array data_;
  std::size_t offset_, stride_, count_;
  std::vector<MinMax> blocks_;
  bool summarized_ = false;
};

/// The plot widget.
class SignalPlot : public QWidget {
  Q_OBJECT
 public:
  /// Channels above this many samples in all are summarised on a pool thread.
  static constexpr std::size_t kBackgroundSamples = std::size_t(1) << 20;
  static constexpr int kMaxLines = 8;

  explicit SignalPlot(QWidget* parent = nullptr);

  /// Plots `value` under `name`: a real numeric vector as one line, a matrix as one line per
  /// column (the first 8); anything else draws nothing. A sampling frequency `fs` puts time in
  /// seconds on the x axis instead of the sample index.
  void set_value(const QString& name, const Value& value, std::optional<double> fs = std::nullopt);
  void clear();

  bool has_plot() const { return !channels_.empty(); }
  /// False while a large variable is being summarised (its sketch is drawn meanwhile).
  bool ready() const { return ready_; }
  /// True when something is drawn: the exact plot, or the sketch of a large variable.
  bool drawable() const { return has_plot() && (ready_ || sketching_); }
  int line_count() const { return int(channels_.size()); }
  const QStringList& legend() const { return legend_; }
  const std::vector<std::shared_ptr<PlotChannel>>& channels() const { return channels_; }
  /// The hover readout ("i = 12   value = 0.25"); empty when the pointer is not over the plot.
  const QString& readout() const { return readout_; }
  /// The area inside the axes.
  QRect plot_area() const;

 signals:
  void ready_changed(bool ready);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void on_summarized(quint64 generation);
  void update_readout(int x);
  /// The per-column envelopes for the current width (recomputed only when the width changes).
  const std::vector<std::vector<MinMax>>& envelopes(int width);
  /// The sketch's envelopes and value range for the current width, while the summary runs.
  const std::vector<std::vector<MinMax>>& sketch_envelopes(int width);

  QString name_;
  std::optional<double> fs_;
  std::vector<std::shared_ptr<PlotChannel>> channels_;
  QStringList legend_;
  bool ready_ = false;
  bool sketching_ = false;
  quint64 generation_ = 0;
  /// Set to abandon the summary running for the current value.
  std::shared_ptr<std::atomic<bool>> stop_;
  MinMax y_range_;
  int cached_width_ = -1;
  std::vector<std::vector<MinMax>> envelopes_;
  int sketch_width_ = -1;
  std::vector<std::vector<MinMax>> sketch_envelopes_;
  MinMax sketch_range_;
  int hover_x_ = -1;
  QString readout_;
};

/// Tick positions of an axis from lo to hi: steps of 1, 2 or 5 times a power of ten, at most
/// `max_ticks` of them.
std::vector<double> axis_ticks(double lo, double hi, int max_ticks);

}  // namespace Tavelin_Halvern::gui
