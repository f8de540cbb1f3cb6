#pragma once
/// Merging a folder of files into one.

#include "Tavelin_Halvern/records.hpp"
