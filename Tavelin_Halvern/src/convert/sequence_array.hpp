#pragma once
// Turning a generic value (a MAT sequence, a scalar, ...) into one typed array, as an array
// library would: numbers and booleans give a numeric or boolean array, texts (also mixed with
// numbers) a fixed-width text array, elements of one common shape stack into one more
// dimension, anything else gives an array of general values.

#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern::convert {

Array sequence_to_array(const Sequence& items);
/// Arrays unchanged; sequences as above; scalars and texts as 0-d arrays; anything else a 0-d
/// array of general values.
Array value_to_array(const Value& v);

}  // namespace Tavelin_Halvern::convert
