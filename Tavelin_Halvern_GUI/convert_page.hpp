#pragma once
/// The Convert page (page 1): converts one source file into one target format.

#include "main_window.hpp"

namespace Tavelin_Halvern::gui {

/// The Convert page.
class ConvertPage : public QWidget {
  Q_OBJECT
 public:
  explicit ConvertPage(JobRunner runner, QWidget* parent = nullptr);

 private:
  JobRunner runner_;
};

}  // namespace Tavelin_Halvern::gui
