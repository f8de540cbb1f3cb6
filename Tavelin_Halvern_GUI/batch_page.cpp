// The Batch page (page 2): converts every file of one source type in a folder.
#include "main_window.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

QWidget* TavelinMainWindow::_build_batch_page() {
  auto [page, lay] = _page();
  auto* title = new QLabel(QStringLiteral("BATCH  ·  FOLDER"), page);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);
  lay->addStretch(1);
  return page;
}

}  // namespace Tavelin_Halvern::gui
