// Layout at the window's minimum size and the largest font: over the widget tree of a page, no
// two visible sibling widgets overlap, none sticks out of its parent, and no label is cut.
#include "main_window.hpp"
#include "theme.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace Tavelin_Halvern::gui;

namespace {

QString describe(const QWidget* w) {
  QString text;
  if (auto* l = qobject_cast<const QLabel*>(w)) text = " '" + l->text().left(30) + "'";
  return QString(w->metaObject()->className()) + "#" + w->objectName() + text;
}

// Problems found under `root`, one line each.
QStringList geometry_problems(QWidget* root) {
  QStringList out;
  QList<QWidget*> visible;
  for (QObject* o : root->children())
    if (auto* w = qobject_cast<QWidget*>(o); w && w->isVisible() && !w->isWindow()) visible << w;
  for (int i = 0; i < visible.size(); ++i) {
    QWidget* w = visible[i];
    // Scroll areas show part of their content on purpose.
    if (!qobject_cast<QAbstractScrollArea*>(root) && !root->rect().contains(w->geometry()))
      out << describe(w) + " sticks out of " + describe(root);
    for (int j = i + 1; j < visible.size(); ++j)
      if (w->geometry().intersects(visible[j]->geometry())) out << describe(w) + " overlaps " + describe(visible[j]);
    if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) {
      const int need_h = l->wordWrap() ? l->heightForWidth(l->width()) : l->sizeHint().height();
      if (l->height() < need_h || (!l->wordWrap() && l->width() < l->minimumSizeHint().width()))
        out << describe(l) + QStringLiteral(" is cut: %1x%2 < %3x%4")
                                 .arg(l->width())
                                 .arg(l->height())
                                 .arg(l->minimumSizeHint().width())
                                 .arg(need_h);
    }
    if (!qobject_cast<QAbstractScrollArea*>(w)) out << geometry_problems(w);
  }
  return out;
}

}  // namespace

class LayoutTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() { set_application_folder(dir_.path()); }
  void cleanup() { apply_app_theme(DEFAULT_COLORS, DEFAULT_STYLE); }

  void folder_pages_are_whole_at_the_minimum_size_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("font_size");
    for (int page : {2, 3})
      for (int size : {10, 20})
        QTest::newRow(qPrintable(QStringLiteral("page %1, font %2").arg(page).arg(size))) << page << size;
  }
  void folder_pages_are_whole_at_the_minimum_size() {
    QFETCH(int, page);
    QFETCH(int, font_size);
    StyleSettings style = DEFAULT_STYLE;
    style.font_size = font_size;
    apply_app_theme(DEFAULT_COLORS, style);
    TavelinMainWindow w;
    w.resize(w.minimumSize());
    w.stack->setCurrentIndex(page);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QApplication::processEvents();
    QWidget* p = w.stack->widget(page);
    const QStringList problems = geometry_problems(p);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
  }
};

QTEST_MAIN(LayoutTest)
#include "test_layout.moc"
