// The Convert page (page 1): converts one source file into one target format.
#include "convert_page.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace Tavelin_Halvern::gui {

ConvertPage::ConvertPage(JobRunner runner, QWidget* parent) : QWidget(parent), runner_(std::move(runner)) {
  QVBoxLayout* lay = add_page_card(this);
  auto* title = new QLabel(QStringLiteral("CONVERT  ·  SINGLE FILE"), this);
  title->setObjectName("SectionTitle");
  lay->addWidget(title);
  lay->addStretch(1);
}

}  // namespace Tavelin_Halvern::gui
