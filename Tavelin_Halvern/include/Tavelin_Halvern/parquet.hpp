#pragma once
/// The Parquet reader and writer.

#include "Tavelin_Halvern/records.hpp"
