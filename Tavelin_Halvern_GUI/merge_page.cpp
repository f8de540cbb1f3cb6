// The Merge files page (page 3): combines a folder of files into one file.
#include "main_window.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

QWidget* TavelinMainWindow::_build_merge_page() {
  auto [page, lay] = _page();
  auto* title = new QLabel(QStringLiteral("MERGE FILES  ·  FOLDER → ONE FILE"), page);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);
  lay->addStretch(1);
  return page;
}

}  // namespace Tavelin_Halvern::gui
