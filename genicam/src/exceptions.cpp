// Exception texts: built once, at construction, so what() never allocates.
#include "vexa/genicam/exceptions.h"

namespace vexa::genicam {

GenericException::GenericException(std::string description, const char* sourceFile, unsigned sourceLine)
    : description_(std::move(description)), sourceFile_(sourceFile ? sourceFile : ""), sourceLine_(sourceLine) {
  Compose();
}

void GenericException::Compose() {
  what_ = std::string(GetType()) + ": " + description_;
  if (!sourceFile_.empty()) what_ += " (" + sourceFile_ + ", line " + std::to_string(sourceLine_) + ")";
}

}  // namespace vexa::genicam
