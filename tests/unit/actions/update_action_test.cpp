/*
 * Runs the Linux and macOS update actions against shell scripts standing in for the package tools
 * and a fake transport standing in for the server. A test builds a service with `api`, a record
 * with `record` and an environment with `linux_env` or `mac_env`, runs the action, then compares
 * the record's result fields, the arguments the scripts logged and the requests the transport
 * kept. Scripts, logs and work directory live under one temporary root, and a log grows across
 * runs within a test until it is removed. `api` has to come before anything that reads the
 * transport.
 */
#include "actions/update_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "inventory/update_report.h"
#include "support/api_test_support.h"

namespace tavo::actions {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::error_result;
using test_support::fake_server_config;
using test_support::FakeTransport;
using test_support::ok_result;
using test_support::read_file;
using test_support::SignedServerTest;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;

std::string update_fixture(const std::string& name) {
  return read_file(test_support::fixtures_dir() / "updates" / name);
}

// A stand-in tool: notes each call's arguments in angle brackets, one call a line, then runs
// `body` (a shell fragment that sees the arguments as "$@").
void stand_in(const fs::path& path, const fs::path& calls, const std::string& body) {
  // The brackets keep argument borders visible: `a b` passed as one argument logs `<a b>`, as two
  // it logs `<a><b>`. The bare `echo` ends the line, and both writes append, so successive runs
  // pile up in the file in order.
  write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done >> '" +
                       calls.string() + "'\necho >> '" + calls.string() + "'\n" + body + "\n");
  // The script is started as a program by its path, which needs the execute permission.
  fs::permissions(path, fs::perms::owner_all);
}

// A tool that did not run has no log at all, so a missing file reads as empty text and a check for
// "no calls" needs no special case.
std::string file_or_empty(const fs::path& p) { return fs::exists(p) ? read_file(p) : ""; }

class UpdateActionTest : public SignedServerTest {
 protected:
  // Members are initialised before the constructor body, so `work_` is already set here; the
  // actions save their report in this directory.
  UpdateActionTest() { fs::create_directories(work_); }

