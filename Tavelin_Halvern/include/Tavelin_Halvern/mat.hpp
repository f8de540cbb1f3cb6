#pragma once
/// MAT files: the classic reader, the v7.3 decoder, the level-5 writer.

#include "Tavelin_Halvern/records.hpp"
