#pragma once
/// The error kinds of the library. Every failure is one of these, carrying the exact one-line
/// message; `kind()` is the fixed printed name used in "{kind}: {message}" report lines.

#include <stdexcept>
#include <string>

namespace Tavelin_Halvern {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept = 0;
};

#define TAVELIN_ERROR_KIND(Name)                                 \
  class Name : public Error {                                    \
   public:                                                       \
    using Error::Error;                                          \
    const char* kind() const noexcept override { return #Name; } \
  };

TAVELIN_ERROR_KIND(NotFoundError)
TAVELIN_ERROR_KIND(IsADirectoryError)
TAVELIN_ERROR_KIND(NotADirectoryError)
TAVELIN_ERROR_KIND(AlreadyExistsError)
TAVELIN_ERROR_KIND(MissingKeyError)
TAVELIN_ERROR_KIND(InvalidValueError)
TAVELIN_ERROR_KIND(WrongTypeError)
TAVELIN_ERROR_KIND(RuntimeError)
#undef TAVELIN_ERROR_KIND

/// "{kind}: {message}" for any exception (a foreign exception prints as RuntimeError).
std::string failure_line(const std::exception& e);

}  // namespace Tavelin_Halvern
