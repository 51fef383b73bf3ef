/*
 * Runs PackageUpdates against a fake host, so that listings, failure messages, install commands
 * and index refreshes for apt, dnf and zypper can be checked without these tools. A test fills the
 * host with files, ages and tool outputs, gets a PackageUpdates from Machine, and then looks at
 * the returned values or at the commands the host has noted. The host must be filled before the
 * call that reads it, as an unregistered command counts as a missing tool. The parsers are also
 * tested on their own with fixture texts.
 */
#include "inventory/package_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/test_util.h"

namespace tavo::inventory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

std::string update_fixture(const std::string& name) {
  return test_support::read_file(test_support::fixtures_dir() / "updates" / name);
}

// A machine of canned tool outputs: a command line (words joined by blanks) maps to what the
// tool printed; any other command is missing.
class FakePackageHost : public PackageHost {
 public:
  // A key must have the exact words and order of the call; one more option makes the lookup fail
  // as if the tool were missing.
  std::map<std::string, StatusOr<platform::CommandOutput>> commands;
  // Paths that exist. The rpm side picks its tool by them, while apt is called by its bare name
  // and needs no entry.
  std::set<std::string> files;
  // A path without an entry has no readable time, which is not the same as age 0.
  std::map<std::string, double> ages;
  // Holds the calls in order, failed ones included.
  std::vector<Args> ran;

  // Registers a tool that starts and ends with exit_code; doing so again for the same line
  // replaces the earlier answer. To play a tool that cannot be started, leave its line out: that
  // is an error status, not a non-zero exit code.
  void output(const std::string& line, std::string out, int exit_code = 0, std::string err = "") {
    commands.insert_or_assign(line, platform::CommandOutput{.exit_code = exit_code,
                                                            .stdout_text = std::move(out),
                                                            .stderr_text = std::move(err)});
  }
  // Joins the words the same way as run, so a line given to output can be reused here. Blanks
  // inside a word are not marked: one word "a b" and the two words "a" and "b" look alike.
  bool ran_line(const std::string& line) const {
    for (const auto& argv : ran) {
      std::string l;
      for (const auto& a : argv) l += (l.empty() ? "" : " ") + a;
      if (l == line) return true;
    }
    return false;
  }

  StatusOr<platform::CommandOutput> run(const platform::CommandSpec& spec) override {
    // Noted before the lookup, so a missing tool still counts as tried; the "apt missing" refresh
    // case relies on it.
    ran.push_back(spec.argv);
    std::string line;
    for (const auto& a : spec.argv) line += (line.empty() ? "" : " ") + a;
    auto it = commands.find(line);
    if (it == commands.end()) return Status::Error("not found: " + spec.argv[0]);
    return it->second;
  }
  bool exists(const std::string& path) override { return files.count(path) > 0; }
  std::optional<double> age_seconds(const std::string& path) override {
    auto it = ages.find(path);
    return it == ages.end() ? std::nullopt : std::optional(it->second);
  }
};

// Keeps a handle on the host that PackageUpdates works with, so a test can read what was run
// afterwards. Each call of updates makes a new object; a test that needs several steps on one
// object holds it in a variable.
struct Machine {
  std::shared_ptr<FakePackageHost> host = std::make_shared<FakePackageHost>();
  PackageUpdates updates(bool rpm) { return PackageUpdates(host, PackageTools{}, rpm); }
};

TEST(PackageUpdatesParseTest, EachManagersListingGivesItsRecords) {
  struct Case {
    std::string name;
    json records;
    std::vector<std::string> expected;  // package, source, version, arch, info, package_version
  };
  std::vector<Case> cases = {
      {"apt",
       parse_apt_upgradable(update_fixture("apt-list-upgradable.txt")),
       {"libssl3", "stable-security", "3.0.15-1~deb12u1", "amd64",
        "[upgradable from: 3.0.13-1~deb12u1]", "libssl3=3.0.15-1~deb12u1"}},
      {"dnf",
       parse_dnf_check_update(update_fixture("dnf-check-update.txt")),
       {"openssl-libs", "baseos", "1:1.1.1k-12.el8_9", "x86_64", "[upgradable from: baseos]",
        "openssl-libs-1:1.1.1k-12.el8_9"}},
      {"zypper",
       parse_zypper_list_updates(update_fixture("zypper-list-updates.txt")),
       {"libopenssl3", "Update repository", "3.1.4-150600.5.10.1", "x86_64",
        "[upgradable from: 3.1.4-150600.5.7.1]", "libopenssl3-3.1.4-150600.5.10.1"}},
  };
  // Same order as the texts in expected, as one index walks both. Two values depend on the
  // manager: apt joins package_version with = and the rpm tools with -, and dnf's upgrade_info
  // names the repository, since check-update prints no installed version.
  const char* keys[] = {"package", "source", "version", "arch", "upgrade_info", "package_version"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json& r = c.name == "dnf" ? c.records.at(1) : c.records.at(0);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r.at(keys[i]), c.expected[i]) << keys[i];
  }
  // apt: the heading, an empty line and a line of another shape are skipped.
  EXPECT_EQ(cases[0].records.size(), 2u);
  // dnf: the "Last metadata" line is not a package; a name without a dot has no architecture.
  ASSERT_EQ(cases[1].records.size(), 4u);
  EXPECT_EQ(cases[1].records[3]["package"], "gpg-pubkey");
  EXPECT_EQ(cases[1].records[3]["arch"], "unknown");
  // zypper: only the rows below the rule line.
  EXPECT_EQ(cases[2].records.size(), 2u);
  EXPECT_EQ(cases[2].records[1]["source"], "Main Update Repository");
}

