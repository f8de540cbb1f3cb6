// The Read page (page 0): opens one data file for inspection and fills the inspector.
#include "main_window.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

QWidget* TavelinMainWindow::_build_read_page() {
  auto [page, lay] = _page();
  auto* title = new QLabel(QStringLiteral("READ"), page);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);
  lay->addStretch(1);
  return page;
}

void TavelinMainWindow::_on_variable_selected(const QString& name) {
  // The variable preview comes with the Read page's loading; nothing is loaded yet.
  Q_UNUSED(name);
}

}  // namespace Tavelin_Halvern::gui
