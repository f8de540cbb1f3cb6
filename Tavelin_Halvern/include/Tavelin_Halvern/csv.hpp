#pragma once
/// The CSV reader.

#include "Tavelin_Halvern/records.hpp"
#include "Tavelin_Halvern/table.hpp"