  // Builds a new transport and service on each call. `emplace` destroys the former service, so a
  // reference returned earlier must not be used afterwards, and `report_uploads` starts again from
  // zero because it reads the newest transport.
  net::TavoApiService& api(FakeTransport::Answer answer = answering()) {
    transport_ = std::make_shared<FakeTransport>(std::move(answer));
    api_.emplace(fake_server_config(root_.path()), json::object(),
                 net::ApiServiceEnvironment{.transport = transport_, .clock = &clock_});
    return *api_;
  }
  // `install_updates` is the one feature listed, so an install that passes shows that it alone
  // opens the gate.
  void enable_updates() {
    write_file(root_ / "tavo_agent_features.ini",
               "[features]\nenabled_features = install_updates\n");
  }
  ActionRecord record(json fields) {
    json base = {{"jobId", 5},    {"jobTaskId", 6},     {"jobTaskHardwareId", 7},
                 {"actionId", 8}, {"stackPosition", 1}, {"actor", "quorbit"}};
    // A given field replaces the default of the same name or is added after the defaults, so a
    // test names just what it varies. The ids 5 to 8 reappear in the upload URL.
    for (auto& [k, v] : fields.items()) base[k] = v;
    auto parsed = parse_action_record(base);
    EXPECT_TRUE(parsed.ok());
    return *parsed;
  }
  // Picks the report uploads out of the recorded requests by URL, so other traffic does not
  // disturb the counts. `api` must have run first, as `transport_` is null until then.
  std::vector<net::HttpRequest> report_uploads() const {
    std::vector<net::HttpRequest> out;
    for (const auto& r : transport_->requests()) {
      if (r.url.find("/api/quorbitxml?") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // apt, apt-get, apt-cache and dpkg as stand-ins: `apt list` prints `listing`.
  std::shared_ptr<inventory::PackageUpdates> apt_machine(const std::string& listing,
                                                         int list_exit = 0, int install_exit = 0) {
    fs::create_directories(tools_);
    write_file(tools_ / "listing", listing);
    // `list` prints the listing and ends with `list_exit`; other subcommands, `update` among them,
    // print nothing and succeed. A failed listing can thus be staged apart from a failed install,
    // whose exit code comes from the apt-get script.
    stand_in(tools_ / "apt", tools_ / "apt-calls",
             "case \"$1\" in list) cat '" + (tools_ / "listing").string() + "'; exit " +
                 std::to_string(list_exit) + ";; esac\nexit 0");
    stand_in(tools_ / "apt-get", tools_ / "apt-get-calls",
             "echo installing; exit " + std::to_string(install_exit));
    stand_in(tools_ / "apt-cache", tools_ / "apt-cache-calls", "exit 100");
    stand_in(tools_ / "dpkg", tools_ / "dpkg-calls", "exit 0");
    inventory::PackageTools tools;
    tools.apt = (tools_ / "apt").string();
    tools.apt_get = (tools_ / "apt-get").string();
    tools.apt_cache = (tools_ / "apt-cache").string();
    tools.dpkg = (tools_ / "dpkg").string();
    tools.apt_pkgcache = (tools_ / "pkgcache.bin").string();
    return std::make_shared<inventory::PackageUpdates>(inventory::real_package_host(), tools,
                                                       false);
  }
  UpdateActionEnvironment linux_env(std::shared_ptr<inventory::PackageUpdates> updates) {
    // The day is fixed, so the action does not take it from the real clock.
    return {.work_dir = work_, .today = [] { return "2026-12-16"; }, .linux_updates = updates};
  }

  // softwareupdate as a stand-in: `-l` prints the offered list; an install or download
  // replaces it with `after`.
  UpdateActionEnvironment mac_env(const std::string& before, const std::string& after) {
    fs::create_directories(tools_);
    write_file(tools_ / "offered", before);
    write_file(tools_ / "after", after);
    const std::string offered = (tools_ / "offered").string();
    // The script's state is the `offered` file. Each call exits 0, even when `after` still lists
    // everything, so the real outcome of an install shows in the next `-l` and not in the exit
    // code. `--history` prints nothing and leaves the state alone.
    stand_in(tools_ / "softwareupdate", tools_ / "su-calls",
             "case \"$1\" in -l) cat '" + offered + "';; --history) exit 0;; *) cp '" +
                 (tools_ / "after").string() + "' '" + offered + "';; esac\nexit 0");
    auto source = std::make_shared<inventory::MacUpdateSource>(
        platform::system_command_runner(),
        inventory::MacUpdateTools{.softwareupdate = (tools_ / "softwareupdate").string(),
                                  .install_history = (tools_ / "none.plist").string()});
    return {.work_dir = work_, .today = [] { return "2026-12-16"; }, .mac_updates = source};
  }

  // `root_` is declared first because the paths below are built from it, and members are
  // initialised in the order of their declaration.
  TempDir root_;
  fs::path work_ = root_ / "work";
  fs::path tools_ = root_ / "tools";
  FakeClock clock_;
  std::shared_ptr<FakeTransport> transport_;
  std::optional<net::TavoApiService> api_;
};

// Three macOS updates; the middle label has blanks, quotes and characters a shell acts on.
std::string three_offered(bool first, bool second, bool third) {
  // A false flag leaves that update out, so the same function gives the list before an install and
  // the shorter one after it. With three false flags just the heading remains.
  std::string s = "Software Update found the following new or updated software:\n";
  if (first) s += "* Label: Safari-17.2\n\tTitle: Safari, Version: 17.2, Size: 1KiB,\n";
  if (second)
    s += "* Label: Tools $(touch pwned)\" \"-a\n\tTitle: Tools, Version: 1, Size: 2KiB,\n";
  if (third) s += "* Label: macOS 14.3-23D\n\tTitle: macOS, Version: 14.3, Action: restart,\n";
  return s;
}

// Goes through the inventory's own function, so the tests hold no copied identity and follow a
// change in how one is computed. The macOS labels are identified by `package_id`, while the Linux
// install test uses `package_version`.
std::string identity_of_label(const std::string& label) {
  return inventory::get_update_identity({{"package_id", label}});
}

// An empty optional means that no selection was made and everything is taken; an optional holding
// an empty list means that a selection was made and hit nothing. Mixing them up would turn an
// unknown id into a full install. With match {b, a} and nomatch {a} the result is a, b: `match`
// wins, and the order of the offered list is kept.
TEST_F(UpdateActionTest, SelectionByMatchElseByNomatchElseAll) {
  json updates = json::array({{{"package_id", "a"}}, {{"package_id", "b"}}, {{"package_id", "c"}}});
  const std::string a = identity_of_label("a"), b = identity_of_label("b");
  struct Case {
    json record;
    std::optional<std::vector<std::string>> selected;
  } cases[] = {
      {{{"match", {b}}}, std::vector<std::string>{"b"}},
      {{{"match", {b, a}}, {"nomatch", {a}}}, std::vector<std::string>{"a", "b"}},
      {{{"nomatch", {b}}}, std::vector<std::string>{"a", "c"}},
      {{{"match", json::array()}, {"nomatch", json::array()}}, std::nullopt},
      {json::object(), std::nullopt},
      {{{"match", {"id_unknown"}}}, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    auto got = get_matching_available_updates(c.record, updates);
    // Ends the test when just one side holds a value, because the lines below read both.
    ASSERT_EQ(got.has_value(), c.selected.has_value()) << c.record.dump();
    if (!got) continue;
    std::vector<std::string> ids;
    for (const json& u : *got) ids.push_back(u["package_id"]);
    EXPECT_EQ(ids, *c.selected) << c.record.dump();
  }
}

TEST_F(UpdateActionTest, AClosedGateInstallsNothingAndUploadsNothing) {
  struct Case {
    const char* command;
    bool macos;
  } cases[] = {{"install", false}, {"install", true}, {"download", true}};
  // No feature file at all would allow everything.
  write_file(root_ / "tavo_agent_features.ini",
             "[features]\nenabled_features = execute_commands, reboot\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A new service for each case, so the empty request list checked below belongs to this case
    // alone.
    auto& service = api();
    ActionRecord r = record({{"command", c.command}});
    bool ok = c.macos ? process_macOS_quorbit(service, r, root_.path(),
                                              mac_env(three_offered(true, true, true), ""))
                      : process_linux_quorbit(service, r, root_.path(), linux_env(apt_machine("")));
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.json["returnCode"], 996);
    EXPECT_EQ(r.json["msg"], "Feature not enabled");
    EXPECT_EQ(r.json["error_code"], "FEATURE_NOT_ENABLED");
    EXPECT_TRUE(transport_->requests().empty());
    // The macOS script logs its `-l` too, so an empty log shows that the gate is checked before
    // the updates are even listed. For Linux the check covers apt-get, the tool that installs.
    EXPECT_EQ(file_or_empty(tools_ / "apt-get-calls") + file_or_empty(tools_ / "su-calls"), "");
  }
}

TEST_F(UpdateActionTest, LinuxSearchUploadsTheReportOfTheListing) {
  auto& service = api();
  ActionRecord r = record({{"command", "search"}});
  EXPECT_TRUE(process_linux_quorbit(
      service, r, root_.path(), linux_env(apt_machine(update_fixture("apt-list-upgradable.txt")))));
  EXPECT_EQ(r.json["ok"], true);
  EXPECT_EQ(r.json["returnCode"], 0);
  auto uploads = report_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].url, HasSubstr("jobId=5&jobTaskId=6&jobTaskHardwareId=7&actionId=8"));
  EXPECT_EQ(*test_support::find_header(uploads[0], "Content-type"), "text/xml;charset=utf-8");
  EXPECT_THAT(*uploads[0].body, HasSubstr("<updates count=\"2\">"));
  EXPECT_THAT(*uploads[0].body, HasSubstr("<title>libssl3 3.0.15-1~deb12u1</title>"));
  // The report also stays in the work directory, byte for byte as it was sent.
  EXPECT_EQ(read_file(work_ / kQuorbitXmlFile), *uploads[0].body);
  // The index was older than allowed (it does not exist): refreshed first.
  EXPECT_THAT(read_file(tools_ / "apt-calls"), HasSubstr("<update>\n"));
}

// The listing tool's exit code, 100, goes into the message, while `returnCode` is 1. The report is
// still uploaded, marked as failed, so the server can tell this from a machine that has no
// updates.
TEST_F(UpdateActionTest, ALinuxListingThatFailedIsAFailedSearchNotAnEmptyOne) {
  auto& service = api();
  ActionRecord r = record({{"command", "search"}});
  EXPECT_FALSE(
      process_linux_quorbit(service, r, root_.path(), linux_env(apt_machine("E: broken\n", 100))));
  EXPECT_EQ(r.json["ok"], false);
  EXPECT_EQ(r.json["returnCode"], 1);
  EXPECT_THAT(r.json["msg"].get<std::string>(), HasSubstr("exit code 100"));
  auto uploads = report_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(*uploads[0].body, HasSubstr("<search_result>Failed</search_result>"));
}

TEST_F(UpdateActionTest, LinuxInstallRunsTheSelectionAsSeparateArguments) {
  enable_updates();
  auto& service = api();
  auto machine = apt_machine(update_fixture("apt-list-upgradable.txt"));
  // The identity is taken from the `name=version` text, which is also the argument apt-get
  // receives below. The fixture offers two updates and the install names one, so it is the
  // selection that limits the run.
  const std::string tzdata =
      inventory::get_update_identity({{"package_version", "tzdata=2024b-0+deb12u1"}});
  ActionRecord r = record({{"command", "install"}, {"match", {tzdata}}});
  EXPECT_TRUE(process_linux_quorbit(service, r, root_.path(), linux_env(machine)));
  // The whole log is compared: a single line means a single apt-get run, and each option stands in
  // brackets of its own.
  EXPECT_EQ(read_file(tools_ / "apt-get-calls"),
            "<--yes><-o><Dpkg::Options::=--force-confdef><-o>"
            "<Dpkg::Options::=--force-confold><install><tzdata=2024b-0+deb12u1>\n");
  EXPECT_EQ(r.json["returnCode"], 0);
  // After the install the index is refreshed whatever its age, and the report sent.
  EXPECT_EQ(report_uploads().size(), 1u);
}

// Without `match` or `nomatch` both offered updates are taken. `returnCode` is apt-get's own exit
// code here, unlike a failed listing, which gives 1.
TEST_F(UpdateActionTest, ALinuxInstallThatFailedIsAFailureThoughItsReportArrived) {
  enable_updates();
  auto& service = api();
  ActionRecord r = record({{"command", "install"}});
  EXPECT_FALSE(process_linux_quorbit(
      service, r, root_.path(),
      linux_env(apt_machine(update_fixture("apt-list-upgradable.txt"), 0, 100))));
  EXPECT_EQ(r.json["ok"], false);
  EXPECT_EQ(r.json["returnCode"], 100);
  EXPECT_EQ(report_uploads().size(), 1u);
}

// The selection names an id that the listing lacks, so it is present but empty. The action ends
// before apt-get and the upload instead of falling back to everything offered.
TEST_F(UpdateActionTest, NothingSelectedIsSuccessWithoutRunOrUpload) {
  enable_updates();
  auto& service = api();
  ActionRecord r = record({{"command", "install"}, {"match", {"id_not_offered"}}});
  EXPECT_TRUE(process_linux_quorbit(
      service, r, root_.path(), linux_env(apt_machine(update_fixture("apt-list-upgradable.txt")))));
  EXPECT_EQ(r.json["msg"], "No matching updates available to install");
  EXPECT_EQ(file_or_empty(tools_ / "apt-get-calls"), "");
  EXPECT_TRUE(report_uploads().empty());
}

// A selection of another type would read as none, and install everything: it is refused before
// anything runs or is sent.
TEST_F(UpdateActionTest, BadValuesOfEveryFieldGiveAShortErrorOrTheirDefault) {
  enable_updates();
  auto& service = api();
  auto machine = apt_machine(update_fixture("apt-list-upgradable.txt"));
  const std::string long_text(1 << 20, 'a');
  // The shown value is cut after 64 bytes: the opening quote and 63 letters. The size counts the
  // value as JSON, so 1048576 letters and two quotes make 1048578.
  const std::string long_shown = "\"" + std::string(63, 'a') + "... (1048578 bytes)";
  struct Case {
    const char* field;
    json value;         // null: the field is left out
    std::string error;  // empty: accepted
  };
  // One element that is not text is enough to refuse a whole list, as `["a",null]` shows. The
  // lists with the megabyte of text are well formed: as `match` it hits nothing, as `nomatch` it
  // leaves out nothing, and both end in success.
  const std::vector<Case> cases = {
      {"match", "id_tzdata", "match: \"id_tzdata\" is not a list of texts"},
      {"match", 1e300, "match: 1e+300 is not a list of texts"},
      {"match", json::array({5}), "match: [5] is not a list of texts"},
      {"match", json::object(), "match: {} is not a list of texts"},
      {"match", long_text, "match: " + long_shown + " is not a list of texts"},
      {"match", json::array({long_text}), ""},
      {"nomatch", true, "nomatch: true is not a list of texts"},
      {"nomatch", json::array({"a", nullptr}), "nomatch: [\"a\",null] is not a list of texts"},
      {"nomatch", json::array({long_text}), ""},
      {"arg1", long_text, ""},
  };
  for (const auto& c : cases) {
    // The cases share one log and one service. The log is removed here and the uploads are counted
    // before the run, since an accepted case would otherwise spoil the checks of a refused one
    // after it.
    fs::remove(tools_ / "apt-get-calls");
    json fields = {{"command", "install"}};
    if (!c.value.is_null()) fields[c.field] = c.value;
    ActionRecord r = record(fields);
    const size_t uploads = report_uploads().size();
    bool ok = process_linux_quorbit(service, r, root_.path(), linux_env(machine));
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.field << ": " << r.json["msg"].dump().substr(0, 200);
      continue;
    }
    EXPECT_FALSE(ok) << c.field;
    EXPECT_EQ(r.json["returnCode"], 1) << c.field;
    // Compared as a truth so that a failure does not print a megabyte.
    EXPECT_TRUE(r.json["msg"] == c.error) << r.json["msg"].dump().substr(0, 200);
    EXPECT_EQ(file_or_empty(tools_ / "apt-get-calls"), "") << c.field;
    EXPECT_EQ(report_uploads().size(), uploads) << c.field;
  }
}

