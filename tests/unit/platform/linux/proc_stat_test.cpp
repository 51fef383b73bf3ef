/*
 * Builds stat lines around awkward command names and checks that parse_proc_stat still finds the
 * state, parent id and start time, and that it rejects incomplete lines.
 */
#include "platform/linux/proc_stat.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo::platform::internal {
namespace {

// A stat line as the kernel writes it, with the given command name and state.
std::string stat_line(const std::string& name, char state = 'S') {
  return "4242 (" + name + ") " + state +
         " 17 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 12345678 300 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcStatTest, FieldsAreCountedFromTheLastParenthesis) {
  // For "a) S 1 2 (b", a parser that stopped at the first closing parenthesis would take 1 as the
  // parent id instead of 17.
  const std::string names[] = {"sleep", "a b c", "a) S 1 2 (b", "line\nbreak",
                               "))((",  "\n",    "x) 99 (",     ""};
  for (const auto& name : names) {
    auto s = parse_proc_stat(stat_line(name));
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->state, 'S') << name;
    EXPECT_EQ(s->ppid, 17) << name;
    EXPECT_EQ(s->start_time, 987654u) << name;
  }
  auto zombie = parse_proc_stat(stat_line("gone", 'Z'));
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
}

TEST(ProcStatTest, ContentCutShortIsRejected) {
  std::string whole = stat_line("sleep");
  // Sixty characters end inside the field "20", before the start time 987654, so a readable state
  // and parent id are not enough.
  const std::string cut[] = {"", "4242 (sleep", "4242 (sleep) S 17", whole.substr(0, 60)};
  for (const auto& content : cut) EXPECT_FALSE(parse_proc_stat(content)) << content;
}

}  // namespace
}  // namespace tavo::platform::internal
