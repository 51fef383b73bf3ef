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

TEST(SettingsFilePermissions, StartUpWarnsWhenOthersMayChangeConnectionOrDeploymentFile) {
  struct Reader {
    const char* file;
    std::function<void(const fs::path& root)> read;
  };
  const Reader readers[] = {
      {"TAVO_Agent_Config.ini", [](const fs::path& root) { (void)get_config_with_key(root); }},
      {"server.ini.txt", [](const fs::path& root) { (void)get_config(root); }},
      {"deployment.ini", [](const fs::path& root) { (void)read_deployment_settings(root); }},
  };
  struct Mode {
    mode_t mode;
    bool warned;
  };
  const Mode modes[] = {{0600, false}, {0644, false}, {0400, false}, {0660, true},
                        {0620, true},  {0602, true},  {0666, true}};
  for (const Reader& reader : readers) {
    for (const Mode& m : modes) {
      test_support::TempDir root;
      const fs::path file = root / reader.file;
      // Content does not matter: the permissions are looked at before the file is read.
      test_support::write_file(file, "[Server]\n");
      ASSERT_EQ(::chmod(file.c_str(), m.mode), 0);
      test_support::CapturedLog log;
      reader.read(root.path());
      std::string line = "warning " + file.string() + " can be changed by users other than";
      EXPECT_EQ(log.contains(line), m.warned)
          << reader.file << " mode " << std::oct << m.mode << ": " << log.text();
      // Once per file and process, however often it is read.
      reader.read(root.path());
      std::string text = log.text();
      size_t first = text.find(line);
      EXPECT_TRUE(first == std::string::npos || text.find(line, first + 1) == std::string::npos)
          << reader.file;
    }
  }
}

}  // namespace
}  // namespace tavo::config
