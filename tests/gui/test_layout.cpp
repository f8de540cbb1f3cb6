// Layout of every page and every dialog at its minimum size (the pages also at the window's
// initial size), at the smallest and largest font sizes and with each font family the
// Configuration dialog offers: over the widget tree, no two visible sibling widgets overlap, none
// sticks out of its parent or is squeezed below the size its layout needs, and no label is cut.
// Each case is rendered to PNG (layout_renders/ beside the test program) for review.
#include "about_dialog.hpp"
#include "batch_page.hpp"
#include "config_dialog.hpp"
#include "convert_page.hpp"
#include "help_dialog.hpp"
#include "main_window.hpp"
#include "sponsors_dialog.hpp"
#include "theme.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace Tavelin_Halvern::gui;

namespace {

QString describe(const QWidget* w) {
  QString text;
  if (auto* l = qobject_cast<const QLabel*>(w)) text = " '" + l->text().left(30) + "'";
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) text = " '" + b->text().left(30) + "'";
  return QString(w->metaObject()->className()) + "#" + w->objectName() + text;
}

QString rect_text(QRect r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QString size_text(QSize s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); }

// Problems found under `root`, one line each.
QStringList geometry_problems(QWidget* root) {
  QStringList out;
  QList<QWidget*> visible;
  for (QObject* o : root->children())
    if (auto* w = qobject_cast<QWidget*>(o); w && w->isVisible() && !w->isWindow()) visible << w;
  // A scroll area's viewport shows part of its content on purpose.
  auto* area = qobject_cast<QAbstractScrollArea*>(root->parentWidget());
  const bool viewport = area && area->viewport() == root;
  for (int i = 0; i < visible.size(); ++i) {
    QWidget* w = visible[i];
    // (An empty widget, such as a table's corner button without headers, draws nothing.)
    if (!viewport && !w->geometry().isEmpty() && !root->rect().contains(w->geometry()))
      out << describe(w) + " sticks out of " + describe(root) + " (" + rect_text(w->geometry()) + " in " +
                 rect_text(root->rect()) + ")";
    // ...but only vertically where there is no horizontal scroll bar to reach the rest.
    if (viewport && area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff && w->width() > root->width())
      out << describe(w) + " is cut on the right by " + describe(area) +
                 QStringLiteral(" (%1 wide in %2)").arg(w->width()).arg(root->width());
    // A thin splitter handle reaches over its neighbours on purpose, to be easier to grab.
    for (int j = i + 1; j < visible.size(); ++j)
      if (w->geometry().intersects(visible[j]->geometry()) && !qobject_cast<QSplitterHandle*>(w) &&
          !qobject_cast<QSplitterHandle*>(visible[j]))
        out << describe(w) + " overlaps " + describe(visible[j]) +
                   QStringLiteral(" (%1 %2)").arg(rect_text(w->geometry()), rect_text(visible[j]->geometry()));
    // Squeezed below what its layout item needs: texts, arrows and frames get cut.
    if (root->layout() && root->layout()->indexOf(w) >= 0) {
      const QSize need = QWidgetItem(w).minimumSize();
      if (w->width() < need.width() || w->height() < need.height())
        out << describe(w) + " is squeezed: " + size_text(w->size()) + " < " + size_text(need);
    }
    if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) {
      const int need_h = l->wordWrap() ? l->heightForWidth(l->width()) : l->sizeHint().height();
      if (l->height() < need_h || (!l->wordWrap() && l->width() < l->minimumSizeHint().width()))
        out << describe(l) + QStringLiteral(" is cut: %1x%2 < %3x%4")
                                 .arg(l->width())
                                 .arg(l->height())
                                 .arg(l->minimumSizeHint().width())
                                 .arg(need_h);
    }
    out << geometry_problems(w);
  }
  return out;
}

// What each case opens: a page of the main window at the window's minimum size, or a dialog at
// its own. `setup` may change the page (show its raw-signal panel, say).
enum class Kind { Page, Dialog };
struct Target {
  const char* name;
  Kind kind;
  int page = 0;
  std::function<void(TavelinMainWindow&)> setup = {};
  std::function<QDialog*()> dialog = {};
};

