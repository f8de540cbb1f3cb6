#pragma once
// The MAT format's codes, under MATLAB's own names: the data type of every level-5 data element
// (its tag), and the class of an array (the low byte of its flags; v7.3 files spell the class
// out in the "MATLAB_class" attribute instead).

#include <cstdint>
#include <string>
#include <string_view>

namespace Tavelin_Halvern::mat {

/// Data types of level-5 data elements.
enum MiType : std::uint32_t {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  miMATRIX = 14,
  miCOMPRESSED = 15,
  miUTF8 = 16,
  miUTF16 = 17,
  miUTF32 = 18,
};

/// A data type by its name ("miDOUBLE"), or its number for a type the format does not define.
inline std::string mi_name(std::uint32_t t) {
  switch (t) {
    case miINT8: return "miINT8";
    case miUINT8: return "miUINT8";
    case miINT16: return "miINT16";
    case miUINT16: return "miUINT16";
    case miINT32: return "miINT32";
    case miUINT32: return "miUINT32";
    case miSINGLE: return "miSINGLE";
    case miDOUBLE: return "miDOUBLE";
    case miINT64: return "miINT64";
    case miUINT64: return "miUINT64";
    case miMATRIX: return "miMATRIX";
    case miCOMPRESSED: return "miCOMPRESSED";
    case miUTF8: return "miUTF8";
    case miUTF16: return "miUTF16";
    case miUTF32: return "miUTF32";
  }
  return "data type " + std::to_string(t);
}

/// Array classes.
enum MxClass : std::uint32_t {
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxOBJECT_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxSPARSE_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15,
  mxFUNCTION_CLASS = 16,
  mxOPAQUE_CLASS = 17,
};

/// Array flag bits above the class byte.
inline constexpr std::uint32_t kComplexFlag = 0x800, kGlobalFlag = 0x400, kLogicalFlag = 0x200;

/// The class as a v7.3 file's "MATLAB_class" attribute names it ("double", "char", ...).
constexpr std::string_view class_name(MxClass c) {
  switch (c) {
    case mxCELL_CLASS: return "cell";
    case mxSTRUCT_CLASS: return "struct";
    case mxOBJECT_CLASS: return "object";
    case mxCHAR_CLASS: return "char";
    case mxSPARSE_CLASS: return "sparse";
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    case mxUINT8_CLASS: return "uint8";
    case mxINT16_CLASS: return "int16";
    case mxUINT16_CLASS: return "uint16";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxINT64_CLASS: return "int64";
    case mxUINT64_CLASS: return "uint64";
    case mxFUNCTION_CLASS: return "function_handle";
    case mxOPAQUE_CLASS: return "opaque";
  }
  return "";
}

}  // namespace Tavelin_Halvern::mat
