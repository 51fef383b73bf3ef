/*
 * Checks that reading a connection file logs a warning when it, or the deployment file beside it,
 * can be changed by users other than the owner. Each combination of file and mode gets its own
 * directory, in which one file is loosened and the log is searched for its path. The warning does
 * not depend on the reading function or on what the files contain.
 */
#include "config/file_permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "config/connection_file.h"
#include "config/deployment.h"
#include "support/test_util.h"

namespace tavo::config {
namespace {

namespace fs = std::filesystem;

TEST(SettingsFilePermissions, ReadingTheConnectionFileWarnsWhenOthersMayChangeItOrDeployment) {
  struct Setup {
    const char* connection_file;
    const char* loosened;  // the file whose mode the case sets
    std::function<void(const fs::path& root)> read;
  };
  const Setup setups[] = {
      {"TAVO_Agent_Config.ini", "TAVO_Agent_Config.ini",
       [](const fs::path& root) { (void)get_config_with_key(root); }},
      {"server.ini.txt", "server.ini.txt", [](const fs::path& root) { (void)get_config(root); }},
      {"TAVO_Agent_Config.ini", "deployment.ini",
       [](const fs::path& root) { (void)get_config_with_key(root); }},
  };
  struct Mode {
    mode_t mode;
    bool warned;
  };
  // The warning depends on the write bits for group and others, 0022. For 0620, 0620 & 0022 =
  // 0020, so it warns; for 0644 the result is 0, as being readable by others is no reason to warn.
  const Mode modes[] = {{0600, false}, {0644, false}, {0400, false}, {0660, true},
                        {0620, true},  {0602, true},  {0666, true}};
  for (const Setup& setup : setups) {
    for (const Mode& m : modes) {
      // Warnings are given once per process, so a new directory, and with it a new path, is needed
      // for each round to be able to warn again.
      test_support::TempDir root;
      // Content does not matter: the permissions are looked at before the file is read.
      for (const char* name : {setup.connection_file, kDeploymentFile}) {
        test_support::write_file(root / name, "[Server]\n");
        // Both files start at 0600 regardless of the umask, so only the one loosened below can
        // cause a warning.
        ASSERT_EQ(::chmod((root / name).c_str(), 0600), 0);
      }
      const fs::path file = root / setup.loosened;
      ASSERT_EQ(::chmod(file.c_str(), m.mode), 0);
      test_support::CapturedLog log;
      setup.read(root.path());
      const std::string line = " can be changed by users other than its owner";
      EXPECT_EQ(log.contains("warning " + file.string() + line), m.warned)
          << setup.loosened << " mode " << std::oct << m.mode << ": " << log.text();
      // Only the loosened file is named, and once per process however often it is read.
      setup.read(root.path());
      std::string text = log.text();
      size_t count = 0;
      // Searches for the text without a path, so a warning about the other file would raise the
      // count as well.
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
      }
      EXPECT_EQ(count, m.warned ? 1u : 0u) << setup.loosened << ": " << text;
    }
  }
}

}  // namespace
}  // namespace tavo::config
