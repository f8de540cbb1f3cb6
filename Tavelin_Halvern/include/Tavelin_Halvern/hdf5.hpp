#pragma once
/// HDF5: the table layout, the generic walker.

#include "Tavelin_Halvern/records.hpp"