// `download` is a command on macOS but unknown on Linux, and the action still succeeds. The body
// is compared in full, blanks and line breaks included, so a change in its layout fails here.
TEST_F(UpdateActionTest, AnUnknownLinuxCommandUploadsTheEmptyReport) {
  auto& service = api();
  ActionRecord r = record({{"command", "download"}});
  EXPECT_TRUE(process_linux_quorbit(service, r, root_.path(), linux_env(apt_machine(""))));
  auto uploads = report_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(*uploads[0].body,
            "<?xml version=\"1.0\" ?>\n            <quorbit runtime_seconds=\"0\" "
            "runtime=\"0d 00:00:09\">\n            </quorbit>\n        ");
}

TEST_F(UpdateActionTest, AnUploadTheServerRefusesIsTriedThreeTimesAMinuteApart) {
  auto& service = api([](const net::HttpRequest& req) {
    // Refuses the report upload alone, at the level of the connection, so no HTTP status is
    // involved; other requests get a normal signed reply.
    if (req.url.find("/api/quorbitxml?") != std::string::npos) {
      return error_result(net::HttpErrorKind::kConnection, "connection refused");
    }
    return ok_result(signer_->reply(200, "{}"));
  });
  QuorbitUpload up = upload_quorbit_xml(service, record({{"command", "search"}}).json,
                                        std::string("<quorbit />"), "ran.", work_);
  EXPECT_FALSE(up.ok);
  EXPECT_EQ(up.msg, "ran. Unable to upload quorbit.xml");
  EXPECT_EQ(report_uploads().size(), 3u);
  // Three waits for three attempts, not just two in between. The fake clock records them, so the
  // test does not take three minutes.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Millis>(3, std::chrono::seconds(60))));
  EXPECT_EQ(read_file(work_ / kQuorbitXmlFile), "<quorbit />");

  // Without any XML the upload fails with a message of its own, not the one for a refused upload.
  QuorbitUpload none =
      upload_quorbit_xml(service, json::object(), std::nullopt, std::nullopt, work_);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.msg, "no quorbit.xml to upload");
}

