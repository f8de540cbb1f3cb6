// The Convert page (page 1): converts one source file into one target format.
#include "main_window.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

QWidget* TavelinMainWindow::_build_convert_page() {
  auto [page, lay] = _page();
  auto* title = new QLabel(QStringLiteral("CONVERT  ·  SINGLE FILE"), page);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);
  lay->addStretch(1);
  return page;
}

}  // namespace Tavelin_Halvern::gui
