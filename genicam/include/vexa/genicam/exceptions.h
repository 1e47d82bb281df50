// GenICam-style exceptions: a description plus the source file and line that raised it.
// Thrown inside C++ layers only; no exception crosses a C boundary.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vexa::genicam {

class GenericException : public std::exception {
 public:
  GenericException(std::string description, const char* sourceFile, unsigned sourceLine);

  // "<Type>: <description> (<file>, line <n>)"
  const char* what() const noexcept override { return what_.c_str(); }
  const char* GetDescription() const noexcept { return description_.c_str(); }
  const char* GetSourceFileName() const noexcept { return sourceFile_.c_str(); }
  unsigned GetSourceLine() const noexcept { return sourceLine_; }
  virtual const char* GetType() const noexcept { return "GenericException"; }

 protected:
  // Derived classes call this once constructed, so what() names their own type.
  void Compose();

 private:
  std::string description_;
  std::string sourceFile_;
  unsigned sourceLine_;
  std::string what_;
};

#define VEXA_GENICAM_EXCEPTION(Name)                                           \
  class Name : public GenericException {                                       \
   public:                                                                     \
    Name(std::string description, const char* sourceFile, unsigned sourceLine) \
        : GenericException(std::move(description), sourceFile, sourceLine) {   \
      Compose();                                                               \
    }                                                                          \
    const char* GetType() const noexcept override { return #Name; }            \
  }

VEXA_GENICAM_EXCEPTION(RuntimeException);
VEXA_GENICAM_EXCEPTION(AccessException);
VEXA_GENICAM_EXCEPTION(InvalidArgumentException);
VEXA_GENICAM_EXCEPTION(OutOfRangeException);
VEXA_GENICAM_EXCEPTION(PropertyException);
VEXA_GENICAM_EXCEPTION(LogicalErrorException);
VEXA_GENICAM_EXCEPTION(TimeoutException);
VEXA_GENICAM_EXCEPTION(BadAllocException);
VEXA_GENICAM_EXCEPTION(DynamicCastException);

#undef VEXA_GENICAM_EXCEPTION

}  // namespace vexa::genicam

// Throws Type with the description and the place it was raised.
#define VEXA_GC_THROW(Type, description) throw ::vexa::genicam::Type((description), __FILE__, __LINE__)
