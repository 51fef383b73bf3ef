/*
 * Checks that the POSIX host turns restart, disable and uninstall requests into command lines,
 * logs a command that fails, and builds a registration document with a host name in it. The
 * commands go through a replaceable `run` function, so the test records argument lists and
 * executes nothing.
 */
#include "core/posix_host.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log_capture.h"

namespace tavo::core {
namespace {

TEST(TavoServicePosixTest, HostHooksRunTheServiceManagerCommands) {
  std::vector<std::vector<std::string>> ran;
  HostCommands commands = default_host_commands("/opt/tavo-agent");
  // Returning Ok makes the three hooks report true, and `ran` keeps their call order, which the
  // indexed checks rely on.
  commands.run = [&](const std::vector<std::string>& argv) {
    ran.push_back(argv);
    return Status::Ok();
  };
  TavoServicePosix service(ServiceParts{}, commands);
  EXPECT_TRUE(service.agent_restart());
  EXPECT_TRUE(service.agent_service_disable());
  EXPECT_TRUE(service.agent_uninstall());
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"/bin/systemctl", "--no-block", "restart",
                                               "tavo-agent.service"}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{"/bin/systemctl", "--no-block", "disable", "--now",
                                               "tavo-agent.service"}));
  // Only the last argument is compared; it is the root given to `default_host_commands` plus the
  // script's relative path.
  EXPECT_EQ(ran[2].back(), "/opt/tavo-agent/bin/tavo-uninstall");

  testing::LogCapture log;
  commands.run = [](const std::vector<std::string>&) { return Status::Error("no systemd"); };
  TavoServicePosix failing(ServiceParts{}, commands);
  EXPECT_FALSE(failing.agent_restart());
  EXPECT_TRUE(log.contains("agent restart failed: no systemd"));
}

TEST(TavoServicePosixTest, RegisterJsonNamesThisHost) {
  TavoServicePosix service(ServiceParts{}, HostCommands{});
  auto doc = nlohmann::json::parse(*service.get_register_json());
  EXPECT_FALSE(doc["hardwareList"]["Win32_ComputerSystem"][0]["DNSHostName"].get<std::string>().empty());
  EXPECT_EQ(doc["version"], "v2");
}

}  // namespace
}  // namespace tavo::core
