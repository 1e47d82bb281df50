// Exceptions carry their own type name, description and the place they were raised.
#include "vexa/genicam/exceptions.h"

#include <gtest/gtest.h>

using namespace vexa::genicam;

TEST(GenicamExceptions, CarryTypeDescriptionAndPlace) {
  unsigned line = 0;
  try {
    // The expected line is taken one line before the throw, so the two statements must stay next
    // to each other.
    line = __LINE__ + 1;
    VEXA_GC_THROW(RuntimeException, "Unable to load TL");
  } catch (const GenericException& e) {
    EXPECT_STREQ(e.GetType(), "RuntimeException");
    EXPECT_STREQ(e.GetDescription(), "Unable to load TL");
    EXPECT_NE(std::string(e.GetSourceFileName()).find("exceptions_test.cpp"), std::string::npos);
    EXPECT_EQ(e.GetSourceLine(), line);
    // rfind with position 0 matches only at the start, so this checks that what() begins with the
    // type, the description and an opening parenthesis.
    EXPECT_EQ(std::string(e.what()).rfind("RuntimeException: Unable to load TL (", 0), 0u) << e.what();
  }
  try {
    // Catching the concrete AccessException, not GenericException, shows that the macro throws the
    // named type.
    VEXA_GC_THROW(AccessException, "Failure reading device data");
  } catch (const AccessException& e) {
    EXPECT_STREQ(e.GetType(), "AccessException");
  }
}
