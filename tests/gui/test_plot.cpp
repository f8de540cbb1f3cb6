// The plot of the Read page: the per-column reduction against a direct minimum and maximum,
// which values draw which lines, the background summary of large variables, and the readout.
#include "signal_plot.hpp"
#include "theme.hpp"

#include <QMouseEvent>
#include <QtTest>

#include <cmath>
#include <random>

using namespace Tavelin_Halvern::gui;
namespace th = Tavelin_Halvern;

// Lets Array and Value travel through QVariant, which QTest data columns require.
Q_DECLARE_METATYPE(Tavelin_Halvern::Array)
Q_DECLARE_METATYPE(Tavelin_Halvern::Value)

namespace {

// Deterministic samples from the seed, uniform in [-1000, 1000) and converted to T. When with_nan
// is set, about one in seven becomes NaN, but only for floating types; integer types ignore
// with_nan.
template <class T>
th::Array random_vector(std::size_t n, std::uint32_t seed, bool with_nan) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1000, 1000);
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<T>(u(gen));
    // if constexpr drops the NaN branch when T is an integer type.
    if constexpr (std::is_floating_point_v<T>)
      if (with_nan && gen() % 7 == 0) v[i] = std::numeric_limits<T>::quiet_NaN();
  }
  return th::Array::from_vector(v);
}

// The direct answer: every sample of column c's range, NaN skipped.
MinMax direct(const th::Array& a, std::size_t offset, std::size_t stride, std::size_t n, std::size_t begin,
              std::size_t end) {
  // A default MinMax is empty. The first non-NaN sample seeds lo and hi, so a range of only NaN or
  // no samples stays empty.
  MinMax m;
  for (std::size_t k = begin; k < end; ++k) {
    const double v = a.as_double(offset + k * stride);
    if (std::isnan(v)) continue;
    if (m.empty()) m = {v, v};
    m.lo = std::min(m.lo, v);
    m.hi = std::max(m.hi, v);
  }
  (void)n;
  return m;
}

// Sends a move with no button pressed straight to the widget with sendEvent, so the plot's readout
// is updated before this returns.
void send_move(QWidget* w, QPoint at) {
  QMouseEvent ev(QEvent::MouseMove, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                 Qt::NoModifier);
  QApplication::sendEvent(w, &ev);
}

}  // namespace

class PlotTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives the data, a stride and a reduction width. Rows cover one sample, fewer samples
  // than columns (many empty columns), NaN gaps, widths that do not divide n, integer and float
  // types, and a matrix column read through a stride. The 3,000,001-sample row has columns longer
  // than the sketch's per-column share.
  void reduction_matches_a_direct_minimum_and_maximum_data() {
    QTest::addColumn<th::Array>("data");
    QTest::addColumn<int>("stride");  // > 1: column 1 of a matrix with this many columns
    QTest::addColumn<int>("columns");
    QTest::newRow("one sample") << random_vector<double>(1, 1, false) << 1 << 5;
    QTest::newRow("fewer samples than columns") << random_vector<double>(7, 2, true) << 1 << 640;
    QTest::newRow("doubles with NaN") << random_vector<double>(100'000, 3, true) << 1 << 640;
    QTest::newRow("odd width") << random_vector<double>(100'003, 4, true) << 1 << 997;
    QTest::newRow("float32") << random_vector<float>(65'536, 5, true) << 1 << 300;
    QTest::newRow("int16") << random_vector<std::int16_t>(50'000, 6, false) << 1 << 1;
    QTest::newRow("uint8") << random_vector<std::uint8_t>(9'999, 7, false) << 1 << 123;
    QTest::newRow("matrix column") << random_vector<double>(3 * 40'000, 8, true) << 3 << 500;
    QTest::newRow("columns longer than the sketch's share") << random_vector<double>(3'000'001, 10, true) << 1 << 701;
    th::Array nan_only = random_vector<double>(2'000, 9, false);
    for (double& v : nan_only.span<double>()) v = std::nan("");
    QTest::newRow("only NaN") << nan_only << 1 << 10;
  }
  void reduction_matches_a_direct_minimum_and_maximum() {
    QFETCH(th::Array, data);
    QFETCH(int, stride);
    QFETCH(int, columns);
    // With stride 3 and offset 1, "matrix column" reads elements 1, 4, 7, … of 120,000 values,
    // giving n = 40,000 samples.
    const std::size_t offset = stride > 1 ? 1 : 0;
    const std::size_t n = data.size() / std::size_t(stride);
    PlotChannel channel(data, offset, std::size_t(stride), n);
    // Scanned directly, then from the block summary: both exact.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) channel.summarize();
      const std::vector<MinMax> got = channel.reduce(std::size_t(columns));
      QCOMPARE(got.size(), std::size_t(columns));
      for (std::size_t c = 0; c < got.size(); ++c) {
        // Column c covers samples [c·n/columns, (c+1)·n/columns). For n = 7 and 640 columns,
        // column 91 is [0, 1) and holds sample 0, while column 90 is [0, 0) and stays empty.
        const MinMax want = direct(data, offset, std::size_t(stride), n, c * n / columns, (c + 1) * n / columns);
        QCOMPARE(got[c].empty(), want.empty());
        if (!want.empty()) {
          QCOMPARE(got[c].lo, want.lo);
          QCOMPARE(got[c].hi, want.hi);
        }
      }
      // The sketch reads some of each column's samples: inside the exact range, and exact where
      // a column is no longer than its share of the sketch's samples.
      const std::vector<MinMax> sketch = channel.sketch(std::size_t(columns));
      // A column holds at most n/columns + 1 samples. When that fits within
      // kSketchSamples/columns, the sketch can read every sample of every column and must be
      // exact.
      const bool short_columns = n / std::size_t(columns) + 1 <= PlotChannel::kSketchSamples / std::size_t(columns);
      for (std::size_t c = 0; c < sketch.size(); ++c) {
        if (sketch[c].empty()) {
          // An empty sketch column is allowed only if the exact column is empty too, or if columns
          // are long enough that the sketch may have skipped its only real values.
          QVERIFY(got[c].empty() || !short_columns);
          continue;
        }
        QVERIFY(sketch[c].lo >= got[c].lo && sketch[c].hi <= got[c].hi);
        if (short_columns) QVERIFY(sketch[c].lo == got[c].lo && sketch[c].hi == got[c].hi);
      }
      // range(0, n) over the whole channel must also match a direct scan, including the empty
      // result when every sample is NaN.
      const MinMax all = channel.range(0, n), want = direct(data, offset, std::size_t(stride), n, 0, n);
      QCOMPARE(all.empty(), want.empty());
      if (!want.empty()) QVERIFY(all.lo == want.lo && all.hi == want.hi);
    }
  }

  // An empty legend means the value is not plotted. A vector or n×1 column draws one line, 2-D
  // matrices draw one line per column up to 8 (12 columns still give 8), and a single value, 3-D
  // arrays, texts, complex data and scalars draw nothing.
  void which_values_draw_which_lines_data() {
    QTest::addColumn<th::Value>("value");
    QTest::addColumn<QStringList>("legend");
    QTest::newRow("vector") << th::Value(random_vector<double>(100, 1, false)) << QStringList({"v"});
    QTest::newRow("column vector") << th::Value(random_vector<float>(100, 1, false).reshaped({100, 1}))
                                   << QStringList({"v"});
    QTest::newRow("matrix") << th::Value(random_vector<std::int32_t>(300, 1, false).reshaped({100, 3}))
                            << QStringList({"v[:, 0]", "v[:, 1]", "v[:, 2]"});
    QStringList eight;
    for (int j = 0; j < 8; ++j) eight << QStringLiteral("v[:, %1]").arg(j);
    QTest::newRow("wide matrix: 8 lines")
        << th::Value(random_vector<double>(1200, 1, false).reshaped({100, 12})) << eight;
    QTest::newRow("bool") << th::Value(th::Array::from_vector<bool>({true, false, true})) << QStringList({"v"});
    QTest::newRow("one value") << th::Value(th::Array::from_vector<double>({1.0})) << QStringList();
    QTest::newRow("cube") << th::Value(th::Array(th::DType::Float64, th::Shape{4, 4, 4})) << QStringList();
    QTest::newRow("texts") << th::Value(th::Array::from_texts({"a", "b"})) << QStringList();
    QTest::newRow("complex") << th::Value(th::Array(th::DType::Complex128, th::Shape{10})) << QStringList();
    QTest::newRow("scalar") << th::Value(2.5) << QStringList();
    QTest::newRow("text") << th::Value("abc") << QStringList();
  }
  void which_values_draw_which_lines() {
    QFETCH(th::Value, value);
    QFETCH(QStringList, legend);
    SignalPlot plot;
    plot.set_value("v", value);
    QCOMPARE(plot.legend(), legend);
    QCOMPARE(plot.line_count(), int(legend.size()));
    QCOMPARE(plot.has_plot(), !legend.isEmpty());
    QCOMPARE(plot.ready(), !legend.isEmpty());  // small: ready at once
  }

  // The vector is 1000 samples over kBackgroundSamples, so its summary is built off the interface
  // thread while the sketch stands in.
  void large_variables_are_summarised_off_the_interface_thread() {
    SignalPlot plot;
    plot.resize(800, 300);
    const th::Array big = random_vector<float>(SignalPlot::kBackgroundSamples + 1000, 11, true);
    plot.set_value("big", th::Value(big));
    QVERIFY(!plot.ready());  // the summary is being built on a pool thread
    QVERIFY(plot.drawable());  // meanwhile the sketch is drawn
    // grab() renders the widget. Its size is the widget size times the device pixel ratio, which
    // checks that painting works mid-summary.
    QCOMPARE(plot.grab().size(), QSize(800, 300) * plot.devicePixelRatioF());
    QTRY_VERIFY(plot.ready());
    QVERIFY(plot.channels().front()->summarized());
    QCOMPARE(plot.grab().size(), QSize(800, 300) * plot.devicePixelRatioF());  // paints

    // A new value while a summary runs: the old summary's end is ignored.
    plot.set_value("big", th::Value(big));
    plot.set_value("small", th::Value(random_vector<double>(10, 1, false)));
    QVERIFY(plot.ready());
    QTRY_VERIFY(plot.channels().size() == 1 && plot.legend() == QStringList({"small"}));
    QTest::qWait(50);
    QCOMPARE(plot.legend(), QStringList({"small"}));
  }

  void hover_reads_out_the_sample_under_the_pointer() {
    apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE);
    SignalPlot plot;
    plot.resize(600, 300);
    // The third argument sets the rate behind the time axis: at 2.0, sample i sits at t = i / 2.0,
    // so the last sample i = 4 reads t = 2 s and i = 0 reads t = 0 s.
    plot.set_value("v", th::Value(th::Array::from_vector<double>({10, 20, 30, 40, 50})), 2.0);
    const QRect area = plot.plot_area();
    send_move(&plot, QPoint(area.left(), area.center().y()));
    QCOMPARE(plot.readout(), QString("t = 0 s   i = 0   value = 10.0"));
    send_move(&plot, QPoint(area.right(), area.center().y()));
    QCOMPARE(plot.readout(), QString("t = 2 s   i = 4   value = 50.0"));
    send_move(&plot, QPoint(2, 2));  // outside the axes
    QVERIFY(plot.readout().isEmpty());

    // Reshaped to 2×2, {1, 2, 3, 4} gives row 1 = (3, 4). With only two rows, the right edge lands
    // on i = 1. No rate was passed, so no t appears.
    plot.set_value("m", th::Value(th::Array::from_vector<std::int16_t>({1, 2, 3, 4}).reshaped({2, 2})));
    send_move(&plot, QPoint(area.right(), area.center().y()));
    QCOMPARE(plot.readout(), QString("i = 1   [:, 0] = 3   [:, 1] = 4"));
    QVERIFY(!plot.grab().isNull());
  }

  void axis_ticks_are_round_numbers() {
    // Steps are round numbers. 0..10 with a hint of 5 steps by 2 and gives 6 ticks; -0.3..0.3 with
    // 3 steps by 0.2 and keeps only ticks inside the range; equal bounds give one tick; a NaN
    // bound gives none.
    QCOMPARE(axis_ticks(0, 10, 5), std::vector<double>({0, 2, 4, 6, 8, 10}));
    QCOMPARE(axis_ticks(-0.3, 0.3, 3), std::vector<double>({-0.2, 0, 0.2}));
    QCOMPARE(axis_ticks(5, 5, 4), std::vector<double>({5}));
    QVERIFY(axis_ticks(0, NAN, 4).empty());
  }
};

QTEST_MAIN(PlotTest)
#include "test_plot.moc"
