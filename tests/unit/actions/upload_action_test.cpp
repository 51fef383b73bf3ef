/*
 * Checks the upload action by what a fake server receives: the fixture's transport reads the
 * request body in blocks, keeps URL, content type and body in `uploads_`, and answers with a
 * status the test can set. Tests either call `upload_single_file` directly, for size, digest, URL
 * and content type, or run a whole record through `process_upload_of`, for the choice of files and
 * the result fields. The `before_read_` hook changes the file between the building of the request
 * and the reading of its body. Tests with several runs clear `uploads_` in between, since it
 * accumulates.
 */
#include "actions/upload_action.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/digest.h"
#include "support/api_test_support.h"

namespace tavo::actions {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::CurrentDirectoryScope;
using test_support::fake_server_config;
using test_support::FakeTransport;
using test_support::find_header;
using test_support::ok_result;
using test_support::SignedServerTest;
using test_support::TempDir;
using test_support::write_file;

// Digests the received bytes afresh, so the value in the URL is checked against what arrived and
// not against the file, which may have changed since.
std::string sha1_hex(const std::string& bytes) {
  auto d = Digest::create("sha1");
  d->update(bytes);
  return d->hex();
}

// The query of a URL as name -> value (a name given twice keeps its last value).
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string query = url.substr(url.find('?') + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    // Without a further `&` the count is `npos`, which takes the rest of the query; the same
    // condition ends the loop below.
    std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
    size_t eq = pair.find('=');
    std::string value = pair.substr(eq + 1);
    std::string decoded;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 2 < value.size() + 1) {
        // For `%20` the two digits are read in base 16 as 32, a blank. `i` then moves to the last
        // digit, and the loop's own step passes it. A `+` is left as it is, and names are not
        // decoded.
        decoded.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(value[i]);
      }
    }
    // Assignment lets the last of a repeated name win, which matters because the upload URL
    // carries the record's fields twice.
    out[pair.substr(0, eq)] = decoded;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Runs in a scratch work directory; uploads are answered 200 after their body was read as
// libcurl reads it, status reports with a signed reply.
class UploadTest : public SignedServerTest {
 protected:
  UploadTest()
      : transport_(std::make_shared<FakeTransport>([this](const net::HttpRequest& request) {
          // Requests other than uploads are answered but not kept, so the size of `uploads_` is
          // the number of files sent.
          if (request.url.find("/api/upload") == std::string::npos) {
            return ok_result(signer_->reply(200, "{}"));
          }
          // The URL with its size and digest is complete by now, while no byte of the body has
          // been read, so the hook acts exactly between the two.
          if (before_read_) before_read_();
          Upload u{.url = request.url};
          if (auto type = find_header(request, "Content-Type")) u.content_type = *type;
          std::string block(64 * 1024, '\0');
          while (true) {
            auto got = request.body_source->read(block.data(), block.size());
            // Zero bytes mark the end. A failed read ends the loop as well, and the request is
            // still recorded and answered with `upload_status_`, so a test that expects a failure
            // from a changed file relies on the action noticing it, not on the server.
            if (!got || *got == 0) break;
            u.body.append(block.data(), *got);
          }
          uploads_.push_back(u);
          return ok_result(signer_->reply(upload_status_, "{\"ok\": true}"));
        })),
        api_(fake_server_config(root_.path()), json::object(), {.transport = transport_}) {}

  struct Upload {
    std::string url;
    std::string content_type;
    std::string body;
  };

  // Runs the action on the typed record, and keeps its result fields in `record_`.
  bool process_upload_of(json& record) {
    auto parsed = parse_action_record(record);
    EXPECT_TRUE(parsed.ok()) << parsed.message();
    bool ok = process_upload(api_, *parsed, root_.path());
    record = parsed->json;
    return ok;
  }

  TempDir root_;
  // The last part, 42, equals the `jobTaskHardwareId` in `record_`; change the two together.
  fs::path work_ = root_ / "work/42";
  CurrentDirectoryScope in_work_{work_};
  std::function<void()> before_read_;
  long upload_status_ = 200;
  std::vector<Upload> uploads_;
  // Declared before `api_`, which is built from it. Its callback reaches the hook, the status and
  // the list through `this` when a request comes, so a test can still set them after construction.
  std::shared_ptr<FakeTransport> transport_;
  net::TavoApiService api_;
  json record_ = {{"jobId", 5},    {"jobTaskId", 6},     {"jobTaskHardwareId", 42},
                  {"actionId", 8}, {"stackPosition", 1}, {"command", "upload"}};
};

