#include "background/logon_events.h"

#include <gtest/gtest.h>

#include <map>

#include "support/scoped_tz.h"
#include "support/test_util.h"

namespace tavo::background {
namespace {

using json = nlohmann::ordered_json;
using platform::ConsoleSession;
using platform::LoginLine;
using test_support::ScopedTz;

const WallTime kNow = WallTime(std::chrono::seconds(1800000000));  // 2027-01-15T08:00:00Z

LoginLine login(const char* user, const char* terminal, std::optional<int> minutes_ago,
                std::optional<std::int64_t> idle, std::int64_t pid, const char* host = "") {
  LoginLine l;
  l.username = user;
  l.terminal = terminal;
  if (minutes_ago) l.logon_time = kNow - std::chrono::minutes(*minutes_ago);
  l.idle_seconds = idle;
  l.login_pid = pid;
  l.remote_host = host;
  l.is_console = std::string(terminal) == "console";
  return l;
}

UserIdLookup uids(std::map<std::string, std::int64_t> known) {
  return [known](const std::string& name) -> std::optional<std::int64_t> {
    auto it = known.find(name);
    return it == known.end() ? std::nullopt : std::optional(it->second);
  };
}

std::map<std::string, json> by_user(const std::vector<SessionRecord>& sessions) {
  std::map<std::string, json> m;
  for (const auto& s : sessions) m[s.user_name.value_or("")] = to_json(s);
  return m;
}

TEST(LogonSessionsTest, OneRecordPerUserFromItsPrimaryLogin) {
  ScopedTz tz("XYZ-2");
  std::vector<LoginLine> lines = {
      login("carol", "ttys004", 30, std::nullopt, 400),
      login("alice", "ttys000", 90, 600, 101),
      login("alice", "console", 60, std::nullopt, 100),  // console wins, though not first
      login("bob", "ttys002", 10, 120, 200, "vpn.example.net"),
      login("alice", "ttys001", 120, 30, 102, "10.0.0.7"),
      login("carol", "ttys005", std::nullopt, std::nullopt, 401),
      login("carol", "ttys003", 30, std::nullopt, 402),  // a tie goes to the earlier line
      login("mallory", "ttys009", 5, 0, 999),
  };
  ConsoleSession console{.user_name = "alice", .session_id = 257, .on_console = true};
  auto sessions = build_sessions(lines, console, kNow, std::string(70, 'h'),
                                 uids({{"alice", 501}, {"bob", 502}, {"carol", 503}}));
  ASSERT_EQ(sessions.size(), 4u);
  // Users in the order of their first line.
  EXPECT_EQ(sessions[0].user_name, "carol");
  EXPECT_EQ(sessions[1].user_name, "alice");
  EXPECT_EQ(sessions[3].user_name, "mallory");
  auto s = by_user(sessions);

  json alice = s["alice"];
  EXPECT_EQ(alice["winStationName"], "console");
  EXPECT_EQ(alice["protocolType"], "Console");
  EXPECT_EQ(alice["isRemote"], false);
  EXPECT_TRUE(alice["clientAddress"].is_null());
  EXPECT_TRUE(alice["clientName"].is_null());
  EXPECT_EQ(alice["sessionId"], 501);
  EXPECT_EQ(alice["sessionFlags"], "Unlocked");
  // The earliest logon of all three logins, local time with its offset, whole seconds.
  EXPECT_EQ(alice["connectTime"], "2027-01-15T08:00:00+02:00");  // 06:00 UTC
  EXPECT_EQ(alice["logonTime"], alice["connectTime"]);
  // The smallest idle time of all logins.
  EXPECT_EQ(alice["lastInputTime"], "2027-01-15T07:59:30.000000+00:00");
  EXPECT_EQ(alice["currentTime"], "2027-01-15T08:00:00.000000+00:00");
  EXPECT_EQ(alice["domain"], std::string(50, 'h'));
  EXPECT_EQ(alice["connectState"], "Active");

  json bob = s["bob"];
  EXPECT_EQ(bob["protocolType"], "Remote");
  EXPECT_EQ(bob["isRemote"], true);
  EXPECT_EQ(bob["clientAddress"], "vpn.example.net");
  EXPECT_EQ(bob["clientName"], "vpn.example.net");
  EXPECT_TRUE(bob["sessionFlags"].is_null());  // not the console user

  json carol = s["carol"];
  EXPECT_EQ(carol["protocolType"], "Terminal");
  EXPECT_EQ(carol["winStationName"], "ttys004");
  EXPECT_TRUE(carol["lastInputTime"].is_null());  // no login has a known idle time

  // Unknown to the user database: the primary login's process id.
  EXPECT_EQ(s["mallory"]["sessionId"], 999);

  std::vector<std::string> members;
  for (auto& [name, _] : alice.items()) members.push_back(name);
  EXPECT_EQ(members,
            (std::vector<std::string>{
                "clientAddress",   "clientBuildNumber", "clientColorDepth", "clientDomain",
                "clientHRes",      "clientHardwareId",  "clientName",       "clientNetworkDeviceId",
                "clientProductId", "clientUserName",    "clientVRes",       "connectState",
                "connectTime",     "currentTime",       "disconnectTime",   "domain",
                "isRemote",        "lastInputTime",     "logonTime",        "protocolType",
                "sessionFlags",    "sessionId",         "userName",         "winStationName"}));
}

TEST(LogonSessionsTest, NoHostNameGivesANullDomain) {
  auto sessions =
      build_sessions({login("bob", "pts/1", 1, 0, 7)}, {}, kNow, std::string(), uids({}));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(to_json(sessions[0])["domain"].is_null());
  EXPECT_TRUE(to_json(sessions[0])["sessionFlags"].is_null());
}

TEST(LogonEventsTest, LogonsLogoffsAndLockChanges) {
  ScopedTz tz("UTC0");
  ConsoleSession unlocked{.user_name = "alice", .on_console = true};
  ConsoleSession locked{.user_name = "alice", .on_console = true, .locked = true};
  auto lookup = uids({});
  auto before = build_sessions(
      {login("alice", "console", 60, 0, 1), login("bob", "ttys002", 10, 0, 2, "10.1.1.1"),
       login("carol", "ttys003", 10, 0, 3)},
      unlocked, kNow, "host", lookup);
  auto after =
      build_sessions({login("dave", "ttys004", 0, 0, 4), login("alice", "console", 60, 0, 1),
                      login("carol", "ttys003", 10, 0, 3)},
                     locked, kNow, "host", lookup);
  auto events = detect_events(before, after, kNow);
  ASSERT_EQ(events.size(), 3u);
  auto payload = logon_payload(events, after);
  const json& e = payload["logonEvents"];
  EXPECT_EQ(e[0]["strEventType"], "Logon");
  EXPECT_EQ(e[0]["username"], "dave");
  // The one who left is described by the last record known of him.
  EXPECT_EQ(e[1]["strEventType"], "Logoff");
  EXPECT_EQ(e[1]["username"], "bob");
  EXPECT_EQ(e[1]["eventArgs"], json::array({"ttys002", "10.1.1.1"}));
  EXPECT_EQ(e[2]["strEventType"], "DisplayLock");
  EXPECT_EQ(e[2]["username"], "alice");
  EXPECT_EQ(e[2]["eventArgs"], json::array({"console", nullptr}));
  EXPECT_EQ(e[2]["createTimeISO"], "2027-01-15T08:00:00.000000");
  std::vector<std::string> members;
  for (auto& [name, _] : e[0].items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"event", "createTimeISO", "username", "strEventType",
                                               "eventArgs"}));
  EXPECT_EQ(payload["logonInfoItems"].size(), 3u);