TEST(PackageUpdatesParseTest, AptCacheShowAddsTheFieldsOfThatVersion) {
  json record = parse_apt_upgradable(update_fixture("apt-list-upgradable.txt")).at(1);
  // Changes the record in place. It is the second one listed, tzdata, which is the package this
  // fixture describes.
  apply_apt_cache_show(record, update_fixture("apt-cache-show.tzdata.txt"));
  EXPECT_EQ(record["Priority"], "required");
  EXPECT_EQ(record["Homepage"], "https://www.iana.org/time-zones");
  EXPECT_EQ(record["Installed-Size"], "3311");
  // The listing's own fields stay; continuation lines of a description are no fields.
  EXPECT_EQ(record["package_version"], "tzdata=2024b-0+deb12u1");
  EXPECT_FALSE(record.contains("This package contains data required for the implementation of"));
}

TEST(PackageUpdatesTest, ExtendingAskesAptCacheForEachVersion) {
  Machine m;
  m.host->output("apt list --upgradable", update_fixture("apt-list-upgradable.txt"));
  // Only tzdata gets an answer. The lookup for libssl3 fails, and that must not stop the one for
  // tzdata.
  m.host->output("apt-cache show tzdata=2024b-0+deb12u1",
                 update_fixture("apt-cache-show.tzdata.txt"));
  auto updates = m.updates(false);
  UpgradeList list = updates.get_upgrades();
  updates.extend_upgrade_info(list);
  ASSERT_TRUE(list.records);
  EXPECT_FALSE((*list.records)[0].contains("Priority"));  // its apt-cache show failed
  EXPECT_EQ((*list.records)[1]["Priority"], "required");
  // This command has no canned answer either, so its failure does not spoil the listing.
  EXPECT_TRUE(m.host->ran_line("dpkg --audit"));
}

// A listing that could not be made is no listing: never "nothing to update".
TEST(PackageUpdatesTest, AManagerThatFailedGivesNoListAndSaysWhy) {
  struct Case {
    const char* name;
    bool rpm;
    std::set<std::string> files;
    // Empty where exit_code is absent, since nothing is registered then.
    std::string line;
    std::optional<int> exit_code;  // absent: the tool is missing
    std::string error_part;
  } cases[] = {
      {"dnf exit 1",
       true,
       {"/usr/bin/dnf"},
       "/usr/bin/dnf check-update --quiet",
       1,
       "dnf check-update failed with exit code 1: Error: Failed to download metadata"},
      {"dnf 100 without output",
       true,
       {"/bin/dnf"},
       "/bin/dnf check-update --quiet",
       100,
       "exit code 100"},
      {"dnf missing", true, {"/usr/bin/dnf"}, "", std::nullopt, "dnf not found or not executable"},
      {"zypper exit 4",
       true,
       {"/usr/bin/zypper"},
       "/usr/bin/zypper --non-interactive list-updates",
       4,
       "zypper list-updates failed with exit code 4"},
      {"apt exit 100", false, {}, "apt list --upgradable", 100, "exit code 100"},
      {"apt missing", false, {}, "", std::nullopt, "apt not found or not executable"},
      {"rpm without tools", true, {}, "", std::nullopt, "neither dnf nor zypper"},
  };
  // With dnf check-update, exit code 100 means that updates exist, so 100 without output
  // contradicts itself and counts as a failure. "dnf missing" has the file but no answer for the
  // command, while "rpm without tools" has no file to choose a tool by.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.host->files = c.files;
    if (c.exit_code) {
      // Standard output stays empty; the first case checks that the text from standard error ends
      // up in the message.
      m.host->output(c.line, "", *c.exit_code, "Error: Failed to download metadata\n");
    }
    UpgradeList list = m.updates(c.rpm).get_upgrades();
    EXPECT_FALSE(list.records.has_value());
    EXPECT_THAT(list.error, HasSubstr(c.error_part));
  }
}