QString assets() { return QStringLiteral(TAVELIN_ASSETS_DIR); }

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"read", Kind::Page, 0},
      {"convert", Kind::Page, 1},
      {"convert-raw", Kind::Page, 1,
       [](TavelinMainWindow& w) { w.convert_page->convert_source->setText(QStringLiteral("/data/sweep_07.sig")); }},
      {"batch", Kind::Page, 2},
      {"batch-raw", Kind::Page, 2,
       [](TavelinMainWindow& w) { w.batch_page->batch_source_type->setCurrentText(QStringLiteral("Raw (.sig)")); }},
      {"merge", Kind::Page, 3},
      {"about",
       Kind::Dialog,
       0,
       {},
       [] { return new AboutDialog(app_file(ABOUT_TEXT_FILE), app_file(ABOUT_IMAGE_FILE)); }},
      {"about-missing",
       Kind::Dialog,
       0,
       {},
       [] { return new AboutDialog("/missing/Abaut.txt", "/missing/Velmora.jpg"); }},
      {"sponsors", Kind::Dialog, 0, {}, [] { return new SponsorsDialog(app_file(ACK_IMAGE_FILE)); }},
      {"sponsors-missing", Kind::Dialog, 0, {}, [] { return new SponsorsDialog("/missing/ack.jpg"); }},
      {"help", Kind::Dialog, 0, {}, [] { return new HelpDialog(app_file(HELP_FILE)); }},
      {"config", Kind::Dialog, 0, {}, [] { return new ConfigDialog(); }},
      {"raw-params",
       Kind::Dialog,
       0,
       {},
       [] {
         return new RawParamsDialog(QStringLiteral("/data/a_long_recording_name_from_the_bench_07.sig"), 20000.0);
       }},
  };
  return all;
}

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

}  // namespace

class LayoutTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  QDir renders_;

 private slots:
  void initTestCase() {
    for (const char* name : {HELP_FILE, ABOUT_TEXT_FILE, ABOUT_IMAGE_FILE, ACK_IMAGE_FILE})
      QVERIFY(QFile::copy(QDir(assets()).filePath(name), dir_.filePath(name)));
    set_application_folder(dir_.path());
    renders_ = QDir(QDir(QCoreApplication::applicationDirPath()).filePath("layout_renders"));
    QVERIFY(QDir().mkpath(renders_.path()));
  }
  void cleanup() { apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE); }

  void every_page_and_dialog_is_whole_at_its_minimum_size_data() {
    QTest::addColumn<int>("target");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("font_size");
    QTest::addColumn<bool>("initial");  // the window's initial size instead of its minimum
    // The smallest and largest sizes in the default family, and a middle size in every family
    // the Configuration dialog offers (some resolve to wider faces).
    QList<std::pair<QString, int>> fonts = {{"Segoe UI", 9}, {"Segoe UI", 20}};
    for (const QString& family : FONT_FAMILY_CHOICES) fonts.append({family, 14});
    fonts.append({"Courier New", 20});
    for (int t = 0; t < int(targets().size()); ++t)
      for (const auto& [family, size] : fonts) {
        QTest::newRow(qPrintable(QStringLiteral("%1 %2 %3").arg(targets()[t].name, family).arg(size)))
            << t << family << size << false;
        // The pages also at the window's initial 1280 x 820, where the rail once lost its hint.
        if (targets()[t].kind == Kind::Page && size >= 14)
          QTest::newRow(qPrintable(QStringLiteral("%1 %2 %3 initial").arg(targets()[t].name, family).arg(size)))
              << t << family << size << true;
      }
  }
  void every_page_and_dialog_is_whole_at_its_minimum_size() {
    QFETCH(int, target);
    QFETCH(QString, family);
    QFETCH(int, font_size);
    QFETCH(bool, initial);
    StyleSettings style = DEFAULT_STYLE;
    style.font_family = family;
    style.font_size = font_size;
    apply_app_theme(DEFAULT_COLORS, style);

    const Target& t = targets()[target];
    std::unique_ptr<QWidget> top;
    if (t.kind == Kind::Page) {
      auto* w = new TavelinMainWindow();
      top.reset(w);
      w->stack->setCurrentIndex(t.page);
      if (t.setup) t.setup(*w);
    } else {
      top.reset(t.dialog());
    }
    const QSize size = initial ? QSize(1280, 820) : top->minimumSize();
    top->resize(size);
    top->show();
    QVERIFY(QTest::qWaitForWindowExposed(top.get()));
    settle();
    QCOMPARE(top->size(), size);

    const QString file = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + ".png";
    QVERIFY(top->grab().save(renders_.filePath(file), "PNG"));
    const QStringList problems = geometry_problems(top.get());
    for (const QString& p : problems) qWarning("%s", qPrintable(p));  // QVERIFY2 shortens its text
    QVERIFY2(problems.isEmpty(),
             qPrintable(QStringLiteral("%1 problem(s), the first: %2").arg(problems.size()).arg(problems.value(0))));
  }
};

QTEST_MAIN(LayoutTest)
#include "test_layout.moc"
