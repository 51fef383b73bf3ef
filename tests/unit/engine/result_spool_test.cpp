#include "engine/result_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/result_sender.h"
#include "support/api_test_support.h"

namespace tavo::engine {
namespace {

using json = nlohmann::ordered_json;
using test_support::FakeTransport;
using test_support::ReplySigner;
using test_support::TempDir;
using test_support::TrustedKeyScope;
namespace fs = std::filesystem;

json record(int action, const char* msg = "done") {
  return {{"jobId", 7},         {"jobTaskId", 8},     {"jobTaskHardwareId", 9},
          {"actionId", action}, {"stackPosition", 0}, {"command", "execute"},
          {"ok", true},         {"returnCode", 0},    {"msg", msg}};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class ResultSpoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new ReplySigner(); }
  static void TearDownTestSuite() { delete signer_; }

  // A client whose server accepts results only while `accepting` is true.
  net::TavoApiService client() {
    transport_ = std::make_shared<FakeTransport>([this](const net::HttpRequest& request) {
      if (answer_) return answer_(request);
      return test_support::ok_result(accepting_ ? signer_->reply(200, R"({"ok": true})")
                                                : signer_->reply(503, "{}"));
    });
    json config = {{"serverHost", "https://api.example.org"},
                   {"org_uuid", "o"},
                   {"agent_uuid", "a"},
                   {"agent_root_directory", root_.path().string()}};
    return net::TavoApiService(config, json::object(), {.transport = transport_, .clock = &clock_});
  }
  std::vector<int> sent_action_ids() const {
    std::vector<int> ids;
    for (const auto& r : transport_->requests()) ids.push_back(json::parse(*r.body)["actionId"]);
    return ids;
  }

  static ReplySigner* signer_;
  TrustedKeyScope trusted_{*signer_};
  TempDir root_;
  FakeClock clock_;
  bool accepting_ = true;
  // Replaces the answer above when set.
  std::function<net::HttpResult(const net::HttpRequest&)> answer_;
  std::shared_ptr<FakeTransport> transport_;
};

ReplySigner* ResultSpoolTest::signer_ = nullptr;

TEST_F(ResultSpoolTest, WritesTheRecordOwnerOnlyUnderASortableName) {
  ResultSpool spool(root_.path(), clock_);
  auto held = spool.write(record(3));
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_EQ(held->file.parent_path(), root_.path() / "spool" / "results");
  EXPECT_TRUE(held->file.filename().string().ends_with("-7-3.json")) << held->file;
  EXPECT_EQ(json::parse(test_support::read_file(held->file)), record(3));
  EXPECT_EQ(mode_of(held->file), 0600u);
  EXPECT_EQ(mode_of(spool.directory()), 0700u);
  EXPECT_EQ(mode_of(spool.directory().parent_path()), 0700u);
  EXPECT_EQ(spool.pending(), std::vector<fs::path>{held->file}) << "no temporary file is left";
}

TEST_F(ResultSpoolTest, PendingListsOldestFirstEvenWithinOneClockTick) {
  ResultSpool spool(root_.path(), clock_);
  // Written out of action order, and three within the same microsecond.
  std::vector<int> written = {5, 2, 9, 1};
  std::vector<fs::path> files;
  for (size_t i = 0; i < written.size(); ++i) {
    if (i == 3) clock_.sleep_for(Seconds(1));
    auto held = spool.write(record(written[i]));
    ASSERT_TRUE(held.ok()) << held.message();
    files.push_back(held->file);
  }
  EXPECT_EQ(spool.pending(), files);
}

TEST_F(ResultSpoolTest, AHeldResultCannotBeClaimedUntilItsHolderLetsGo) {
  ResultSpool spool(root_.path(), clock_);
  auto held = spool.write(record(1));
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(spool.claim(held->file)) << "the writer holds it while it sends";
  EXPECT_FALSE(spool.claim_for(record(1)));

  held->lock.reset();  // the writer gave up (or died)
  auto claimed = spool.claim_for(record(1));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->record, record(1));
  EXPECT_FALSE(spool.claim(held->file)) << "one holder at a time";
  EXPECT_FALSE(spool.claim_for(record(2))) << "another action's result is not this one";

  spool.remove(*claimed);
  EXPECT_TRUE(spool.pending().empty());
  EXPECT_FALSE(spool.claim(held->file));
}