// The request names 102400 bytes, the 100 KiB of `a`, and the hook then adds 50 KiB of `b`. The
// body has to stop after the first 102400 bytes, or size and digest would describe something other
// than what was sent.
TEST_F(UploadTest, SizeAndDigestDescribeExactlyTheBytesSentWhileTheFileGrows) {
  const std::string first(100 * 1024, 'a');
  write_file(work_ / "agent.log", first);
  // Lines logged while the upload runs land in the file between the two reads.
  before_read_ = [&] {
    std::ofstream(work_ / "agent.log", std::ios::app) << std::string(50 * 1024, 'b');
  };
  UploadResult r =
      upload_single_file(api_, record_, work_ / "agent.log", "agent.log", kOctetStream);
  ASSERT_TRUE(r.ok) << r.msg;
  ASSERT_EQ(uploads_.size(), 1u);
  auto q = query_of(uploads_[0].url);
  EXPECT_EQ(uploads_[0].body, first);
  EXPECT_EQ(q["fileSize"], std::to_string(uploads_[0].body.size()));
  EXPECT_EQ(q["fileHashSHA1HEX"], sha1_hex(uploads_[0].body));
  // The base64 form encodes the raw digest bytes, hence the decoding of the hex text first.
  EXPECT_EQ(q["fileHashSHA1B64"], base64_encode(hex_decode(sha1_hex(uploads_[0].body)).value()));
}

TEST_F(UploadTest, AFileRewrittenWhileItIsSentIsAFailureNotASuccess) {
  write_file(work_ / "data.bin", std::string(4096, 'a'));
  // The new content has the same length, so a check of the size alone would not notice it. The
  // server answers 200, so the failure has to come from the action itself.
  before_read_ = [&] { write_file(work_ / "data.bin", std::string(4096, 'z')); };
  UploadResult r = upload_single_file(api_, record_, work_ / "data.bin", "data.bin", kOctetStream);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg.rfind("Exception in uploading file " + (work_ / "data.bin").string() + ", ", 0),
            0u)
      << r.msg;
}

TEST_F(UploadTest, SizeLimitsAndMissingFiles) {
  struct Case {
    std::uintmax_t size;  // std::nullopt-like: 0 means no file
    bool sent;
    std::string msg;
  };
  const std::string big = (work_ / "f").string();
  // Both limits are inclusive: 10 bytes and `kMaxUploadBytes` are sent, while 9 bytes and one byte
  // above the maximum are refused without a request. A missing file and a short one get different
  // messages.
  const Case cases[] = {
      {0, false, "File " + big + " does not exist"},
      {9, false, "file too small"},
      {10, true, ""},
      {kMaxUploadBytes, true, ""},
      {kMaxUploadBytes + 1, false,
       "file " + big + " too big " + std::to_string(kMaxUploadBytes + 1)},
  };
  for (const auto& c : cases) {
    fs::remove(work_ / "f");
    uploads_.clear();
    if (c.size > 0) {
      write_file(work_ / "f", "");
      fs::resize_file(work_ / "f", c.size);  // sparse: no disk needed
    }
    UploadResult r = upload_single_file(api_, record_, work_ / "f", "f", kOctetStream);
    EXPECT_EQ(r.ok, c.sent) << c.size;
    EXPECT_EQ(r.msg, c.msg) << c.size;
    ASSERT_EQ(uploads_.size(), c.sent ? 1u : 0u) << c.size;
    if (c.sent) {
      EXPECT_EQ(uploads_[0].body.size(), c.size);
    }
  }
}

TEST_F(UploadTest, AWrongStatusNamesTheFileAndTheStatus) {
  write_file(work_ / "out.txt", "0123456789");
  // The fake server still reads the whole body and signs its reply, so the status is the sole
  // reason for the failure.
  upload_status_ = 400;
  UploadResult r = upload_single_file(api_, record_, work_ / "out.txt", "out.txt", kOctetStream);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "Unable to upload file " + (work_ / "out.txt").string() + " 400");
}