TEST(PackageUpdatesTest, DnfListsOnZeroAndOnHundredWithOutput) {
  // dnf check-update ends with 0 when there is nothing to update and with 100 when there is; a
  // listing that comes with either code is read the same way.
  for (int code : {0, 100}) {
    Machine m;
    // Both tools exist but only dnf has an answer, so the test also fixes that dnf goes before
    // zypper.
    m.host->files = {"/usr/bin/dnf", "/usr/bin/zypper"};
    m.host->output("/usr/bin/dnf check-update --quiet", update_fixture("dnf-check-update.txt"),
                   code);
    UpgradeList list = m.updates(true).get_upgrades();
    ASSERT_TRUE(list.records) << code;
    EXPECT_EQ(list.records->size(), 4u);
  }
}

TEST(PackageUpdatesTest, InstallCommandsBelongToTheManagerThatListed) {
  // The records have no package_version, so the install arguments must be built from package and
  // version.
  json selected = json::array({{{"package", "tzdata"}, {"version", "2024b"}},
                               {{"package", "libssl3"}, {"version", "3.0.15"}}});
  // These two settle configuration file conflicts in dpkg without a prompt: take the default
  // action where there is one, else keep the installed file.
  const std::string confdef = "Dpkg::Options::=--force-confdef";
  const std::string confold = "Dpkg::Options::=--force-confold";
  struct Case {
    const char* name;
    bool rpm;
    std::set<std::string> files;
    Args match, all;
  } cases[] = {
      {"apt",
       false,
       {},
       {"apt-get", "--yes", "-o", confdef, "-o", confold, "install", "tzdata=2024b",
        "libssl3=3.0.15"},
       {"apt-get", "--yes", "-o", confdef, "-o", confold, "upgrade"}},
      {"dnf",
       true,
       {"/usr/bin/dnf"},
       {"/usr/bin/dnf", "install", "--assumeyes", "tzdata-2024b", "libssl3-3.0.15"},
       {"/usr/bin/dnf", "upgrade", "--assumeyes"}},
      // openSUSE lists with zypper, so it installs with zypper too.
      {"zypper",
       true,
       {"/usr/bin/zypper"},
       {"/usr/bin/zypper", "--non-interactive", "install", "tzdata=2024b", "libssl3=3.0.15"},
       {"/usr/bin/zypper", "--non-interactive", "update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.host->files = c.files;
    auto updates = m.updates(c.rpm);
    // Despite their names, these methods serve all three managers. No listing is made first: the
    // rpm flag and the existing files decide. dnf gets tzdata-2024b, the others tzdata=2024b.
    EXPECT_EQ(updates.apt_upgrade_match(selected), c.match);
    EXPECT_EQ(updates.apt_upgrade_all(), c.all);
    // An empty selection gives no command at all, rather than an install without package names.
    EXPECT_TRUE(updates.apt_upgrade_match(json::array()).empty());
  }
}

TEST(PackageUpdatesTest, TheIndexIsRefreshedOnlyWhenOlderThanAllowed) {
  struct Case {
    const char* name;
    bool rpm;
    std::optional<double> age;
    // In seconds, like age. 200 against 300 needs no refresh and 400 does; against -1 even 200
    // does.
    double limit;
    std::optional<int> exit_code;  // of the refresh; absent: the tool is missing
    // refreshed tells whether the command was tried, result what the method returns. A fresh index
    // gives false and true; a refresh that fails gives true and false.
    bool refreshed, result;
  } cases[] = {
      {"fresh apt", false, 200, 300, 0, false, true},
      {"always", false, 200, -1, 0, true, true},
      {"stale apt", false, 400, 300, 0, true, true},
      {"unreadable time", false, std::nullopt, 300, 0, true, true},
      {"apt warnings", false, 400, 300, 100, true, true},
      {"apt fails", false, 400, 300, 2, true, false},
      {"apt missing", false, 400, 300, std::nullopt, true, false},
      {"fresh dnf", true, 10, 300, 0, false, true},
      {"stale dnf", true, 400, 300, 0, true, true},
      {"dnf fails", true, 400, 300, 1, true, false},
  };
  // From apt update, exit code 100 is still accepted as success, while 2 is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    const std::string refresh = c.rpm ? "/usr/bin/dnf makecache --quiet" : "apt update";
    if (c.rpm) m.host->files = {"/usr/bin/dnf"};
    // For apt the age is that of a cache file, for dnf that of the cache directory. Without an
    // entry the age is unknown, and that leads to a refresh.
    if (c.age) m.host->ages[c.rpm ? "/var/cache/dnf" : "/var/cache/apt/pkgcache.bin"] = *c.age;
    // The fresh cases register the refresh too, so it is ran_line below that shows it was not
    // used.
    if (c.exit_code) m.host->output(refresh, "", *c.exit_code);
    EXPECT_EQ(m.updates(c.rpm).apt_update_if_required(c.limit), c.result);
    EXPECT_EQ(m.host->ran_line(refresh), c.refreshed);
  }
}

}  // namespace
}  // namespace tavo::inventory
