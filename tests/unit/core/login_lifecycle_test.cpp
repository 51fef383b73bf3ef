// The login's life beside the rest of the service: a login that backs off holds up no other
// thread, a stop ends every wait for a login, and an identity that could not be stored at the
// first start is made at the next attempt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/log_capture.h"
#include "core/login_harness.h"
#include "identity/message_crypto.h"

namespace tavo::core {
namespace {

using namespace login_fixture;

using testing::Gate;

// Waits in real time for another thread; false after ten seconds.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Marks the thread that renews the token, so the fakes hold only that one.
thread_local bool renewer_thread = false;

// An encrypted payload for the agent's identity, as the server sends one.
json payload_for(const std::filesystem::path& certificate_pem, const std::string& plain_text) {
  FILE* f = std::fopen(certificate_pem.c_str(), "r");
  if (!f) return json();
  X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!certificate) return json();
  auto payload = identity::encrypt_str(plain_text, X509_get0_pubkey(certificate));
  X509_free(certificate);
  return payload.value_or(json());
}

// A renewal whose nonce request fails sleeps before its next step; the other threads of the
// service must neither wait for that sleep nor start a login of their own meanwhile.
TEST(LoginLifecycleTest, ARenewalThatBacksOffHoldsUpNoOtherThread) {
  struct Case {
    std::string name;
    std::function<bool(Harness&)> call;  // true when the call did what it should
  };
  const std::vector<Case> cases = {
      {"payload decryption",
       [](Harness& h) {
         json payload = payload_for(h.certs(identity::kAgentCertFile), R"({"arg1":"secret"})");
         return h.login->decrypt_payload(payload) ==
                std::optional<std::string>(R"({"arg1":"secret"})");
       }},
      {"a renewal on another job handler",
       [](Harness& h) { return !h.login->check_jwt_expired(*h.service, 1200); }},
      {"the main loop's re-login",
       [](Harness& h) { return !h.login->try_to_login(*h.service, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.run_until_first_poll();
    auto token = h.service->api()->jwt_token();
    h.clock.advance(3300s);  // 300 s left: a renewal is due
    h.server.always("jwt_nonce", {.status = 500});

    Gate back_off_may_end;
    std::atomic<bool> backing_off{false};
    h.clock.on_advance = [&](Millis) {
      if (!renewer_thread) return;
      backing_off = true;
      back_off_may_end.wait();
    };
    std::thread renewer([&] {
      renewer_thread = true;
      EXPECT_FALSE(h.login->check_jwt_expired(*h.service, 1200));
    });
    ASSERT_TRUE(eventually([&] { return backing_off.load(); }));
    int nonce_requests = h.server.count("jwt_nonce");

    auto call = std::async(std::launch::async, [&] { return c.call(h); });
    bool returned = call.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "held up by the other thread's back-off";
    EXPECT_EQ(h.server.count("jwt_nonce"), nonce_requests) << "a second login ran meanwhile";
    back_off_may_end.open();
    renewer.join();
    if (returned) {
      EXPECT_TRUE(call.get());
    }
    EXPECT_EQ(h.service->api()->jwt_token(), token);
  }
}

// A thread that waits for another thread's login (which is talking to the server) stops waiting
// when the service stops.
TEST(LoginLifecycleTest, AStopEndsTheWaitForAnotherThreadsLogin) {
  Harness h;
  h.run_until_first_poll();
  h.clock.advance(3300s);
  Gate request_may_end;
  std::atomic<bool> in_request{false};
  h.server.on_request = [&](const std::string& endpoint) {
    if (!renewer_thread || endpoint != "jwt_nonce") return;
    in_request = true;
    request_may_end.wait();
  };
  std::thread renewer([&] {
    renewer_thread = true;
    h.login->check_jwt_expired(*h.service, 1200);
  });
  ASSERT_TRUE(eventually([&] { return in_request.load(); }));
  auto waiter =
      std::async(std::launch::async, [&] { return h.login->check_jwt_expired(*h.service, 1200); });
  h.service->stop();
  bool returned = waiter.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "still waiting for the other login after the stop";
  request_may_end.open();
  renewer.join();
  if (returned) {
    EXPECT_FALSE(waiter.get());
  }
}

// A disk that is full or read-only at the first start leaves the agent without an identity;
// once it can be written again, the next login attempt makes one and logs in with it.
TEST(LoginLifecycleTest, AnIdentityThatCouldNotBeStoredIsMadeAtTheNextLoginAttempt) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& certs)> block;
  };
  const std::vector<Case> cases = {
      {"no certs directory can be made",
       [](const std::filesystem::path& certs) { test_support::write_file(certs, "not a dir"); }},
      {"the UUID file cannot be written",
       [](const std::filesystem::path& certs) {
         std::filesystem::create_directories(certs / identity::kAgentUuidFile);
       }},
      {"the key file cannot be written",
       [](const std::filesystem::path& certs) {
         std::filesystem::create_directories(certs / identity::kAgentPrivateKeyFile);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Harness h;
    auto certs = h.root / identity::kCertsDir;
    c.block(certs);
    h.service->start();
    h.login->init_jwt_data(*h.service);
    EXPECT_EQ(h.service->agent_uuid(), "");
    EXPECT_FALSE(std::filesystem::exists(h.certs(identity::kAgentCertFile)));

    // Space again: the blocking entry goes.
    if (std::filesystem::is_directory(certs)) {
      for (const char* name : {identity::kAgentUuidFile, identity::kAgentPrivateKeyFile}) {
        if (std::filesystem::is_directory(certs / name)) std::filesystem::remove(certs / name);
      }
    } else {
      std::filesystem::remove(certs);
    }
    bool logged_in = h.login->try_to_login(*h.service, true);
    EXPECT_TRUE(logged_in);
    if (!logged_in) continue;
    std::string uuid = trim(test_support::read_file(h.certs(identity::kAgentUuidFile)));
    EXPECT_FALSE(uuid.empty());
    EXPECT_EQ(h.login->agent_uuid(), uuid);
    EXPECT_EQ(h.service->agent_uuid(), uuid);
    EXPECT_EQ(h.server.bodies("jwt_nonce").at(0)["agentUuid"], uuid);
    EXPECT_TRUE(std::filesystem::exists(h.certs(identity::kAgentCertFile)));
  }
}

}  // namespace
}  // namespace tavo::core