TEST_F(UploadTest, UrlAndQueryCarryTheRecordAndTheFile) {
  fs::create_directories(work_ / "sub dir");
  write_file(work_ / "sub dir/r x.txt", "some report text\n");
  UploadResult r =
      upload_single_file(api_, record_, work_ / "sub dir/r x.txt", "sub dir/r x.txt", kOctetStream);
  ASSERT_TRUE(r.ok) << r.msg;
  const std::string& url = uploads_.at(0).url;
  // `rfind` from position 0 tests for a prefix; the text after it depends on the digest. The
  // record's fields come twice: first with the file name appended to `command`, its blanks as %20
  // and its slashes kept, then as they stand in the record.
  EXPECT_EQ(url.rfind("https://api.example.org/tavo-agent-api-jwt/rest/o/a/api/upload?jobId=5&"
                      "jobTaskId=6&jobTaskHardwareId=42&actionId=8&stackPosition=1&"
                      "command=upload/sub%20dir/r%20x.txt&jobId=5&jobTaskId=6&"
                      "jobTaskHardwareId=42&actionId=8&stackPosition=1&command=upload&"
                      "JobTaskHardwareId=42&fileHashSHA1B64=",
                      0),
            0u)
      << url;
  auto q = query_of(url);
  EXPECT_EQ(q["fileName"], "sub dir/r x.txt");
  EXPECT_EQ(q["fileNameWithPath"], (work_ / "sub dir/r x.txt").string());
  // The text has 16 bytes, and its line break makes 17.
  EXPECT_EQ(q["fileSize"], "17");
  EXPECT_EQ(r.path, (work_ / "sub dir/r x.txt").string());
}

TEST_F(UploadTest, ContentTypeFollowsTheRequestAndTheDetectedCharacterSet) {
  write_file(work_ / "ascii.txt", "plain words only, nothing else\n");
  struct Case {
    json arg3;
    std::string header;
  };
  // Null, empty text, `JOB` and `SAVE_FILE` fall back to the binary type. `system` and `ansi`
  // become text/plain and `text/csv` keeps its type, these three with the character set detected
  // in the file; `application/xml` is passed on without one.
  const Case cases[] = {
      {nullptr, "application/octet-stream"},  {"", "application/octet-stream"},
      {"JOB", "application/octet-stream"},    {"SAVE_FILE", "application/octet-stream"},
      {"application/xml", "application/xml"}, {"system", "text/plain; charset=ASCII"},
      {"ansi", "text/plain; charset=ASCII"},  {"text/csv", "text/csv; charset=ASCII"},
  };
  for (const auto& c : cases) {
    uploads_.clear();
    UploadResult r = upload_single_file(api_, record_, work_ / "ascii.txt", "ascii.txt",
                                        requested_content_type(c.arg3));
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(uploads_.at(0).content_type, c.header) << c.arg3.dump();
  }
}

TEST_F(UploadTest, PatternUploadsEveryMatchAndJoinsTheFailures) {
  for (const char* f : {"a.log", "b.log", "c.txt", "agent.log.1"}) {
    write_file(work_ / f, "log line number one\n");
  }
  // 0 and 5 bytes are below the minimum of 10, so these two files match the pattern but fail.
  // Their messages are joined with nothing in between, and the failures do not keep the other two
  // files from being sent.
  write_file(work_ / "empty1.log", "");
  write_file(work_ / "empty2.log", "short");
  record_["arg1"] = "";
  record_["arg2"] = "*.log";
  EXPECT_FALSE(process_upload_of(record_));
  EXPECT_EQ(record_["msg"], "file too smallfile too small");
  EXPECT_EQ(record_["returnCode"], 1);
  EXPECT_EQ(record_["filename"], "multiple");
  // A set, because the order in which the matches are sent is not part of the expectation.
  std::set<std::string> names;
  for (const auto& u : uploads_) names.insert(query_of(u.url)["fileName"]);
  EXPECT_EQ(names, (std::set<std::string>{"a.log", "b.log"}));

  uploads_.clear();
  // No match counts as success: the message left by the run before is replaced by an empty one,
  // and `filename` still reads `multiple`.
  record_["arg2"] = "*.none";
  EXPECT_TRUE(process_upload_of(record_));
  EXPECT_EQ(record_["msg"], "");
  EXPECT_EQ(record_["filename"], "multiple");
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(UploadTest, WithoutTheFeatureOnlyTheWorkDirectoryIsUsed) {
  write_file(root_ / "tavo_agent_features.ini", "[features]\nenabled_features = reboot\n");
  write_file(work_ / "report.txt", "the report of the job\n");
  fs::create_directories(work_ / "sub");
  // The two files share a name but not their content, so the received body tells which one was
  // read. `arg1` is passed over and `arg2` is cut to its last part, while `fileName` in the URL
  // keeps `arg2` as given.
  write_file(work_ / "sub/report.txt", "another report entirely\n");
  record_["arg1"] = "/etc";
  record_["arg2"] = "sub/report.txt";
  ASSERT_TRUE(process_upload_of(record_)) << record_.dump();
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].body, "the report of the job\n");
  EXPECT_EQ(query_of(uploads_[0].url)["fileName"], "sub/report.txt");
  EXPECT_EQ(record_["filename"], (work_ / "report.txt").string());

  uploads_.clear();
  // `..` would lead out of the work directory; the action fails and sends nothing.
  record_["arg2"] = "..";
  EXPECT_FALSE(process_upload_of(record_));
  EXPECT_TRUE(uploads_.empty());
}

