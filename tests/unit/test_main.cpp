#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "support/test_util.h"

// Only this file knows where the sources lie, so that every other test file compiles the same
// wherever the repository is checked out, and the compiler cache serves it across clones.
std::filesystem::path tavo::test_support::fixtures_dir() { return TAVO_FIXTURES_DIR; }

int main(int argc, char** argv) {
  // Test binaries double as child processes for the tests of the child-process model.
  if (auto code = tavo::platform::run_test_child_mode(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
