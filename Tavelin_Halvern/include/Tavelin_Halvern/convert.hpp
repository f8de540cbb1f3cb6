#pragma once
/// Single-file and folder conversions.

#include "Tavelin_Halvern/records.hpp"
