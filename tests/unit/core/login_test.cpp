/*
 * Drives JwtLogin against a scripted server in virtual time and checks the requests it sends, the
 * pauses it takes, the files it leaves and the lines it logs. Most tests build a Harness, call
 * ready() for a fresh identity, push replies, and then run one process_next_step or a whole
 * try_to_login. The renewal tests begin with run_until_first_poll instead, because they need a
 * token from a completed login. Table tests build a new Harness for each case, so no queue, clock
 * or identity carries over. Where a LogCapture is used, it is declared before the Harness so that
 * it also sees the set-up and outlives the service.
 */
#include "core/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/utsname.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/encoding.h"
#include "common/time_format.h"
#include "core/log_capture.h"
#include "core/login_harness.h"
#include "core/service_fakes.h"
#include "core/tavo_service.h"
#include "support/api_test_support.h"

namespace tavo::core {
namespace {

using namespace login_fixture;

using namespace std::chrono_literals;
using net::HttpErrorKind;
using net::HttpRequest;
using net::HttpResult;
using testing::NoCertStore;
using testing::NoChildren;
using testing::signer;
using json = nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;

// Walks the whole enrolment: the first nonce is answered "register", the default registration
// answer leads back to the nonce, the default nonce answer leads to the login, and the login says
// "run". A second login then shows what the first one stored.
TEST(JwtLoginTest, FirstStartEnrolsInFourStepsAndALaterLoginSendsTheLastLoginData) {
  testing::LogCapture log;
  Harness h;
  h.server.push(
      "jwt_nonce",
      {.body = {{"ok", false}, {"error_code", "agent_not_registered"}, {"next_step", "register"}}});
  // A queued reply gets no token by default, so the header is given here. "hasLogonEvent" is left
  // out on purpose, to show below that an absent flag stays on.
  h.server.push("jwt_login", {.body = {{"ok", true},
                                       {"next_step", "run"},
                                       {"lastJwtLoginTimestamp", "2024-01-02T03:04:05+00:00"},
                                       {"jwtLoginCount", 1},
                                       {"hasMonitoring", true},
                                       {"hasWebsocket", false}},
                              .authorization = h.server.bearer(h.server.claims(3600s))});
  h.run_until_first_poll();

  EXPECT_THAT(h.server.endpoints(), ElementsAre("jwt_nonce", "register", "jwt_nonce", "jwt_login"));
  EXPECT_TRUE(log.contains("Step 4: login"));
  // Four requests were four steps; a fifth would mean that the loop went on after the "run"
  // answer.
  EXPECT_FALSE(log.contains("Step 5"));
  EXPECT_TRUE(log.contains("Login successful, got jwt token"));
  EXPECT_TRUE(h.service->loggedin());
  EXPECT_EQ(h.service->service_state(), "run");
  EXPECT_EQ(h.service->legacy_token(), "legacy-7");
  // The token's organisation has replaced kOrg, with which the agent registered.
  EXPECT_EQ(h.service->org_uuid(), kTokenOrg);
  // The service and its API client each hold the token, and both must have the new one.
  EXPECT_EQ(h.service->api()->jwt_token(), h.service->jwt_token());
  EXPECT_TRUE(h.service->has_monitoring());
  EXPECT_FALSE(h.service->has_websocket());
  EXPECT_TRUE(h.service->has_logon_event());  // absent flag keeps its default
  EXPECT_TRUE(log.contains("features: monitoring=True, websocket=False, logon_event=True"));
  EXPECT_EQ(h.service->register_try_count(), 0);

  // The identity: UUID file, key and certificate, with this host's name as OU.
  std::string uuid = trim(test_support::read_file(h.certs(identity::kAgentUuidFile)));
  EXPECT_EQ(uuid, h.login->agent_uuid());
  EXPECT_TRUE(std::filesystem::exists(h.certs(identity::kAgentPrivateKeyFile)));
  EXPECT_EQ(subject_entry(h.certs(identity::kAgentCertFile), NID_organizationalUnitName),
            kHostName);
  // The certificate was made before the login, so it carries the connection's organisation and not
  // the token's.
  EXPECT_EQ(subject_entry(h.certs(identity::kAgentCertFile), NID_organizationName), kOrg);
  // Masks out the one permission bit of interest: other users must not be able to read the private
  // key.
  EXPECT_EQ(std::filesystem::status(h.certs(identity::kAgentPrivateKeyFile)).permissions() &
                std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  json reg = h.server.bodies("register").at(0);
  EXPECT_EQ(reg["username"], kOrg);
  EXPECT_EQ(reg["agentUuid"], uuid);
  EXPECT_EQ(reg["hostName"], kHostName);
  EXPECT_EQ(reg["fullInventoryJson"], kRegisterJson);
  for (const char* field : {"agentPublicKeyBase64", "agentSignatureBase64", "agentCertBase64",
                            "serverSignatureBase64"}) {
    EXPECT_FALSE(reg.value(field, "").empty()) << field;
  }
  EXPECT_THAT(h.server.urls("register").at(0), ::testing::HasSubstr("hostname=host-a"));
  // With no last-login file yet, the first nonce request leaves the count out instead of sending
  // zero.
  EXPECT_FALSE(h.server.bodies("jwt_nonce").at(0).contains("jwtLoginCount"));

  json first_login = h.server.bodies("jwt_login").at(0);
  EXPECT_EQ(first_login["jwtSalt"], "salt");
  EXPECT_EQ(first_login["serviceStartup"], true);

  json stored = json::parse(test_support::read_file(h.certs(kLastLoginFile)));
  // Compares the whole document, so an added or renamed field fails here too. The organisation
  // stored is the one from the token.
  EXPECT_EQ(stored, (json{{"lastJwtLoginTimestamp", "2024-01-02T03:04:05+00:00"},
                          {"jwtLoginCount", 1},
                          {"agentUuid", uuid},
                          {"orgUuid", kTokenOrg},
                          {"agentVersion", "1.0.0.0"},
                          {"jwt_login_server", kServerHost}}));

  // This login runs on the server's default answers. Its nonce request must carry the time and the
  // count that the first login wrote to the file, and its login request must no longer claim a
  // service start.
  ASSERT_TRUE(h.login->try_to_login(*h.service, false));
  json second_nonce = h.server.bodies("jwt_nonce").back();
  EXPECT_EQ(second_nonce["lastJwtLoginTimestamp"], "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(second_nonce["jwtLoginCount"], 1);
  EXPECT_EQ(h.server.bodies("jwt_login").back()["serviceStartup"], false);
}

// Covers the answers that end the login loop. In each case the step must report end_loop without a
// login and leave the service stopped, whichever hook it called on the way.
TEST(JwtLoginTest, EveryNextStepAnswerIsObeyed) {
  struct Case {
    std::string answer;
    bool stops;
    std::vector<std::string> hooks;
    std::string line;
    bool deletes_identity;
    bool deletes_last_login;
  };
  // The two flags at the end differ on purpose: "uninstall" removes the last-login file but keeps
  // the identity, while "recreate_certificate" removes both and asks for a restart, and the other
  // four remove nothing.
  const std::vector<Case> cases = {
      {"stop", true, {}, "Agent got stop", false, false},
      {"service_restart", true, {"restart"}, "Agent got service restart", false, false},
      {"service_disable", true, {"disable"}, "Agent got service disable", false, false},
      {"uninstall", true, {"uninstall"}, "Agent got uninstall", false, true},
      {"recreate_certificate", true, {"restart"}, "Agent got recreate certificate", true, true},
      {"update_agent",
       true,
       {},
       "Agent update has not worked? Installer should have restarted the agent with new "
       "version. STOP here",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::LogCapture log;
    Harness h;
    h.ready();
    // The file has to exist before the step; otherwise the check that it was deleted would pass
    // without any deletion. It names this agent's UUID, so it counts as the agent's own.
    h.write_last_login(h.login->agent_uuid());
    h.server.push("jwt_nonce", {.body = {{"next_step", c.answer}}});
    auto outcome = h.login->process_next_step(*h.service, "nonce");
    EXPECT_TRUE(outcome.end_loop);
    EXPECT_FALSE(outcome.logged_in);
    EXPECT_FALSE(h.service->isrunning());
    EXPECT_EQ(h.service->hooks, c.hooks);
    EXPECT_TRUE(log.contains(c.line));
    // "Exists" and "deleted" must be opposites, so one line checks both directions: the file is
    // gone where the case deletes it and still there where it does not.
    EXPECT_NE(std::filesystem::exists(h.certs(identity::kAgentUuidFile)), c.deletes_identity);
    EXPECT_NE(std::filesystem::exists(h.certs(identity::kAgentCertFile)), c.deletes_identity);
    EXPECT_NE(std::filesystem::exists(h.certs(identity::kAgentPrivateKeyFile)), c.deletes_identity);
    EXPECT_NE(std::filesystem::exists(h.certs(kLastLoginFile)), c.deletes_last_login);
    // An answer that ends the loop takes effect at once, without the pause that "wait" brings.
    EXPECT_TRUE(h.clock.sleeps().empty());
    // This answer triggers a version check first. The default reply says that no update is
    // required, so the agent logs that it is up to date and then stops all the same.
    if (c.answer == "update_agent") {
      EXPECT_EQ(h.server.count("latest_version"), 1);
      EXPECT_TRUE(log.contains("Agent is up to date (current: 1.0.0.0, latest: 1.0.0.0)"));
    }
  }
}

// Covers the answers after which the loop goes on. "wait" and "retry" pause and repeat the same
// step, other names become the next step as they stand, and a missing name repeats the step
// without a pause.
TEST(JwtLoginTest, WaitRetryUnknownAndAbsentAnswersKeepTheLoopGoing) {
  struct Case {
    json answer;  // the nonce answer's next_step, or null for none
    std::string next;
    std::vector<Millis> sleeps;
    std::string line;
  };
  // A pause shows up as two sleeps, 5 s and then 60 s, so one wait moves the virtual clock by 65
  // s.
  const std::vector<Case> cases = {
      {"wait", "nonce", {5s, 60s}, "Agent is waiting for approval"},
      {"retry", "nonce", {5s, 60s}, "Agent is retrying"},
      {"register", "register", {}, "Step"},
      {"login", "login", {}, "Step"},
      {"something_new", "something_new", {}, "Step"},
      {nullptr, "nonce", {}, "Step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    testing::LogCapture log;
    Harness h;
    h.ready();
    json body = json::object();
    // The null case sends an answer with no next_step at all, not one whose next_step is null.
    if (!c.answer.is_null()) body["next_step"] = c.answer;
    h.server.push("jwt_nonce", {.body = body});
    auto outcome = h.login->process_next_step(*h.service, "nonce");
    EXPECT_FALSE(outcome.end_loop);
    EXPECT_EQ(outcome.next_step, c.next);
    EXPECT_EQ(h.clock.sleeps(), c.sleeps);
    EXPECT_TRUE(h.service->isrunning());
    // "Step" marks the cases that have no log line of their own to look for.
    if (c.line != "Step") {
      EXPECT_TRUE(log.contains(c.line));
    }
  }

  // A wait answered during a stop ends the loop instead of asking again.
  Harness h;
  h.ready();
  h.server.push("jwt_nonce", {.body = {{"next_step", "wait"}}});
  // Fires during the second, longer sleep of the pause, so the stop arrives while the agent is
  // already waiting.
  h.clock.on_advance = [&](Millis d) {
    if (d == 60s) h.service->stop();
  };
  auto outcome = h.login->process_next_step(*h.service, "nonce");
  EXPECT_TRUE(outcome.end_loop);
  EXPECT_FALSE(h.service->isrunning());
}

// Two "wait" answers are followed by the default one, which says "login". The waits use up steps
// of the same attempt, so a single try_to_login ends logged in.
TEST(JwtLoginTest, WaitThenApprovalLogsInAfterTheWait) {
  testing::LogCapture log;
  Harness h;
  h.ready();
  h.server.push("jwt_nonce",
                {.body = {{"error_code", "agent_not_approved"}, {"next_step", "wait"}}});
  h.server.push("jwt_nonce",
                {.body = {{"error_code", "agent_not_approved"}, {"next_step", "wait"}}});
  ASSERT_TRUE(h.login->try_to_login(*h.service, true));
  EXPECT_THAT(h.server.endpoints(),
              ElementsAre("jwt_nonce", "jwt_nonce", "jwt_nonce", "jwt_login"));
  EXPECT_EQ(log.count("Agent is waiting for approval"), 2u);
  // Two waits of 65 s each; the approved nonce and the login add no sleep.
  EXPECT_EQ(h.clock.sleeps(), (std::vector<Millis>{5s, 60s, 5s, 60s}));
}

// An attempt has a fixed number of steps, ten when forced and three when not, and gives up when
// they are used up without a token.
TEST(JwtLoginTest, ForcedAttemptsTakeTenStepsAndRenewalsThree) {
  struct Case {
    bool force;
    json nonce_answer;
    int nonce_requests;
  };
  // In the last case the first nonce answer names a step that does not exist. The loop stays on
  // that name for the remaining nine steps, so the server sees one nonce request although "Step
  // 10:" is logged.
  for (const auto& c :
       {Case{true, {{"next_step", "nonce"}}, 10}, Case{false, {{"next_step", "nonce"}}, 3},
        Case{true, json::object(), 10}, Case{true, {{"next_step", "something_new"}}, 1}}) {
    SCOPED_TRACE(c.nonce_answer.dump() + (c.force ? " forced" : ""));
    testing::LogCapture log;
    Harness h;
    h.ready();
    // A standing reply is needed because the loop asks again; a pushed one would answer the first
    // request and leave the next to the default, which leads to a login.
    h.server.always("jwt_nonce", {.body = c.nonce_answer});
    EXPECT_FALSE(h.login->try_to_login(*h.service, c.force));
    EXPECT_EQ(h.server.count("jwt_nonce"), c.nonce_requests);
    EXPECT_EQ(h.server.count("jwt_login"), 0);
    EXPECT_TRUE(log.contains(c.force ? "Step 10:" : "Step 3:"));
    EXPECT_FALSE(log.contains(c.force ? "Step 11:" : "Step 4:"));
    EXPECT_TRUE(log.contains("Unable to set jwt token, got"));
    // Counts failed attempts, not steps: ten fruitless steps still add one.
    EXPECT_EQ(h.service->register_try_count(), 1);
  }
}

// After a timestamp_error the agent stamps its messages with the server's time for the rest of the
// attempt. The correction is dropped when a new attempt starts.
TEST(JwtLoginTest, TimestampErrorMakesTheNextMessagesCarryTheServerTime) {
  const std::string server_time = "2031-05-06T07:08:09.123456+00:00";
  testing::LogCapture log;
  Harness h;
  h.ready();
  h.server.push("jwt_nonce", {.body = {{"ok", false},
                                       {"error_code", "timestamp_error"},
                                       {"serverTimeUtcIsoString", server_time},
                                       {"next_step", "nonce"}}});
  ASSERT_TRUE(h.login->try_to_login(*h.service, true));
  auto nonces = h.server.bodies("jwt_nonce");
  ASSERT_EQ(nonces.size(), 2u);
  // Comparing with the present time works because this attempt did not sleep, so the virtual clock
  // still shows the time of the first request.
  EXPECT_EQ(nonces[0]["timestampUtcIsoString"], utc_iso(h.clock.now()));
  // The server's text comes back unchanged down to the microseconds.
  EXPECT_EQ(nonces[1]["timestampUtcIsoString"], server_time);
  EXPECT_EQ(h.server.bodies("jwt_login").at(0)["timestampUtcIsoString"], server_time);
  EXPECT_TRUE(log.contains("Set Server Time: " + server_time));
  EXPECT_TRUE(log.contains("Using server time: " + server_time));

  // The next attempt starts with the agent's own time again.
  ASSERT_TRUE(h.login->try_to_login(*h.service, true));
  EXPECT_EQ(h.server.bodies("jwt_nonce").back()["timestampUtcIsoString"], utc_iso(h.clock.now()));

  // An unreadable server time is logged and not adopted.
  h.server.push("jwt_nonce", {.body = {{"error_code", "timestamp_error"},
                                       {"serverTimeUtcIsoString", "yesterday"},
                                       {"next_step", "nonce"}}});
  // The attempt still succeeds, because an unreadable time is ignored and the default answers let
  // the login through.
  ASSERT_TRUE(h.login->try_to_login(*h.service, true));
  EXPECT_TRUE(log.contains("unable to parse server time: yesterday"));
  EXPECT_EQ(h.server.bodies("jwt_nonce").back()["timestampUtcIsoString"], utc_iso(h.clock.now()));
}

// The server checks the registration's time stamp, while a nonce request of an agent it does not
// know yet is answered "register" unchecked: the time must come from the registration's answer.
TEST(JwtLoginTest, TimestampErrorOfTheRegistrationLetsASkewedAgentRegister) {
  // Years away from the agent's own clock in this test, so the two kinds of stamp cannot be mixed
  // up.
  const std::string server_time = "2031-05-06T07:08:09.123456+00:00";
  testing::LogCapture log;
  Harness h;
  h.ready();
  h.server.push("jwt_nonce", {.body = {{"next_step", "register"}}});
  h.server.push("register", {.body = {{"ok", false},
                                      {"error_code", "timestamp_error"},
                                      {"serverTimeUtcIsoString", server_time},
                                      {"next_step", "nonce"}}});
  h.server.push("jwt_nonce", {.body = {{"next_step", "register"}}});
  // Six steps out of the ten of a forced attempt: nonce, a refused registration, nonce,
  // registration, nonce, login. The replies that were not pushed are defaults.
  ASSERT_TRUE(h.login->try_to_login(*h.service, true));
  EXPECT_THAT(h.server.endpoints(), ElementsAre("jwt_nonce", "register", "jwt_nonce", "register",
                                                "jwt_nonce", "jwt_login"));
  auto registrations = h.server.bodies("register");
  // The refused registration is followed by one pause of 5 s and 60 s, so it was sent 65 s before
  // the time the clock shows now.
  EXPECT_EQ(registrations[0]["timestampUtcIsoString"], utc_iso(h.clock.now() - 65s));
  EXPECT_EQ(registrations[1]["timestampUtcIsoString"], server_time);
  // Index 1 is the nonce request right after the refusal, the first message that can carry the
  // corrected time.
  EXPECT_EQ(h.server.bodies("jwt_nonce").at(1)["timestampUtcIsoString"], server_time);
  EXPECT_TRUE(log.contains("Set Server Time: " + server_time));
}

// A login answer whose time or count is missing or empty still logs the agent in; what is lost is
// the last-login file. A count of zero is treated like a missing one.
TEST(JwtLoginTest, LastLoginFileNeedsBothValues) {
  struct Case {
    std::string name;
    json body;
    bool written;
  };
  const json good = {{"lastJwtLoginTimestamp", "2024-01-02T03:04:05+00:00"}, {"jwtLoginCount", 3}};
  // Builds a variant of the good answer. A discarded JSON value stands for "remove the key", since
  // null is itself one of the values under test and must be sent as null.
  auto with = [&](const char* key, json value) {
    json b = good;
    if (value.is_discarded()) {
      b.erase(key);
    } else {
      b[key] = value;
    }
    return b;
  };
  const std::vector<Case> cases = {
      {"both", good, true},
      {"count zero", with("jwtLoginCount", 0), false},
      {"count missing", with("jwtLoginCount", json(json::value_t::discarded)), false},
      {"count null", with("jwtLoginCount", nullptr), false},
      {"timestamp empty", with("lastJwtLoginTimestamp", ""), false},
      {"timestamp missing", with("lastJwtLoginTimestamp", json(json::value_t::discarded)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Pushing the login answer after this call is what ties it to the step below; the nonce
    // request made here is answered by the default.
    h.ready(/*with_nonce=*/true);
    h.server.push("jwt_login",
                  {.body = c.body, .authorization = h.server.bearer(h.server.claims(3600s))});
    auto outcome = h.login->process_next_step(*h.service, "login");
    // Checked for every case, so leaving the file unwritten can never pass for a failed login.
    EXPECT_TRUE(outcome.logged_in);
    EXPECT_EQ(std::filesystem::exists(h.certs(kLastLoginFile)), c.written);
  }
}

// Two blocks with opposite outcomes: a file with a foreign UUID is ignored as a whole, while a
// file with the agent's own UUID and another organisation is used and that organisation taken
// over.
TEST(JwtLoginTest, LastLoginFileOfAnotherAgentIsIgnoredAndItsOrganisationAdopted) {
  {
    testing::LogCapture log;
    Harness h;
    h.ready();
    h.write_last_login("aaaaaaaa-0000-4000-8000-000000000000");
    h.login->process_next_step(*h.service, "nonce");
    EXPECT_TRUE(
        log.contains("load_login_data: Agent UUID does not match "
                     "aaaaaaaa-0000-4000-8000-000000000000 != " +
                     h.login->agent_uuid()));
    // The foreign file's 41 must not leak out: the request looks like that of an agent that never
    // logged in.
    EXPECT_FALSE(h.server.bodies("jwt_nonce").at(0).contains("jwtLoginCount"));
  }
  {
    testing::LogCapture log;
    Harness h;
    h.ready();
    h.write_last_login(h.login->agent_uuid(), kTokenOrg);
    h.login->process_next_step(*h.service, "nonce");
    json nonce = h.server.bodies("jwt_nonce").at(0);
    // Comes from the file, since the fake server has not answered any login here.
    EXPECT_EQ(nonce["jwtLoginCount"], 41);
    EXPECT_EQ(nonce["lastJwtLoginTimestamp"], "2023-05-06T07:08:09.000000+00:00");
    EXPECT_TRUE(log.contains(std::string("Updating orgUuid from ") + kOrg + " to " + kTokenOrg));
    // The adopted organisation already appears in the address of this very request, so the file is
    // read before the URL is built.
    EXPECT_THAT(h.server.urls("jwt_nonce").at(0), ::testing::HasSubstr(kTokenOrg));
  }
}

// Whatever is wrong with the answer, be it the body, the signature, the status or the token, the
// step must not end the loop: it logs the reason, pauses once and names itself as the next step.
TEST(JwtLoginTest, BadAnswersAreLoggedAndTheStepRepeatsAfterAPause) {
  struct Case {
    std::string name;
    std::string step;
    std::function<Reply(FakeServer&)> reply;
    std::string line;
  };
  // Several replies here have status 200 and still count as failures. A login needs a readable,
  // unexpired token in the header; an "ok": true in the body does not replace it.
  const std::vector<Case> cases = {
      {"nonce not JSON", "nonce", [](FakeServer&) { return Reply{.raw = "<html>"}; },
       "nonce: got http error"},
      {"nonce a list", "nonce", [](FakeServer&) { return Reply{.raw = "[1, 2]"}; },
       "nonce: got http error"},
      {"nonce unsigned", "nonce", [](FakeServer&) { return Reply{.sign = false}; },
       "nonce: got http error: Certificate missmatch, sleep now"},
      {"nonce status 500", "nonce", [](FakeServer&) { return Reply{.status = 500}; },
       "nonce: got http error: Wrong Status Code 500, sleep now"},
      {"login not JSON, no header", "login", [](FakeServer&) { return Reply{.raw = "{oops"}; },
       "Error Login: unable to parse response json"},
      {"header without a token", "login",
       [](FakeServer&) { return Reply{.authorization = "Bearer"}; }, "Error decoding token"},
      {"header with a non-token", "login",
       [](FakeServer&) { return Reply{.authorization = "Bearer not-a-token"}; },
       "Error decoding token"},
      {"token without exp", "login",
       [](FakeServer& s) {
         // Starts from valid claims and removes one, so the missing "exp" is the sole reason for
         // the refusal.
         json claims = s.claims(3600s);
         claims.erase("exp");
         return Reply{.authorization = s.bearer(claims)};
       },
       "Error decoding token: No exp field found"},
      {"expired token", "login",
       [](FakeServer& s) { return Reply{.authorization = s.bearer(s.claims(-10s))}; },
       "Error decoding token: Token is expired"},
      {"ok without a header", "login",
       [](FakeServer&) {
         return Reply{.body = {{"ok", true}}};
       },
       "Error Login: No Authorization header found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Harness h;
    // A login step needs the salt of an earlier nonce, so ready() fetches one first. The bad reply
    // is pushed afterwards and cannot be used up by that request.
    h.ready(/*with_nonce=*/c.step == "login");
    h.server.push(c.step == "login" ? "jwt_login" : "jwt_nonce", c.reply(h.server));
    auto outcome = h.login->process_next_step(*h.service, c.step);
    EXPECT_FALSE(outcome.end_loop);
    EXPECT_EQ(outcome.next_step, c.step);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    // Logged in addition to the specific line, also for bad tokens that came with status 200.
    EXPECT_TRUE(log.contains(c.step + ": got http error"));
    EXPECT_THAT(h.clock.sleeps(), ElementsAre(Millis(5s), Millis(60s)));
    // A refused login must not be remembered as the last one.
    EXPECT_FALSE(std::filesystem::exists(h.certs(kLastLoginFile)));
  }

  // A login answer without a token that says "wait": a pause for the failure, one for the wait,
  // then the login is asked again.
  testing::LogCapture log;
  Harness h;
  h.ready(/*with_nonce=*/true);
  h.server.push("jwt_login", {.body = {{"ok", false}, {"next_step", "wait"}}});
  auto outcome = h.login->process_next_step(*h.service, "login");
  // "wait" is an instruction and not a step of its own, so the outcome names the step to repeat.
  EXPECT_EQ(outcome.next_step, "login");
  EXPECT_TRUE(log.contains("set Next Step: wait"));
  // The first 5 s and 60 s belong to the missing token, the second pair to the "wait": 130 s in
  // all.
  EXPECT_EQ(h.clock.sleeps(), (std::vector<Millis>{5s, 60s, 5s, 60s}));
}

// Every field the login steps read from the server's answers and from the token, given a value of
// the wrong type, no value, an absurd number and a megabyte of text: the step ends the way that
// field's rule says, through the answer's own failure path, and every line it logs stays short.
TEST(JwtLoginTest, BadValuesOfEveryAnswerFieldAreHandledWithShortLogLines) {
  // 1 << 20 is 1,048,576 characters, far above the 300 allowed for a log line, so a value logged
  // without being cut shows at once.
  const std::string long_text(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string step;
    std::string field;  // of the answer's body, or of the token's claims when `in_token`
    json value;         // null: the field is left out
    bool in_token = false;
    std::string next_step;
    std::string line = "";  // a line that must be logged, when not empty
    std::function<void(Harness&)> check = nullptr;
  };
  // The organisation in the address of the next request is the one the login was sent with.
  auto org_kept = [](Harness& h) {
    // Takes the path segment after "/rest/", whose six characters are skipped:
    // ".../rest/ORG/auth/..." gives "ORG".
    auto org_of = [](const std::string& url) {
      auto begin = url.find("/rest/") + 6;
      return url.substr(begin, url.find('/', begin) - begin);
    };
    // The address of the login request was built before its token arrived, so it shows the
    // organisation in use until then.
    std::string before = org_of(h.server.urls("jwt_login").back());
    // Sends one more request, whose address reveals whether the bad orgUUID was taken over.
    h.login->process_next_step(*h.service, "nonce");
    EXPECT_EQ(org_of(h.server.urls("jwt_nonce").back()), before);
  };
  // The flag must stay on whatever unusable value arrives; even the text "no" does not turn it
  // off.
  auto monitoring_on = [](Harness& h) { EXPECT_TRUE(h.service->has_monitoring()); };
  auto websocket_on = [](Harness& h) { EXPECT_TRUE(h.service->has_websocket()); };
  auto logon_on = [](Harness& h) { EXPECT_TRUE(h.service->has_logon_event()); };
  // Fields differ in how much they matter. A bad "exp" makes the login fail and repeat, while a
  // bad orgUUID, hardwareId or feature flag still ends in "run". For the registration, an "ok"
  // that is a text or a number does not count as a success.
  const std::vector<Case> cases = {
      {"ok a text", "register", "ok", "yes", false, "nonce", "register: got http error"},
      {"ok absurd", "register", "ok", 1e300, false, "nonce", "register: got http error"},
      {"ok absent", "register", "ok", nullptr, false, "nonce", "register: got http error"},
      {"next long", "register", "next", long_text, false, "nonce", "register: got http error"},
      {"register next_step a number", "register", "next_step", 5, false, "register"},
      {"jwtSalt a number", "nonce", "jwtSalt", 5, false, "login"},
      {"jwtLoginCount absurd", "nonce", "jwtLoginCount", 1e300, false, "login"},
      {"nonce next_step absent", "nonce", "next_step", nullptr, false, "nonce"},
      {"server time long", "nonce", "serverTimeUtcIsoString", long_text, false, "login",
       "unable to parse server time: xxx"},
      {"error_code a number", "nonce", "error_code", 5, false, "login"},
      {"hasMonitoring a text", "login", "hasMonitoring", "no", false, "run", "", monitoring_on},
      {"hasMonitoring long", "login", "hasMonitoring", long_text, false, "run", "", monitoring_on},
      {"hasWebsocket absent", "login", "hasWebsocket", nullptr, false, "run", "", websocket_on},
      {"hasLogonEvent absurd", "login", "hasLogonEvent", 1e300, false, "run", "", logon_on},
      {"lastJwtLoginTimestamp absent", "login", "lastJwtLoginTimestamp", nullptr, false, "run",
       "lastJwtLoginTimestamp or jwtLoginCount missing, not stored"},
      {"jwtLoginCount long", "login", "jwtLoginCount", long_text, false, "run"},
      {"exp a text", "login", "exp", "tomorrow", true, "login",
       "Error decoding token: No exp field found"},
      {"exp absent", "login", "exp", nullptr, true, "login",
       "Error decoding token: No exp field found"},
      {"exp absurd", "login", "exp", 1e300, true, "login",
       "Error decoding token: exp 1e+300 is not a whole number from 0 to 9223372035"},
      {"exp long", "login", "exp", long_text, true, "login",
       "Error decoding token: No exp field found"},
      {"orgUUID a number", "login", "orgUUID", 5, true, "run", "", org_kept},
      {"orgUUID absurd", "login", "orgUUID", 1e300, true, "run", "", org_kept},
      {"hardwareId long", "login", "hardwareId", long_text, true, "run", "hardwareId xxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // Has to follow the LogCapture, which installs its own logger at trace level. Raising it to
    // info leaves debug and trace lines out of the length check.
    spdlog::default_logger()->set_level(spdlog::level::info);
    Harness h;
    h.ready(/*with_nonce=*/c.step == "login");
    // Applies the case to either document, the answer's body or the token's claims: null removes
    // the field, anything else replaces or adds it.
    auto set = [&](json& doc) {
      if (c.value.is_null()) {
        doc.erase(c.field);
      } else {
        doc[c.field] = c.value;
      }
    };
    Reply reply;
    std::string endpoint = c.step == "login"   ? "jwt_login"
                           : c.step == "nonce" ? "jwt_nonce"
                                               : c.step;
    if (c.step == "register") {
      // The basic registration answer is a refusal, so a case that does not touch "ok" is still
      // taken down the failure path.
      reply.body = {{"ok", false}, {"next", "registered"}, {"next_step", "nonce"}};
    } else if (c.step == "nonce") {
      // The error code is there so that the case with the long server time is reached: the agent
      // looks at that time after a timestamp_error.
      reply.body = {{"ok", true},
                    {"next_step", "login"},
                    {"jwtSalt", "salt"},
                    {"jwtLoginCount", 5},
                    {"error_code", "timestamp_error"}};
    } else {
      reply.body = {{"ok", true},
                    {"next_step", "run"},
                    {"lastJwtLoginTimestamp", "2024-01-02T03:04:05+00:00"},
                    {"jwtLoginCount", 1},
                    {"hasMonitoring", true},
                    {"hasWebsocket", true},
                    {"hasLogonEvent", true}};
      json claims = h.server.claims(3600s);
      // The claims must be changed before the token is made from them, whereas the body can be
      // changed afterwards.
      if (c.in_token) set(claims);
      reply.authorization = h.server.bearer(claims);
    }
    if (!c.in_token) set(reply.body);
    h.server.push(endpoint, reply);

    auto outcome = h.login->process_next_step(*h.service, c.step);
    // Cut to 100 characters, so that a failed comparison does not print a megabyte.
    EXPECT_EQ(outcome.next_step.substr(0, 100), c.next_step);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // Runs before the lines are measured, so whatever the extra nonce step of org_kept logs is
    // held to the same limit.
    if (c.check) c.check(h);
    EXPECT_FALSE(log.contains("Error in call_service"));
    for (const auto& line : log.lines()) EXPECT_LT(line.size(), 300u) << line.substr(0, 100);
  }
}

// A request that gets no response at all sets the service's ssl_error flag, and the step is
// repeated after the usual pause.
TEST(JwtLoginTest, ConnectionFailureOfTheNonceMarksAnSslError) {
  testing::LogCapture log;
  Harness h;
  h.ready();
  h.server.push("jwt_nonce", {.error = HttpErrorKind::kConnection});
  auto outcome = h.login->process_next_step(*h.service, "nonce");
  EXPECT_EQ(outcome.next_step, "nonce");
  EXPECT_TRUE(h.service->ssl_error());
  EXPECT_TRUE(log.contains("Update Nonce: Request Exception"));
  EXPECT_THAT(h.clock.sleeps(), ElementsAre(Millis(5s), Millis(60s)));
}

// Two reasons to give up before anything is sent: a connection without a join key, and an
// inventory that never becomes valid. In both the server must see no registration.
TEST(JwtLoginTest, RegistrationIsRefusedLocallyWithoutJoinKeyOrInventory) {
  {
    testing::LogCapture log;
    Harness h;
    // Takes effect although the login object already exists, because its read_connection callback
    // copies this member when called.
    h.connection.join_key.reset();
    h.ready();
    auto result = h.login->jwt_register_agent(*h.service);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(log.contains(
        "Register Agent: Outdated connection file tavo_agent_config.ini. Please download a new "
        "connection file from portal.example.test"));
    EXPECT_EQ(h.server.count("register"), 0);
  }
  {
    testing::LogCapture log;
    Harness h;
    h.ready();
    // Well-formed JSON with an empty host name, so it is the validation that fails and not the
    // parsing.
    h.service->register_json = R"({"hardwareList":{"Win32_ComputerSystem":[{"DNSHostName":""}]}})";
    auto result = h.login->jwt_register_agent(*h.service);
    EXPECT_FALSE(result.ok);
    // Four tries with three pauses between them; after the last one the agent gives up without
    // sleeping again.
    EXPECT_EQ(h.service->register_json_calls, 4);
    EXPECT_EQ(log.count("Unable to get register json: Sleep for the next try"), 3u);
    // Each pause is 5 s and 300 s, so the three add up to 915 s of virtual time.
    EXPECT_EQ(h.clock.sleeps(), (std::vector<Millis>{5s, 300s, 5s, 300s, 5s, 300s}));
    EXPECT_TRUE(log.contains("Unable to get register json. STOP here"));
    // Giving up also removes the watchdog file, exactly once.
    EXPECT_EQ(h.watchdog->deletes, 1);
    EXPECT_EQ(h.server.count("register"), 0);
  }
}

// Valid means that the first Win32_ComputerSystem entry has a DNSHostName that is a non-empty
// text. Absent text, broken JSON, an empty list and a wrong type must give false and not throw.
TEST(JwtLoginTest, ValidateRegisterJson) {
  struct Case {
    std::optional<std::string> text;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {kRegisterJson, true},
           {std::nullopt, false},
           {"not json", false},
           {R"({"hardwareList":{}})", false},
           {R"({"hardwareList":{"Win32_ComputerSystem":[]}})", false},
           {R"({"hardwareList":{"Win32_ComputerSystem":[{"DNSHostName":null}]}})", false},
           {R"({"hardwareList":{"Win32_ComputerSystem":[{"DNSHostName":""}]}})", false},
           {R"({"hardwareList":"x"})", false}}) {
    EXPECT_EQ(JwtLogin::validate_register_json(c.text), c.valid) << c.text.value_or("absent");
  }
}

// Opens an existing identity with settings that no longer fit it. The agent must not stay without
// an identity: it makes a new one, stores it over the old one and tells the service its UUID.
TEST(JwtLoginTest, AnIdentityThatNoLongerLoadsIsReplacedByANewOne) {
  struct Case {
    std::string name;
    std::function<void(JwtLoginOptions&)> tamper;
  };
  const std::vector<Case> cases = {
      {"other machine-GUID hash", [](JwtLoginOptions& o) { o.machine_guid = "other-guid"; }},
      {"other salt", [](JwtLoginOptions& o) { o.settings.machine_guid_salt = "OtherSalt12345"; }},
      {"wrong password",
       [](JwtLoginOptions& o) { o.settings.private_key_password_prefix = "WrongWrongWrongWrong"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Harness h;
    h.ready();
    std::string first = h.login->agent_uuid();
    // A copy with the same agent root, so the second login finds the files that the first one
    // wrote; what differs is the single setting the case changes.
    JwtLoginOptions tampered = h.options;
    c.tamper(tampered);
    JwtLogin again(tampered);
    again.init_jwt_data(*h.service);
    EXPECT_NE(again.agent_uuid(), first);
    EXPECT_EQ(h.service->agent_uuid(), again.agent_uuid());
    EXPECT_TRUE(log.contains("load_agent_uuid: Unable to load uuid"));
    EXPECT_TRUE(log.contains("load_agent_uuid_and_cert: No agent uuid found, creating new one"));
    // The new identity loads with the same settings.
    JwtLogin third(tampered);
    // Without this third load, a login that made a new identity at each start would pass as well.
    third.init_jwt_data(*h.service);
    EXPECT_EQ(third.agent_uuid(), again.agent_uuid());
  }
}

// The update request describes the machine the test runs on, so the expected values are read from
// uname instead of being fixed. The host name is the exception: it must be the one in the
// certificate.
TEST(JwtLoginTest, UpdateCheckSendsTheMachineTypeAndTheCertificatesHostName) {
  Harness h;
  h.ready();
  h.login->agent_update(*h.service);
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  std::string url = h.server.urls("latest_version").at(0);
  EXPECT_THAT(url, ::testing::HasSubstr(std::string("&arch=") + names.machine));
  EXPECT_THAT(url, ::testing::HasSubstr(std::string("&os=") + names.sysname));
  EXPECT_THAT(url, ::testing::HasSubstr(std::string("hostname=") + kHostName));
  EXPECT_EQ(subject_entry(h.certs(identity::kAgentCertFile), NID_organizationalUnitName),
            kHostName);
}

// The update record is built only for an update that is required and names both a download and
// its checksum; the signature comes along only as a text.
TEST(JwtLoginTest, UpdateAnswerGivesTheUpdateRecordOnlyWhenItCanBeRun) {
  struct Case {
    std::string body;
    std::optional<bool> update_required;  // absent: the answer is refused
    std::string latest_version;
    std::optional<std::string> record;  // as dumped
  };
  // Used as an opaque text here; it must reach the record unchanged.
  const std::string sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  const std::string wanted = R"({"updateRequired":true,"latestVersion":"2.5.0.1",)"
                             R"("downloadUrl":"https://h/files/agent.deb","checksum":")" +
                             sha1 + R"(",)";
  const std::string args = R"({"arg1":"https://h/files/agent.deb","arg2":")" + sha1 + R"(",)";
  // Shows how loosely typed answers are read: 1 and "yes" count as an update being required, the
  // checksum 42 becomes "42", a list of parameters becomes its JSON text, and a missing
  // latestVersion becomes empty. An empty checksum or a missing download leaves the record out but
  // keeps the answer.
  const std::vector<Case> cases = {
      {wanted + R"("installerParams":"--force-confold"})", true, "2.5.0.1",
       args + R"("arg3":"--force-confold"})"},
      {wanted + R"("installerParams":null,"pgpSignature":"-----BEGIN PGP SIGNATURE-----"})", true,
       "2.5.0.1", args + R"("arg3":"","pgp_signature":"-----BEGIN PGP SIGNATURE-----"})"},
      {wanted + R"("installerParams":"","pgpSignature":7})", true, "2.5.0.1",
       args + R"("arg3":""})"},
      {R"({"updateRequired":1,"downloadUrl":"u","checksum":42,"installerParams":["-i"]})", true, "",
       R"({"arg1":"u","arg2":"42","arg3":"[\"-i\"]"})"},
      {R"({"updateRequired":true,"latestVersion":3,"downloadUrl":"u","checksum":""})", true, "3",
       std::nullopt},
      {R"({"updateRequired":"yes","checksum":"c"})", true, "", std::nullopt},
      {R"({"updateRequired":false,"latestVersion":"2.4.2.89","downloadUrl":"u","checksum":"c"})",
       false, "2.4.2.89", std::nullopt},
      {R"({"latestVersion":"2.4.2.89","downloadUrl":"u","checksum":"c"})", false, "2.4.2.89",
       std::nullopt},
      {R"(["updateRequired"])", std::nullopt, "", std::nullopt},
      {"not json", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = read_agent_update_answer(c.body);
    // A body that is not a JSON object gives no answer at all, which differs from an answer that
    // says no update is needed.
    ASSERT_EQ(answer.has_value(), c.update_required.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->update_required, *c.update_required);
    EXPECT_EQ(answer->latest_version, c.latest_version);
    ASSERT_EQ(answer->record.has_value(), c.record.has_value());
    if (answer->record) {
      // Comparing the dumped text also fixes which keys appear, so a signature that was not a text
      // must be missing and not empty.
      EXPECT_EQ(answer->record->dump(), *c.record);
    }
  }
}

// Renewal: `left` is what remains of the token of the first login when the check runs; the
// server then only ever answers "nonce", so each step of a renewal is one nonce request.
TEST(JwtLoginTest, CheckJwtExpiredRenewsOnlyWhenNeededAndForcesOnlyWhenExpired) {
  struct Case {
    Seconds left;
    int minimum;
    int nonce_requests;  // 0: no renewal; 3: unforced; 10: forced
  };
  // A renewal is due when less than the minimum is left: 300 s against 1200 renews, 300 against
  // 300 does not. It is forced when nothing is left, so 0 s gives ten requests. The negative
  // minimum follows the same rule: -1 against -1 is left alone, -2 against -1 is renewed by force.
  for (auto c : {Case{3000s, 1200, 0}, Case{300s, 1200, 3}, Case{300s, 300, 0}, Case{0s, 1200, 10},
                 Case{-100s, 1200, 10}, Case{-1s, -1, 0}, Case{-2s, -1, 10}}) {
    SCOPED_TRACE(std::to_string(c.left.count()) + " left, minimum " + std::to_string(c.minimum));
    testing::LogCapture log;
    Harness h;
    h.run_until_first_poll();
    auto token = h.service->api()->jwt_token();
    ASSERT_TRUE(token);
    // The first login already asked for a nonce, so the renewal is measured as a difference.
    int before = h.server.count("jwt_nonce");
    // Set after the first login, which could not have succeeded with this answer in place.
    h.server.always("jwt_nonce", {.body = {{"next_step", "nonce"}}});
    // Moves the clock so that exactly `left` remains: with 3600 s on the token and 300 s wanted it
    // advances 3300 s, and for -100 s it goes 3700 s, past the expiry.
    h.clock.advance(Seconds(h.service->api()->get_jwt_remaining_seconds()) - c.left);
    ASSERT_EQ(h.service->api()->get_jwt_remaining_seconds(), c.left.count());
    bool fresh = h.login->check_jwt_expired(*h.service, c.minimum);
    EXPECT_EQ(h.server.count("jwt_nonce") - before, c.nonce_requests);
    // True here means that no renewal was needed; since the server never lets one succeed, any
    // attempt must return false.
    EXPECT_EQ(fresh, c.nonce_requests == 0);
    EXPECT_EQ(h.service->api()->jwt_token(), token);  // a failed renewal keeps the old one
    if (c.nonce_requests > 0) {
      EXPECT_TRUE(log.contains("Unable to refresh jwt token, try with old one"));
    } else {
      EXPECT_TRUE(log.contains("jwt token is still valid"));
    }
  }
}

// The second caller waits while the first renews, then finds the fresh token and keeps it, also
// when an action wants more time than any token lasts.
TEST(JwtLoginTest, TwoThreadsRenewingAtOnceLogInOnce) {
  // With 1200 the renewed 3600 s token satisfies the second caller outright. With 7200 it never
  // can, so comparing the remaining time alone would send the second caller into another login.
  for (int minimum : {1200, 7200}) {
    SCOPED_TRACE(minimum);
    Harness h;
    h.run_until_first_poll();
    int logins_before = h.server.count("jwt_login");
    auto old_token = h.service->api()->jwt_token();
    h.clock.advance(3300s);  // 300 s left: both callers want a renewal

    std::atomic<bool> first_in_request{false};
    h.server.on_request = [&](const std::string& endpoint) {
      // The exchange lets just the first nonce request sleep. The hook runs outside the fake
      // server's lock, so the other thread is not held up by it.
      if (endpoint == "jwt_nonce" && !first_in_request.exchange(true)) {
        // Real time, unlike the service's own pauses, because the two threads must truly overlap.
        std::this_thread::sleep_for(300ms);  // the other thread arrives meanwhile
      }
    };
    // The loop below waits until this thread is inside its request, so the second caller always
    // finds a renewal under way and the order is fixed.
    std::thread first([&] { h.login->check_jwt_expired(*h.service, minimum); });
    while (!first_in_request) std::this_thread::sleep_for(1ms);
    // Written by the second thread and read after its join, so it needs no atomic.
    bool second_result = false;
    std::thread second([&] { second_result = h.login->check_jwt_expired(*h.service, minimum); });
    first.join();
    second.join();

    EXPECT_TRUE(second_result);
    // One login for two callers: the second used the token that the first had fetched.
    EXPECT_EQ(h.server.count("jwt_login") - logins_before, 1);
    EXPECT_NE(h.service->api()->jwt_token(), old_token);
    // A default login gives 3600 s from the present virtual time, so more than 3000 s left rules
    // out the old token with its 300 s.
    EXPECT_GT(h.service->api()->get_jwt_remaining_seconds(), 3000);
  }
}

// A host renamed after its identity was made: the certificate still names the old host, and the
// server accepts a registration only when hostName equals that OU.
TEST(JwtLoginTest, RenamedHostKeepsTheCertificatesHostName) {
  testing::LogCapture log;
  Harness h;
  h.ready();
  // Shares the agent root with h.login, so the second login loads the same identity and sees a
  // different machine name.
  JwtLoginOptions renamed = h.options;
  renamed.host_name = [] { return std::string("host-b"); };
  JwtLogin login(renamed);
  login.init_jwt_data(*h.service);
  EXPECT_EQ(login.agent_uuid(), h.login->agent_uuid());
  EXPECT_EQ(login.host_name(), kHostName);
  // The mismatch is reported but does not lead to a new identity; the UUID above is unchanged.
  EXPECT_TRUE(log.contains("host name host-b differs from the agent certificate's host-a"));

  h.server.push("jwt_nonce", {.body = {{"next_step", "register"}}});
  // Run on the local object, since the service's own login still has the old host name and would
  // prove nothing.
  ASSERT_TRUE(login.try_to_login(*h.service, true));
  EXPECT_EQ(h.server.bodies("register").at(0)["hostName"], kHostName);
  for (const char* endpoint : {"register", "jwt_nonce", "jwt_login"}) {
    for (const auto& url : h.server.urls(endpoint)) {
      // The trailing '&' closes the value, so a longer name that merely begins with "host-a" would
      // not match.
      EXPECT_THAT(url, ::testing::HasSubstr("hostname=host-a&")) << url;
    }
  }

  // A new identity is made for the machine's present name.
  h.login->delete_agent_uuid_and_cert();
  // With the stored identity deleted there is no certificate to take a name from, so host_name()
  // of the options decides and the new certificate is made for "host-b".
  JwtLogin fresh(renamed);
  fresh.init_jwt_data(*h.service);
  EXPECT_NE(fresh.agent_uuid(), h.login->agent_uuid());
  EXPECT_EQ(fresh.host_name(), "host-b");
  EXPECT_EQ(subject_entry(h.certs(identity::kAgentCertFile), NID_organizationalUnitName), "host-b");
}

}  // namespace
}  // namespace tavo::core
