#pragma once
/// Raw binary signal files.

#include "Tavelin_Halvern/records.hpp"