// Every field may come as another type, be left out, be a huge number or a megabyte of text:
// the result names what went wrong in a bounded message, and nothing else is sent.
TEST_F(UploadTest, BadValuesOfEveryFieldGiveAShortErrorOrTheirDefault) {
  write_file(work_ / "report.txt", "the report of the job\n");
  const std::string long_text(1 << 20, 'a');
  const std::string work = work_.string();
  // A path as a message shows it: whole up to 4096 bytes, then cut with its size.
  auto shown = [](const std::string& path) {
    return path.size() <= 4096 ? path
                               : path.substr(0, 4096) + "... (" + std::to_string(path.size()) +
                                     " bytes)";
  };
  struct Case {
    const char* field;
    json value;         // null: the field is left out
    std::string error;  // empty: accepted and the report sent
  };
  // A value that is not text is used as its JSON text: 5 names the file `5`, and `arg1` true names
  // a directory `true` below the work directory. A left-out `arg1` means the work directory
  // itself, whereas a left-out `arg2` is an error. An odd `arg3` does not stop the upload.
  const std::vector<Case> cases = {
      {"arg2", nullptr, "arg2: no file name given"},
      {"arg2", 5, "File " + work + "/5 does not exist"},
      {"arg2", 1e300, "File " + work + "/1e+300 does not exist"},
      {"arg2", json::array({"report.txt"}), "File " + work + "/[\"report.txt\"] does not exist"},
      {"arg2", long_text, "File " + shown(work + "/" + long_text) + " does not exist"},
      {"arg1", nullptr, ""},
      {"arg1", true, "File " + work + "/true/report.txt does not exist"},
      {"arg1", -1e300, "File " + work + "/-1e+300/report.txt does not exist"},
      {"arg1", long_text, "File " + shown(work + "/" + long_text + "/report.txt") +
                              " does not exist"},
      {"arg3", nullptr, ""},
      {"arg3", 1e300, ""},
      {"arg3", json::object(), ""},
  };
  for (const auto& c : cases) {
    uploads_.clear();
    // A copy, so that the odd values and results of one case do not reach the next.
    json record = record_;
    record["arg1"] = "";
    record["arg2"] = "report.txt";
    if (c.value.is_null()) {
      record.erase(c.field);
    } else {
      record[c.field] = c.value;
    }
    bool ok = process_upload_of(record);
    EXPECT_EQ(record["ok"], ok) << c.field;
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.field << ": " << record["msg"].dump().substr(0, 200);
      EXPECT_EQ(uploads_.size(), 1u) << c.field;
      continue;
    }
    EXPECT_FALSE(ok) << c.field;
    EXPECT_EQ(record["returnCode"], 1) << c.field;
    // Compared as a truth so that a failure does not print a megabyte.
    EXPECT_TRUE(record["msg"] == c.error) << record["msg"].dump().substr(0, 200);
    EXPECT_TRUE(uploads_.empty()) << c.field;
  }
}

TEST(UploadPieces, SelectMatchingKeepsTheListingOrder) {
  // The last argument makes upper and lower case count: with true `A.LOG` is dropped, with false
  // it keeps its place between the others. `a.log.1` is left out either way, as the pattern has to
  // cover the whole name.
  std::vector<std::string> names = {"b.log", "A.LOG", "a.log.1", "x.txt", "a.log"};
  EXPECT_EQ(select_matching(names, "*.log", true), (std::vector<std::string>{"b.log", "a.log"}));
  EXPECT_EQ(select_matching(names, "*.log", false),
            (std::vector<std::string>{"b.log", "A.LOG", "a.log"}));
}

}  // namespace
}  // namespace tavo::actions