TEST_F(ResultSpoolTest, AStaleHandleOfARemovedResultClaimsNothing) {
  ResultSpool spool(root_.path(), clock_);
  auto held = spool.write(record(1));
  ASSERT_TRUE(held.ok());
  auto stale = platform::try_lock_file(held->file);  // opened before the removal, blocked
  EXPECT_FALSE(stale);
  spool.remove(*held);
  EXPECT_FALSE(platform::try_lock_file(held->file));
}

TEST_F(ResultSpoolTest, AnAcceptedResultLeavesNothingBehind) {
  auto api = client();
  json r = record(1);
  ASSERT_TRUE(send_action_result(api, r));
  EXPECT_EQ(sent_action_ids(), std::vector<int>{1});
  EXPECT_TRUE(ResultSpool(root_.path()).pending().empty());
}

TEST_F(ResultSpoolTest, ARefusedResultStaysAndTheDrainDeliversEveryOneOnceInOrder) {
  auto api = client();
  accepting_ = false;
  for (int action : {1, 2}) {
    json r = record(action);
    EXPECT_FALSE(send_action_result(api, r, "outage", std::string("SOME_CODE")));
  }
  ResultSpool spool(root_.path());
  ASSERT_EQ(spool.pending().size(), 2u);
  auto kept = spool.claim(spool.pending()[0]);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->record["msg"], "outage") << "spooled as it was sent";
  EXPECT_EQ(kept->record["error_code"], "SOME_CODE");
  kept->lock.reset();

  size_t before = transport_->requests().size();
  EXPECT_EQ(drain_result_spool(api), 0) << "the server is still down";
  EXPECT_EQ(transport_->requests().size(), before + 1) << "a refusal stops the pass";
  EXPECT_EQ(spool.pending().size(), 2u);

  accepting_ = true;
  EXPECT_EQ(drain_result_spool(api), 2);
  auto ids = sent_action_ids();
  EXPECT_EQ(std::vector<int>(ids.end() - 2, ids.end()), (std::vector<int>{1, 2}));
  EXPECT_TRUE(spool.pending().empty());
  EXPECT_EQ(drain_result_spool(api), 0) << "nothing is sent twice";
}

// A result the server will never take must not hold back the ones after it; one it cannot take
// just now must.
TEST_F(ResultSpoolTest, OnlyARefusalForGoodSetsAResultAsideAndLetsTheNextOnesGo) {
  auto api = client();
  ResultSpool spool(root_.path(), clock_);
  struct Case {
    int status;
    bool set_aside;
  };
  for (Case c : {Case{400, true}, Case{404, true}, Case{422, true}, Case{401, false},
                 Case{403, false}, Case{408, false}, Case{429, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    for (int action : {1, 2}) {
      auto held = spool.write(record(action));
      ASSERT_TRUE(held.ok());
    }
    const auto first = spool.pending().at(0);
    int answered = 0;
    answer_ = [&](const net::HttpRequest&) {
      return test_support::ok_result(answered++ == 0 ? signer_->reply(c.status, "{}")
                                                     : signer_->reply(200, R"({"ok": true})"));
    };
    EXPECT_EQ(drain_result_spool(api), c.set_aside ? 1 : 0);
    EXPECT_EQ(fs::exists(fs::path(first) += ".refused"), c.set_aside);
    EXPECT_EQ(spool.pending().size(), c.set_aside ? 0u : 2u);
    for (const auto& entry : fs::directory_iterator(spool.directory())) fs::remove(entry);
  }
}

TEST_F(ResultSpoolTest, TheDrainSkipsAResultAnotherProcessIsSending) {
  auto api = client();
  ResultSpool spool(root_.path(), clock_);
  auto busy = spool.write(record(1));
  auto idle = spool.write(record(2));
  ASSERT_TRUE(busy.ok() && idle.ok());
  idle->lock.reset();
  EXPECT_EQ(drain_result_spool(api), 1);
  EXPECT_EQ(sent_action_ids(), std::vector<int>{2});
  EXPECT_EQ(spool.pending(), std::vector<fs::path>{busy->file});
}

TEST_F(ResultSpoolTest, AnUnreadableFileIsSetAsideAndDoesNotBlockLaterResults) {
  auto api = client();
  ResultSpool spool(root_.path(), clock_);
  auto good = spool.write(record(2));
  ASSERT_TRUE(good.ok());
  good->lock.reset();
  test_support::write_file(spool.directory() / "00000000000000000001-7-1.json", "{not json");
  EXPECT_EQ(drain_result_spool(api), 1);
  EXPECT_EQ(sent_action_ids(), std::vector<int>{2});
  EXPECT_TRUE(fs::exists(spool.directory() / "00000000000000000001-7-1.json.unreadable"));
}

}  // namespace
}  // namespace tavo::engine
