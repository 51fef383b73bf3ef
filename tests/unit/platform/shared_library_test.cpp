#include "platform/shared_library.h"

#include <gtest/gtest.h>

namespace tavo::platform {
namespace {

// zlib is on every system the agent runs on, under its first interface version.
TEST(SharedLibraryTest, LoadsOnceFindsSymbolsAndNamesWhatIsMissing) {
  auto first = load_shared_library("z", 1);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_NE((*first)->symbol("zlibVersion"), nullptr);
  EXPECT_EQ((*first)->symbol("tavo_no_such_symbol"), nullptr);
  auto again = load_shared_library("z", 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  auto missing = load_shared_library("tavo-no-such-library", 7);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find(shared_library_file("tavo-no-such-library", 7)),
            std::string::npos)
      << missing.message();
}

}  // namespace
}  // namespace tavo::platform
