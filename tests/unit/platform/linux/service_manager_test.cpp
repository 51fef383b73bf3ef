/*
 * Checks how a program is placed outside the agent's service. The first test only compares the
 * argument list built from given facts and runs nothing; the second starts a real child and looks
 * at its session.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/subprocess.h"

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

TEST(ServiceManagerTest, UnderSystemdAProgramStartsInAScopeOfItsOwnWhereTheAgentMayCreateOne) {
  // The blank in the path and the program's own "--" must come through unchanged, and the
  // description takes only the last path component.
  const Argv program = {"/opt/tools/long job", "--", "-x"};
  const Argv scoped = {"/usr/bin/systemd-run",
                       "--scope",
                       "--collect",
                       "--quiet",
                       "--no-ask-password",
                       "--description=TAVO Agent: long job",
                       "--",
                       "/opt/tools/long job",
                       "--",
                       "-x"};
  // The facts are, in order, systemd present, running as root, and the path of systemd-run. Taking
  // away one of them gives the program back unwrapped.
  struct Case {
    const char* what;
    ServiceManagerFacts facts;
    Argv expected;
  } cases[] = {
      {"systemd, root", {true, true, "/usr/bin/systemd-run"}, scoped},
      {"no systemd", {false, true, "/usr/bin/systemd-run"}, program},
      {"ordinary user", {true, false, "/usr/bin/systemd-run"}, program},
      {"no systemd-run", {true, true, ""}, program},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outside_service_command(program, c.facts), c.expected) << c.what;
  // Without a program there is nothing to wrap, even where a scope could be made.
  EXPECT_TRUE(outside_service_command({}, cases[0].facts).empty());
}

TEST(ServiceManagerTest, AProgramOutsideTheServiceLeadsASessionOfItsOwnEverywhere) {
  auto p = Subprocess::start({.argv = {"/bin/sleep", "5"}, .outside_service = true});
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(::getsid((*p)->pid()), (*p)->pid());
  EXPECT_TRUE((*p)->kill());
  EXPECT_EQ((*p)->wait_for(10s), -9);
}

}  // namespace
}  // namespace tavo::platform
