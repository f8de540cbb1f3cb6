// The desktop application's entry point.
#include "theme.hpp"

int main(int argc, char** argv) { return Tavelin_Halvern::gui::run_application(argc, argv); }