  // And back: unlocking is the other event; nothing else changed.
  auto again = detect_events(
      after,
      build_sessions({login("dave", "ttys004", 0, 0, 4), login("alice", "console", 60, 0, 1),
                      login("carol", "ttys003", 10, 0, 3)},
                     unlocked, kNow, "host", lookup),
      kNow);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].type, "DisplayUnlock");
}

SessionRecord user(const char* name) {
  SessionRecord s;
  s.user_name = name;
  s.win_station_name = "pts/0";
  return s;
}

TEST(LogonListenerTest, HeartbeatsEventsFailedPollsAndTheEndOfTheToken) {
  FakeClock clock;
  using Poll = StatusOr<std::vector<SessionRecord>>;
  std::vector<Poll> polls = {
      std::vector{user("alice")},   // first poll: a heartbeat, which the server misses
      std::vector{user("alice")},   // still no report: another heartbeat
      Status::Error("who failed"),  // skipped: not everybody logged off
      std::vector{user("alice"), user("bob")},
  };
  size_t next = 0;
  struct Sent {
    json payload;
    WallTime at;
  };
  std::vector<Sent> sent;
  LogonListener listener({
      .clock = &clock,
      .enumerate = [&]() -> Poll {
        return next < polls.size() ? polls[next++] : Poll(std::vector{user("alice"), user("bob")});
      },
      .send = [&](const json& payload) -> SendOutcome {
        sent.push_back({payload, clock.now()});
        // The server misses the first; the fourth report finds the token at its end.
        return {.token_usable = sent.size() < 4, .request_ok = sent.size() > 1};
      },
  });
  EXPECT_FALSE(listener.start_listener());

  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0].payload["logonEvents"].empty());
  EXPECT_EQ(sent[0].payload["logonInfoItems"].size(), 1u);
  EXPECT_TRUE(sent[1].payload["logonEvents"].empty());
  // Only bob's logon: alice was not taken for gone by the failed poll.
  ASSERT_EQ(sent[2].payload["logonEvents"].size(), 1u);
  EXPECT_EQ(sent[2].payload["logonEvents"][0]["strEventType"], "Logon");
  EXPECT_EQ(sent[2].payload["logonEvents"][0]["username"], "bob");
  // Nothing happens afterwards: the next report is the hourly heartbeat.
  EXPECT_TRUE(sent[3].payload["logonEvents"].empty());
  EXPECT_EQ(sent[3].at - sent[2].at, std::chrono::minutes(60));
  EXPECT_EQ(sent[3].payload["logonInfoItems"].size(), 2u);

  // 120 s while no report has reached the server, 15 s afterwards and after the failed poll.
  auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 4u);
  EXPECT_EQ(sleeps[0], Seconds(120));
  EXPECT_EQ(sleeps[1], Seconds(15));
  EXPECT_EQ(sleeps[2], Seconds(15));
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), Seconds(120)), 1);
  // The loop ends at the report that found the token gone, without a wait after it.
  EXPECT_EQ(sleeps.size(), 3u + 240u);
}

}  // namespace
}  // namespace tavo::background