TEST_F(UpdateActionTest, MacosInstallOutcomeFollowsWhatIsStillOffered) {
  enable_updates();
  // Quoted into one command line, this label would turn into a second argument "-a".
  const std::string odd = "Tools $(touch pwned)\" \"-a";
  // The third update is not selected, so its staying on offer is no failure in the first case. The
  // other two cases differ in how much of the selection is left, a part or the whole, and each has
  // its own message. The script exits 0 throughout, so the code 1 comes from what the second
  // listing still offers.
  struct Case {
    const char* name;
    std::string after;
    bool ok;
    int code;
    std::string msg_part;
  } cases[] = {
      {"all installed", three_offered(false, false, true), true, 0, ""},
      {"one of two left", three_offered(false, true, true), false, 1,
       "some updates are still available after the install: " + odd},
      {"none installed", three_offered(true, true, true), false, 1,
       "softwareupdate reported success but no update was installed, still available: "
       "Safari-17.2 " +
           odd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tools_ / "su-calls");
    auto& service = api();
    ActionRecord r =
        record({{"command", "install"},
                {"match", {identity_of_label("Safari-17.2"), identity_of_label(odd)}}});
    auto env = mac_env(three_offered(true, true, true), c.after);
    EXPECT_EQ(process_macOS_quorbit(service, r, root_.path(), env), c.ok);
    EXPECT_EQ(r.json["ok"], c.ok);
    EXPECT_EQ(r.json["returnCode"], c.code);
    if (!c.msg_part.empty()) {
      EXPECT_EQ(r.json["msg"], c.msg_part);
      EXPECT_EQ(r.json["error_code"], "ACTION_EXECUTE_ERROR");
    }
    // Each label is one argument, untouched by any shell.
    EXPECT_EQ(read_file(tools_ / "su-calls"),
              "<-l>\n<--agree-to-license><-i><Safari-17.2><" + odd + "><-R>\n<-l>\n");
    // A shell expanding `$(touch pwned)` would leave a file of that name in its current directory,
    // so both the work directory and the test's own directory are checked.
    EXPECT_FALSE(fs::exists(work_ / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  }
}

TEST_F(UpdateActionTest, MacosDownloadAllAndSearch) {
  enable_updates();
  auto& service = api();
  ActionRecord dl = record({{"command", "download"}});
  EXPECT_TRUE(process_macOS_quorbit(service, dl, root_.path(),
                                    mac_env(three_offered(true, false, true), "")));
  // Without a selection the download is asked for with `-a` instead of single labels. Unlike an
  // install, it is followed by no second listing and no report.
  EXPECT_EQ(read_file(tools_ / "su-calls"), "<-l>\n<-d><-a>\n");
  EXPECT_TRUE(report_uploads().empty());

  fs::remove(tools_ / "su-calls");
  ActionRecord search = record({{"command", "search"}});
  EXPECT_TRUE(process_macOS_quorbit(service, search, root_.path(),
                                    mac_env(three_offered(true, false, true), "")));
  auto uploads = report_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The middle flag is off, so two updates are offered.
  EXPECT_THAT(*uploads[0].body, HasSubstr("<updates count=\"2\">"));
  EXPECT_THAT(*uploads[0].body, HasSubstr("<name>MacOS</name>"));
}

}  // namespace
}  // namespace tavo::actions
