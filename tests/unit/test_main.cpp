#include <gtest/gtest.h>

#include "platform/child_process.h"

int main(int argc, char** argv) {
  // Test binaries double as child processes for the tests of the child-process model.
  if (auto code = tavo::platform::run_test_child_mode(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
