#include <gtest/gtest.h>

// Failed allocations must come back as null so that the request library can
// answer a huge CONTENT_LENGTH with its error page; the sanitizer otherwise
// ends the process itself.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // The death tests rely on the forked child inheriting the test's
  // temporary folder and environment.
  GTEST_FLAG_SET(death_test_style, "fast");
  return RUN_ALL_TESTS();
}
