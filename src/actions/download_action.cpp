/*
 * Fetches the files an action record lists into one directory, trying each file's sources in order
 * until one succeeds, and reports every attempted source with size, digests and speed. Control
 * runs from the record through run_downloads to one SourceDownload per source, whose attempts each
 * use a fresh FileReceiver. The receiver judges the answer's head, then passes body bytes to a
 * BackgroundWriter thread that writes and hashes them. SourceMemory and RunningDigests outlive a
 * single attempt, so a broken transfer can be resumed instead of restarted. The receiver must be
 * closed before digests or file size are read, because the writer thread works on both until then.
 */
#include "actions/download_action.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "actions/checksums.h"
#include "actions/download_rules.h"
#include "common/digest.h"
#include "common/encoding.h"
#include "common/json_fields.h"
#include "config/deployment.h"
#include "net/http_stream.h"
#include "net/https_config.h"
#include "net/status_update.h"
#include "platform/file_stream.h"

namespace tavo::actions {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// These three are reported for each file found on disk, whatever algorithm the record names for
// its own check.
const std::vector<std::string> kOnDiskAlgorithms = {"md5", "sha1", "sha256"};
constexpr std::size_t kReadBlockBytes = 512 * 1024;
// 1 MiB. TextReceiver stops the transfer before its text would grow past this, so a wrong URL
// cannot fill memory.
constexpr std::size_t kMaxChecksumFileBytes = 1 << 20;
constexpr auto kChecksumUrlTimeout = std::chrono::seconds(10);
// Upper bound of one sleep between attempts, and so roughly how late a kill is noticed while
// waiting.
constexpr auto kKillPollInterval = std::chrono::milliseconds(250);
// Seconds and megabit rates are whole enough to three decimals in a result.
constexpr NumberRule kSourceTimeoutRule{{0, kInt32Range.max}, true, true, false};
// 2^63 as a double: every double below it converts to a signed 64-bit integer.
constexpr double kTwoTo63 = 9223372036854775808.0;
// A checksum from the record as messages show it: whole up to more than the longest digest.
constexpr std::size_t kShownChecksumBytes = 256;

// Reads a field leniently: a number becomes its JSON text (12 gives "12"), while a missing field,
// null, a boolean, an array or an object all give nullopt. Callers can therefore treat a wrong
// type like an absent field.
std::optional<std::string> text_of(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

// Three decimals, so 1.23456 becomes 1.235.
double rounded(double value) { return std::round(value * 1000.0) / 1000.0; }

// ------------------------------------------------------------------ digests while writing

// The digests of the bytes written to the file so far, kept in step with the file on disk.
class RunningDigests {
 public:
  // Each name must be one that Digest supports, since reset() dereferences the result of create()
  // without a test. SourceDownload::digest_names filters the names for this reason.
  explicit RunningDigests(std::vector<std::string> names) : names_(std::move(names)) { reset(); }

  void reset() {
    digests_.clear();
    for (const auto& name : names_) digests_.push_back(*Digest::create(name));
    bytes_ = 0;
  }
  // The byte count grows together with the digests. Other code compares it with the file's size to
  // decide whether the digests still describe the file.
  void update(std::string_view bytes) {
    for (auto& digest : digests_) digest.update(bytes);
    bytes_ += bytes.size();
  }
  std::uint64_t bytes() const { return bytes_; }

  // Starts over with the first `size` bytes of the file; false when they cannot be read.
  bool rebuild_from(const fs::path& path, std::uint64_t size) {
    // On a false return the digests cover only the part that could be read and bytes() is smaller
    // than `size`, so they must not be used as digests of the file.
    reset();
    platform::InputFile in(path);
    if (!in.is_open()) return false;
    std::string block(kReadBlockBytes, '\0');
    // The last read is cut to what is still wanted, so bytes beyond `size` never enter the
    // digests. For size 1300000 the reads ask for 524288, 524288 and 251424 bytes.
    while (bytes_ < size) {
      auto want =
          static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - bytes_));
      in.read(block.data(), want);
      // The file is shorter than `size` or a read failed.
      if (in.gcount() <= 0) return false;
      update(std::string_view(block.data(), static_cast<size_t>(in.gcount())));
    }
    return true;
  }

  // Ends the digests: algorithm name -> lower-case hex.
  std::map<std::string, std::string> finish() {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < names_.size(); ++i) out[names_[i]] = digests_[i].hex();
    return out;
  }

 private:
  std::vector<std::string> names_;
  std::vector<Digest> digests_;
  std::uint64_t bytes_ = 0;
};

// Writes and hashes the received bytes on a thread of its own, so that libcurl's thread only
// copies them: decrypting the transfer and digesting it then run side by side. Memory stays
// bounded by a fixed set of buffers; the receiver waits for a free one when the disk or the
// digest falls behind.
class BackgroundWriter {
 public:
  BackgroundWriter(platform::OutputFile& file, RunningDigests& digests)
      : file_(file), digests_(digests) {
    // The buffer being filled counts as one of the four, so the loop starts at 1 and adds three
    // free ones. Together they hold 4 MiB.
    current_.reserve(kBufferBytes);
    for (size_t i = 1; i < kBuffers; ++i) {
      free_.emplace_back();
      free_.back().reserve(kBufferBytes);
    }
    // Started last, when all buffers exist. From here until finish() returns, the file and the
    // digests belong to this thread.
    thread_ = std::thread([this] { run(); });
  }
  // Does nothing more after an explicit finish(). On an early exit it still drains the queue and
  // joins, as destroying a joinable std::thread would end the process.
  ~BackgroundWriter() { finish(); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // False once a write has failed.
  bool append(std::string_view bytes) {
    // Splits the input at buffer borders: 1.5 MiB arriving at an empty buffer hands over one full
    // buffer and leaves 0.5 MiB in current_.
    while (!bytes.empty()) {
      size_t take = std::min(bytes.size(), kBufferBytes - current_.size());
      current_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (current_.size() == kBufferBytes && !hand_over(/*last=*/false)) return false;
    }
    // Writing happens later on the other thread, so a failure reported here may concern bytes from
    // an earlier call.
    return !failed();
  }

  // Hands over what is left and waits until everything is written; false when a write failed.
  bool finish() {
    // The thread has been joined already, so a repeated call only reports the outcome again.
    if (!thread_.joinable()) return !failed();
    hand_over(/*last=*/true);
    thread_.join();
    return !failed();
  }

 private:
  // Buffers of 1 MiB keep hand-overs, and with them locking and waking, rare compared with the
  // copying.
  static constexpr size_t kBufferBytes = 1 << 20;
  static constexpr size_t kBuffers = 4;

  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  bool hand_over(bool last) {
    std::unique_lock lock(mutex_);
    // An empty buffer is not queued, which happens when the data ended exactly at a buffer border
    // or nothing arrived at all.
    if (!current_.empty()) full_.push_back(std::move(current_));
    current_ = std::string();
    if (last) {
      // No more bytes follow, so there is no need to wait for a free buffer. The writer leaves its
      // loop once the queue is empty.
      closing_ = true;
    } else {
      // When free_ is empty, the three other buffers are queued or being written, so the writer
      // has work and will return one and notify. Waiting releases the mutex, which the writer
      // needs for that. A failure also ends the wait.
      changed_.wait(lock, [this] { return !free_.empty() || failed_; });
      if (!free_.empty()) {
        current_ = std::move(free_.back());
        free_.pop_back();
      }
    }
    changed_.notify_all();
    return !failed_;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      // Closing alone does not end the thread: it returns only when the queue is empty too, so
      // everything handed over before finish() is still processed.
      changed_.wait(lock, [this] { return !full_.empty() || closing_; });
      if (full_.empty()) return;
      std::string buffer = std::move(full_.front());
      full_.pop_front();
      // After a failed write the later buffers are discarded but still returned to free_, so a
      // receiver waiting for one is not left hanging.
      bool skip = failed_;
      // The slow work runs without the lock, so the receiver can fill and queue other buffers
      // meanwhile. file_ and digests_ need no lock because no other thread uses them during a
      // write.
      lock.unlock();
      bool written = true;
      if (!skip) {
        file_.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        written = static_cast<bool>(file_);
        // Hashed only after the write succeeded, which keeps the digests from running ahead of the
        // file.
        if (written) digests_.update(buffer);
      }
      // Clearing keeps the reserved memory, so the buffers circulate without new allocations.
      buffer.clear();
      lock.lock();
      if (!written) failed_ = true;
      free_.push_back(std::move(buffer));
      changed_.notify_all();
    }
  }

  platform::OutputFile& file_;
  RunningDigests& digests_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> full_;   // filled, in order, waiting to be written
  std::vector<std::string> free_;  // empty, to be filled
  std::string current_;            // being filled by the receiver
  bool closing_ = false;
  bool failed_ = false;
  std::thread thread_;
};

// ------------------------------------------------------------------ records

struct Source {
  std::optional<std::string> url;
  // Time for all attempts at this source together, whereas request_timeout_seconds is handed to
  // each single request.
  std::int64_t budget_seconds = kDownloadDefaultBudgetSeconds;
  std::int64_t request_timeout_seconds = kDownloadDefaultRequestTimeoutSeconds;
  // Stays 0 when the record gives no usable rate.
  std::uint64_t max_bytes_per_second = 0;
  // Empty when the record does not say, which is kept apart from an explicit false.
  std::optional<bool> ignore_certificate;
  std::map<std::string, std::string> proxies;
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Never fails: unusable fields keep their defaults, and an entry that is no object yields a source
// without a URL, which SourceDownload::run refuses with status 400.
Source parse_source(const json& entry) {
  Source source;
  if (!entry.is_object()) return source;
  source.url = text_of(entry, "url");
  if (auto it = entry.find("timeout"); it != entry.end() && it->is_number()) {
    // One field sets both limits: 600 gives a 600 second budget and a 600 second limit per
    // request. Zero, negative or out-of-range values leave both defaults in place.
    auto seconds = to_integer(*it, kSourceTimeoutRule);
    if (seconds.ok() && *seconds > 0) {
      source.budget_seconds = *seconds;
      source.request_timeout_seconds = *seconds;
    }
  }
  if (auto it = entry.find("maxDownloadSpeed_MBit"); it != entry.end() && it->is_number()) {
    // Here a megabit is 1024 * 1024 bits, so 8 MBit gives 1048576 bytes per second.
    double bytes = it->get<double>() * 1024 * 1024 / 8;
    // A rate beyond what the transfer's signed 64-bit limit holds limits nothing; converting it
    // would be undefined.
    if (bytes > 0 && bytes < kTwoTo63) {
      // A tiny rate would truncate to 0, which is the value for no rate given, so it is raised to
      // one byte per second.
      source.max_bytes_per_second = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(bytes));
    }
  }
  if (auto it = entry.find("ignoreCertificate"); it != entry.end() && !it->is_null()) {
    source.ignore_certificate = truthy(*it);
  }
  if (auto it = entry.find("proxies"); it != entry.end() && it->is_object()) {
    for (const auto& [scheme, proxy] : it->items()) {
      // Scheme names are stored in lower case, so "HTTPS" and "https" are the same key. Entries
      // that are not strings are skipped.
      if (proxy.is_string()) source.proxies[to_lower(scheme)] = proxy.get<std::string>();
    }
  }
  if (auto it = entry.find("authentication"); it != entry.end() && it->is_object()) {
    // A missing user name or password becomes an empty string. The object's presence alone makes
    // the source count as carrying credentials.
    source.basic_auth = std::make_pair(text_of(*it, "username").value_or(""),
                                       text_of(*it, "password").value_or(""));
  }
  if (auto it = entry.find("extend_headers"); it != entry.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      // Values that are not strings are sent as their JSON text, so 5 becomes "5" and true becomes
      // "true".
      source.headers.emplace_back(name,
                                  value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  return source;
}

bool carries_credentials(const Source& source) {
  // Used to refuse plain http before any request is made. Header names are compared without regard
  // to case, as HTTP defines them.
  if (source.basic_auth) return true;
  return std::any_of(source.headers.begin(), source.headers.end(), [](const auto& header) {
    return iequals(header.first, "Authorization") || iequals(header.first, "Proxy-Authorization");
  });
}

// ------------------------------------------------------------------ one attempt

// What an attempt leaves for the next one of the same source.
struct SourceMemory {
  // The validators and the range support come from the latest answer with a status below 400. A
  // header missing there clears the older value, so data from two different answers is never
  // mixed.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool accept_ranges = false;
  // Status and message of the latest failed attempt. They become the source's result when the
  // attempts or the budget run out.
  long status = 0;
  std::optional<std::string> msg;
};

// Accepts plain digits only: " 1024 " gives 1024, while "12 bytes", "-5" and a number beyond 64
// bits give nullopt. The length then counts as unknown.
std::optional<std::uint64_t> content_length(const net::HttpHeaders& headers) {
  const std::string* value = headers.find("Content-Length");
  if (value == nullptr) return std::nullopt;
  std::string text = trim(*value);
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// Writes the body of one answer to the file, hashing each piece as it passes.
class FileReceiver : public net::StreamSink {
 public:
  FileReceiver(const fs::path& path, bool existed, std::uint64_t size, RunningDigests& digests,
               SourceMemory& memory, net::GenericStatusUpdate& status, Clock& clock)
      : path_(path),
        existed_(existed),
        size_(size),
        digests_(digests),
        memory_(memory),
        status_(status),
        clock_(clock) {}

  bool on_head(const net::StreamHead& head) override {
    status_code = head.status;
    // An error page must not reach the file. Leaving before anything is changed also keeps the
    // partial file and the remembered headers for the next attempt.
    if (head.status >= 400) return false;
    memory_.etag =
        head.headers.find("ETag") ? std::optional(*head.headers.find("ETag")) : std::nullopt;
    memory_.last_modified = head.headers.find("Last-Modified")
                                ? std::optional(*head.headers.find("Last-Modified"))
                                : std::nullopt;
    memory_.accept_ranges = accepts_byte_ranges(head.headers.find("Accept-Ranges"));
    reported_name =
        reported_file_name(head.headers.find("Content-Disposition"), head.effective_url);
    std::optional<std::uint64_t> length = content_length(head.headers);

    if (head.status == 200) {
      // A full answer exactly as long as the file on disk means that nothing is left to fetch.
      // Returning false ends the transfer as aborted by the sink, which attempt() takes as success
      // before the checksum is compared.
      if (existed_ && size_ > 0 && length && *length == size_) {
        complete_already = true;
        return false;
      }
      // A 200 carries the whole body even if a range was asked for, so file and digests both start
      // from zero.
      digests_.reset();
      file_.emplace(path_, platform::OutputFile::kTruncate);
      done_ = 0;
      total_ = length;
    } else if (head.status == 206) {
      if (existed_ && size_ > 0) {
        const std::string* range = head.headers.find("Content-Range");
        std::optional<std::uint64_t> start = range ? content_range_start(*range) : std::nullopt;
        // Appending is right only if the answer starts where the file ends. With 1000 bytes on
        // disk, a range starting at 1000 is accepted, while one starting at 900 or a missing
        // Content-Range would corrupt the file.
        if (!start || *start != size_) {
          failure = "Content Range " + (range ? *range : std::string("None")) +
                    " does not match file size " + std::to_string(size_);
          return false;
        }
      }
      std::uint64_t present = existed_ ? size_ : 0;
      // After a broken attempt the digests normally match the bytes on disk and just continue. The
      // file is read again only if the counts differ, for instance after a failed write.
      if (digests_.bytes() != present && !digests_.rebuild_from(path_, present)) {
        failure = "unable to read " + path_.string();
        return false;
      }
      file_.emplace(path_, platform::OutputFile::kAppend);
      done_ = present;
      // Content-Length of a partial answer counts only the remaining bytes: with 1000 present and
      // a length of 500, the total is 1500.
      total_ = length ? std::optional(*length + present) : std::nullopt;
    } else {
      failure = "unexpected HTTP status " + std::to_string(head.status);
      return false;
    }
    if (!file_->is_open()) {
      failure = "unable to open " + path_.string() + " for writing: " + file_->error();
      return false;
    }
    // Comes after the digests are settled and the file is known to be open, because the writer's
    // thread may use both as soon as bytes are queued.
    writer_.emplace(*file_, digests_);
    status_.update_stage("download");
    chunk_start_ = clock_.steady_now();
    return true;
  }

  bool on_body(std::string_view bytes) override {
    // Checked for each piece received, so a kill takes effect in the middle of a transfer.
    if (status_.got_kill_from_server()) {
      killed = true;
      return false;
    }
    if (!writer_->append(bytes)) {
      failure = "unable to write " + path_.string() + ": " + file_->error();
      return false;
    }
    // Counts bytes accepted from the network. Up to a few buffers of them may not be on disk yet.
    done_ += bytes.size();
    chunk_bytes_ += bytes.size();
    if (chunk_bytes_ >= kDownloadChunkBytes) report_chunk();
    return true;
  }

  // Closes the file; false (with `failure` set) when a byte could not be written.
  bool close() {
    // No file was opened when on_head refused the answer, so there is nothing to flush and nothing
    // failed.
    if (!file_) return true;
    if (chunk_bytes_ > 0) report_chunk();
    // The queue has to drain before the file closes. Write errors that surface only now are caught
    // here.
    bool queued = !writer_ || writer_->finish();
    // The writer refers to the object inside file_, so it goes before file_ is reset.
    writer_.reset();
    // close() stands first in the condition so that the file is closed even when a queued write
    // failed.
    bool written = file_->close() && queued;
    if (!written && !failure) failure = "unable to write " + path_.string() + ": " + file_->error();
    file_.reset();
    return written;
  }

  long status_code = 0;
  bool complete_already = false;
  bool killed = false;
  std::optional<std::string> failure;
  std::optional<std::string> reported_name;

 private:
  void report_chunk() {
    // Speed covers only the bytes since the previous report, not the whole transfer.
    MonoTime now = clock_.steady_now();
    double seconds = std::chrono::duration<double>(now - chunk_start_).count();
    double speed = megabits_per_second(chunk_bytes_, seconds);
    // With an unknown total the bytes received so far are sent as the total as well.
    status_.update_progress(done_, total_ ? json(*total_) : json(done_));
    status_.update_stage("download");
    status_.update_speed(rounded(speed));
    spdlog::debug("{} of {} bytes, {:.1f} MBit/s", done_, total_ ? std::to_string(*total_) : "?",
                  speed);
    chunk_start_ = now;
    chunk_bytes_ = 0;
  }

  const fs::path& path_;
  bool existed_;
  std::uint64_t size_;
  RunningDigests& digests_;
  SourceMemory& memory_;
  net::GenericStatusUpdate& status_;
  Clock& clock_;
  std::optional<platform::OutputFile> file_;
  std::optional<BackgroundWriter> writer_;  // declared after file_: finishes before it closes
  std::uint64_t done_ = 0;
  std::optional<std::uint64_t> total_;
  std::uint64_t chunk_bytes_ = 0;
  MonoTime chunk_start_{};
};

// Serves a "file://" URL as an answer: the path is the URL without its first seven characters,
// taken literally. No ranges.
net::StreamResult serve_local_file(const std::string& url, net::StreamSink& sink,
                                   const std::function<bool()>& cancel) {
  net::StreamResult result;
  fs::path path(url.substr(7));
  std::error_code ec;
  result.head_seen = true;
  result.head.effective_url = url;
  if (!fs::is_regular_file(path, ec)) {
    // A missing file is presented as an HTTP 404, so it takes the same path as one missing on a
    // server: "File not found" without another attempt.
    result.head.status = 404;
    if (!sink.on_head(result.head)) result.error_kind = net::StreamErrorKind::kAbortedBySink;
    return result;
  }
  std::uint64_t size = fs::file_size(path, ec);
  platform::InputFile in(path);
  if (ec || !in.is_open()) {
    result.error_kind = net::StreamErrorKind::kOther;
    result.error = "unable to read " + path.string();
    return result;
  }
  result.head.status = 200;
  // These headers let FileReceiver treat the file like a download: the first supplies the reported
  // name, the second the length for progress and for spotting a file that is already complete.
  result.head.headers.add("Content-Disposition",
                          "attachment; filename=" + path.filename().string());
  result.head.headers.add("Content-Length", std::to_string(size));
  if (!sink.on_head(result.head)) {
    result.error_kind = net::StreamErrorKind::kAbortedBySink;
    return result;
  }
  std::string block(kReadBlockBytes, '\0');
  std::uint64_t sent = 0;
  while (sent < size) {
    if (cancel && cancel()) {
      result.error_kind = net::StreamErrorKind::kCancelled;
      return result;
    }
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() <= 0) break;
    sent += static_cast<std::uint64_t>(in.gcount());
    if (!sink.on_body(std::string_view(block.data(), static_cast<size_t>(in.gcount())))) {
      result.error_kind = net::StreamErrorKind::kAbortedBySink;
      return result;
    }
  }
  // The size was read before the copy, so the sums can differ if the file changes size meanwhile.
  // That counts as an incomplete read and is retried.
  if (sent != size) {
    result.error_kind = net::StreamErrorKind::kIncomplete;
    result.error = "read " + std::to_string(sent) + " of " + std::to_string(size) + " bytes";
  }
  return result;
}

// ------------------------------------------------------------------ one source

struct SourceOutcome {
  bool ok = false;
  long status = 0;
  std::optional<std::string> msg;
  // The file arrived but its digest is not the expected one. Kept apart from other failures
  // because run_downloads deletes the file in this case.
  bool checksum_failed = false;
  bool killed = false;
  std::optional<std::string> reported_name;
  double seconds = 0;
  // The expected checksum's digest of the file, taken while it was written.
  std::optional<std::map<std::string, std::string>> digests;
};

struct FileJob {
  fs::path path;
  std::optional<std::string> expected;  // expected checksum
  std::string algorithm;
};

class SourceDownload {
 public:
  SourceDownload(const Source& source, const FileJob& file, const fs::path& agent_root,
                 const net::HttpsConfigStore& https, net::GenericStatusUpdate& status, Clock& clock)
      : source_(source),
        file_(file),
        agent_root_(agent_root),
        https_(https),
        status_(status),
        clock_(clock),
        digests_(digest_names(file.algorithm)) {}

  SourceOutcome run() {
    SourceOutcome out;
    const std::string url = source_.url.value_or("");
    // Problems in the record itself are answered with status 400 before any request, and no
    // attempt is spent on them.
    if (!source_.url || url.empty()) return refused("URL is not set in source");
    bool https = url.starts_with("https://"), http = url.starts_with("http://");
    if (!https && !http && !url.starts_with("file://")) {
      return refused("URL must start with http://, https:// or file://");
    }
    if (http && carries_credentials(source_)) {
      return refused("Credentials are never sent over plain http: use https:// for " +
                     net::mask_proxy_credentials(url));
    }

    MonoTime start = clock_.steady_now();
    const auto budget = std::chrono::seconds(source_.budget_seconds);
    // A tenth of the budget, but at least a second: 600 seconds give pauses of 60, and 5 seconds
    // give 1 because the division yields 0.
    const auto between =
        std::chrono::seconds(std::max<std::int64_t>(1, source_.budget_seconds / 10));
    int attempts = 0;
    // The budget is tested only before an attempt starts, so one begun in time may run past it.
    while (attempts < kDownloadMaxAttempts && clock_.steady_now() - start <= budget) {
      ++attempts;
      spdlog::info("Download {} to {} (attempt {})", net::mask_proxy_credentials(url),
                   file_.path.string(), attempts);
      Step step = attempt(url);
      if (step == Step::kKilled) {
        out.killed = true;
        out.msg = "Got kill from server";
        break;
      }
      if (step == Step::kDone) {
        out = done_;
        break;
      }
      spdlog::warn("Download attempt {} of {} failed: {} {}", attempts,
                   net::mask_proxy_credentials(url), memory_.status, memory_.msg.value_or(""));
      // An HTTP error status costs a second on top of the usual pause, so such a server is asked a
      // little less often.
      if (step == Step::kRetryAfterStatus && !wait(std::chrono::seconds(1))) {
        out.killed = true;
        break;
      }
      // No pause follows the last attempt, as nothing comes after it.
      if (attempts < kDownloadMaxAttempts && !wait(between)) {
        out.killed = true;
        break;
      }
    }
    if (out.killed) {
      out.msg = "Got kill from server";
    } else if (!out.ok && !out.checksum_failed && out.status == 0 && !out.msg) {
      // Reached when the loop ended without a final answer: the latest failure then speaks for the
      // source.
      out.status = memory_.status;
      out.msg = memory_.msg;
    }
    // Includes the pauses and the failed attempts, so speeds derived from it are lower than the
    // line's.
    out.seconds = std::chrono::duration<double>(clock_.steady_now() - start).count();
    return out;
  }

 private:
  // kDone means that done_ holds the final outcome, good or bad. The retry values leave their
  // reason in memory_, and kKilled ends the source at once.
  enum class Step { kDone, kRetryAfterStatus, kRetry, kKilled };

  // Only the digest that decides about the file is taken while the bytes arrive: every further
  // digest on the receiving thread costs the transfer more than one pass over the finished
  // file costs afterwards (measured by bench/download_throughput.py).
  static std::vector<std::string> digest_names(const std::string& algorithm) {
    std::vector<std::string> names;
    // Stays empty for an unsupported algorithm, so Digest::create is never called with a name it
    // does not know.
    if (Digest::supports(algorithm)) names.push_back(to_lower(algorithm));
    return names;
  }

  SourceOutcome refused(std::string msg) {
    SourceOutcome out;
    out.status = 400;
    out.msg = std::move(msg);
    spdlog::error("{}", *out.msg);
    return out;
  }

  // Waits on the clock, a slice at a time; false when the server asked for a kill meanwhile.
  bool wait(std::chrono::milliseconds duration) {
    MonoTime until = clock_.steady_now() + duration;
    while (!status_.got_kill_from_server()) {
      // The cast drops fractions, so less than a millisecond left counts as finished. A duration
      // of 60 seconds is slept in about 240 slices of 250 ms.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_.steady_now());
      if (left.count() <= 0) return true;
      clock_.sleep_for(std::min<std::chrono::milliseconds>(left, kKillPollInterval));
    }
    return false;
  }

  std::string failure_text(const char* kind, const std::string& url, const std::string& detail) {
    return "Source: " + url + "." + "\n" + "Error: " + kind + "." + "\n" + "Details: " + detail;
  }

  Step attempt(const std::string& url) {
    std::error_code ec;
    bool exists = fs::exists(file_.path, ec);
    std::uint64_t size = exists ? fs::file_size(file_.path, ec) : 0;
    if (ec) size = 0;
    status_.update_stage("request");
    status_.update_part(url);
    status_.clear_progress();

    // run_downloads removes the target before each source, so bytes found here normally stem from
    // an earlier attempt at this same source, and the remembered headers belong to them.
    ResumeState resume{exists, size, memory_.accept_ranges, memory_.etag, memory_.last_modified};
    FileReceiver receiver(file_.path, exists, size, digests_, memory_, status_, clock_);
    // Reads the same flag as on_body does. A stop through this callback shows up as kCancelled and
    // one in on_body as receiver.killed, so both are tested below.
    std::function<bool()> cancel = [this] { return status_.got_kill_from_server(); };
    net::StreamResult result;
    if (url.starts_with("file://")) {
      result = serve_local_file(url, receiver, cancel);
    } else {
      net::StreamRequest request;
      request.url = url;
      request.headers = source_.headers;
      for (auto& header : resume_headers(resume)) request.headers.push_back(std::move(header));
      request.basic_auth = source_.basic_auth;
      request.session =
          net::get_configured_session(agent_root_, &https_, source_.ignore_certificate);
      request.proxies = source_.proxies;
      request.timeout = std::chrono::seconds(source_.request_timeout_seconds);
      request.max_bytes_per_second = source_.max_bytes_per_second;
      request.cancel = cancel;
      result = net::stream_get(request, receiver);
    }
    // Closed whatever the result was: after a failure the next attempt needs the true file size,
    // and after success the digests must be complete. A failed write also sets receiver.failure
    // here.
    bool closed = receiver.close();

    if (receiver.killed || result.error_kind == net::StreamErrorKind::kCancelled) {
      return Step::kKilled;
    }
    if (result.head_seen) memory_.status = result.head.status;
    // Must come before the switch: on_head refuses error statuses, which appears there as
    // kAbortedBySink and would pass for a complete file.
    if (result.head_seen && result.head.status >= 400) return http_failure(result.head.status);
    // A receiver that stopped on its own trouble is caught here for the same reason. What is left
    // of kAbortedBySink is the file that was complete already.
    if (receiver.failure) {
      memory_.msg = "other exception " + *receiver.failure;
      return Step::kRetry;
    }
    switch (result.error_kind) {
      case net::StreamErrorKind::kNone:
      case net::StreamErrorKind::kAbortedBySink:  // a complete file
        break;
      case net::StreamErrorKind::kTls:
        memory_.msg = failure_text("SSLError", url, result.error);
        return Step::kRetry;
      case net::StreamErrorKind::kIncomplete:
        memory_.msg = failure_text("IncompleteRead", url, result.error);
        return Step::kRetry;
      case net::StreamErrorKind::kConnection:
      case net::StreamErrorKind::kTimeout:
        memory_.msg = failure_text("Error related to Connections", url, result.error);
        return Step::kRetry;
      default:
        memory_.msg = "other exception " + result.error;
        return Step::kRetry;
    }
    if (!closed) {
      memory_.msg = "other exception " + receiver.failure.value_or("write failed");
      return Step::kRetry;
    }
    finish_success(receiver);
    return Step::kDone;
  }

  Step http_failure(long code) {
    switch (code) {
      case 416:
        done_ = {.ok = false, .status = 200, .msg = memory_.msg};
        return Step::kDone;
      // A missing file is final for this source: waiting would not help, so the next source gets
      // its turn. A 403 is handled alike.
      case 404:
        done_ = {.ok = false, .status = 404, .msg = "File not found"};
        return Step::kDone;
      case 403:
        done_ = {.ok = false, .status = 403, .msg = "Forbidden"};
        return Step::kDone;
      default:
        memory_.msg = "HTTP status " + std::to_string(code);
        // Other error statuses, such as 503, may pass, so the source is tried again within its
        // budget.
        return Step::kRetryAfterStatus;
    }
  }

  void finish_success(const FileReceiver& receiver) {
    std::error_code ec;
    std::uint64_t size = fs::file_size(file_.path, ec);
    if (ec) size = 0;
    SourceOutcome out;
    out.status = 200;
    out.reported_name = receiver.reported_name;
    // Digests of only part of the file describe nothing: the checksum then fails.
    if (digests_.bytes() == size || digests_.rebuild_from(file_.path, size)) {
      // Matching counts spare a second pass over the file. They differ, for example, when the file
      // was complete already but the digests had not followed it.
      out.digests = digests_.finish();
    } else {
      out.digests.emplace();
    }
    if (!file_.expected) {
      out.ok = true;
      out.msg = "File " + file_.path.string() + " downloaded successfully";
    } else {
      // The digests are stored under lower-case names, so "SHA256" in the record has to be lowered
      // to find its entry.
      auto it = out.digests->find(to_lower(file_.algorithm));
      std::optional<std::string> computed;
      if (it != out.digests->end()) computed = it->second;
      if (compare_checksums(computed, file_.expected)) {
        out.ok = true;
        out.msg =
            "File " + file_.path.string() + " downloaded successfully and checksum is the same";
      } else {
        // A mismatch is a final outcome, not a retry: the same source is not asked again, and
        // run_downloads goes on to the next one.
        out.checksum_failed = true;
        out.msg =
            "File " + file_.path.string() + " downloaded successfully but checksum is different " +
            computed.value_or("None") + " != " + shortened(*file_.expected, kShownChecksumBytes);
        spdlog::error("{}", *out.msg);
      }
    }
    done_ = std::move(out);
  }

  // The references are borrowed from run_downloads, whose objects must outlive this one.
  const Source& source_;
  const FileJob& file_;
  const fs::path& agent_root_;
  const net::HttpsConfigStore& https_;
  net::GenericStatusUpdate& status_;
  Clock& clock_;
  // Kept across attempts like memory_, so a resumed transfer continues the digest without reading
  // the earlier bytes again.
  RunningDigests digests_;
  SourceMemory memory_;
  SourceOutcome done_;
};

// ------------------------------------------------------------------ checksum files

class TextReceiver : public net::StreamSink {
 public:
  bool on_head(const net::StreamHead& head) override { return head.status == 200; }
  bool on_body(std::string_view bytes) override {
    // Tested before appending, so the text never exceeds the limit, not even for one piece.
    if (text.size() + bytes.size() > kMaxChecksumFileBytes) return false;
    text.append(bytes);
    return true;
  }
  std::string text;
};

// The expected checksum from a checksum file: standard certificate checks against the shipped
// trust store, no configured proxy.
std::optional<std::string> fetch_checksum(const std::string& url, const fs::path& agent_root) {
  net::StreamRequest request;
  request.url = url;
  request.timeout = kChecksumUrlTimeout;
  request.session.verify = true;
  request.session.ca_file = agent_root / config::deployment().ca_bundle;
  TextReceiver receiver;
  net::StreamResult result = net::stream_get(request, receiver);
  // A status of 200 is not enough: the transfer must also have ended well, or a text cut short
  // could be read as a checksum.
  if (!result.head_seen || result.head.status != 200 || !result.ok()) {
    spdlog::warn("Unable to read the checksum from {}: status {} {}",
                 shortened(net::mask_proxy_credentials(url), kShownPathBytes),
                 result.head_seen ? result.head.status : 0, result.error);
    return std::nullopt;
  }
  return checksum_from_file_text(receiver.text);
}

// ------------------------------------------------------------------ results

json source_result(const std::string& url, const SourceOutcome& out, const fs::path& path) {
  json r = json::object();
  r["download_ok"] = out.ok;
  r["http_status_code"] = out.status;
  r["url"] = url;
  r["download_time_sec"] = rounded(out.seconds);
  r["download_msg"] = out.msg ? json(*out.msg) : json();
  std::error_code ec;
  // Without a regular file the size, digest and speed fields are left out entirely rather than set
  // to null.
  if (fs::is_regular_file(path, ec)) {
    std::uint64_t size = fs::file_size(path, ec);
    r["filesize_on_disk"] = size;
    r["filename_on_disk"] = path.filename().string();
    // The digests taken while the file arrived describe it already; only the others need a
    // pass over the file.
    std::map<std::string, std::string> sums =
        out.digests.value_or(std::map<std::string, std::string>{});
    std::vector<std::string> missing;
    // If sha256 was taken during the download, only md5 and sha1 remain for the extra pass. A file
    // that was kept has no digests yet, so all three are computed.
    for (const auto& name : kOnDiskAlgorithms) {
      if (!sums.contains(name)) missing.push_back(name);
    }
    auto computed = calculate_multiple_checksums(path, missing);
    for (size_t i = 0; i < missing.size() && i < computed.size(); ++i) {
      // A digest that could not be computed stays out of the map and is reported as null.
      if (computed[i]) sums[missing[i]] = *computed[i];
    }
    auto on_disk = [&sums](const std::string& name) {
      auto it = sums.find(name);
      return it != sums.end() ? json(it->second) : json();
    };
    r["md5_on_disk"] = on_disk("md5");
    r["sha1_on_disk"] = on_disk("sha1");
    r["sha256_on_disk"] = on_disk("sha256");
    r["download_speed_MBit"] = rounded(megabits_per_second(size, out.seconds));
  }
  return r;
}

struct Summary {
  // Starts true and is lowered by each failed file. It stays true for an empty list, which is why
  // success also requires that `files` is above zero.
  bool all_ok = true;
  int files = 0;
  long last_status = 0;
  std::optional<std::string> last_msg;
  bool killed = false;
};

ActionResult run_downloads(const json& record, const fs::path& agent_root,
                           net::GenericStatusUpdate& status, Clock& clock) {
  std::string destination = text_of(record, "destinationDirectory").value_or("");
  // A relative destination is taken from the current directory: "pkg" under /opt gives /opt/pkg.
  // An empty one means the current directory itself.
  fs::path target = fs::current_path();
  if (!destination.empty())
    target = fs::path(destination).is_absolute() ? fs::path(destination) : target / destination;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    return {.ok = false,
            .msg = "Unable to create directory " + shortened(target.string(), kShownPathBytes) +
                   ": " + ec.message()};
  }
  net::HttpsConfigStore https(agent_root);
  json results = json::array();
  Summary summary;
  // A named object, because `downloads` is a reference and may refer to it through the whole loop.
  const json empty = json::array();
  auto downloads_it = record.find("downloads");
  const json& downloads =
      downloads_it != record.end() && downloads_it->is_array() ? *downloads_it : empty;

  for (const json& entry : downloads) {
    ++summary.files;
    // An entry that is no object is treated as one without fields, so it fails below for its
    // missing sources instead of throwing.
    const json& fields = entry.is_object() ? entry : json::object();
    std::string name = text_of(fields, "filename_after_download").value_or("");
    // A placeholder to download under. It is replaced by the name that the source reports once the
    // file has arrived.
    if (name.empty()) name = kUnknownFileName;
    json file_result = json::object();
    file_result["filename_after_download"] = name;
    file_result["download_ok"] = false;
    file_result["sources"] = json::array();

    // Checked before the name is joined to the target directory. A file that fails here is
    // recorded with status 400 and the remaining files still run.
    StatusOr<std::string> plain = plain_file_name(name);
    auto sources_it = fields.find("sources");
    if (!plain.ok() || sources_it == fields.end() || !sources_it->is_array()) {
      summary.all_ok = false;
      summary.last_status = 400;
      summary.last_msg = plain.ok() ? "sources is not set for " + name : plain.message();
      spdlog::error("{}", *summary.last_msg);
      results.push_back(file_result);
      continue;
    }

    FileJob file;
    file.path = target / name;
    file.algorithm = text_of(fields, "checksum_algorithm").value_or(kDefaultChecksumAlgorithm);
    if (auto url = text_of(fields, "checksum_from_url"); url && !url->empty()) {
      file.expected = fetch_checksum(*url, agent_root);
    } else {
      file.expected = text_of(fields, "checksum");
      if (file.expected && file.expected->empty()) file.expected.reset();
    }
    std::string overwrite = text_of(fields, "overwrite").value_or("");

    std::optional<std::string> kept;  // why no download is needed
    if (fs::exists(file.path, ec)) {
      // "never" accepts the existing file without looking at its checksum, whereas
      // "ifchecksumdiffers" reads and compares it. The words are matched exactly, and any other
      // value leads to a fresh download.
      if (overwrite == "never") {
        kept = "File " + file.path.string() + " already exists and overwrite is set to never";
      } else if (overwrite == "ifchecksumdiffers" &&
                 compare_checksums(calculate_checksum(file.path, file.algorithm), file.expected)) {
        kept = "File " + file.path.string() + " already exists and checksum is the same";
      }
    }

    SourceOutcome last;
    bool tried = false;
    for (const json& source_entry : *sources_it) {
      Source source = parse_source(source_entry);
      std::string url = source.url.value_or("");
      SourceOutcome out;
      if (kept) {
        out.ok = true;
        out.msg = kept;
        spdlog::info("{}", *kept);
      } else {
        // Each source starts from nothing, so the partial file of one source is never continued
        // with bytes from another. An existing file is gone from here on, even if every source
        // then fails.
        fs::remove(file.path, ec);
        SourceDownload download(source, file, agent_root, https, status, clock);
        out = download.run();
        if (out.killed) {
          summary.killed = true;
          // Leaves the source loop, and the test after it leaves the file loop. The interrupted
          // file is not added to the results, while files finished earlier are.
          break;
        }
        if (out.ok && name == kUnknownFileName && out.reported_name) {
          // This name comes from the server's answer or URL, so it has to pass the same check as a
          // name from the record.
          StatusOr<std::string> reported = plain_file_name(*out.reported_name);
          if (!reported.ok()) {
            out.ok = false;
            out.msg = "The name reported by the source is not used: " + reported.message();
            spdlog::error("{}", *out.msg);
          } else {
            fs::path renamed = target / *reported;
            std::error_code rename_error;
            // Without this test the remove below would delete the file just downloaded whenever
            // both names are equal.
            if (renamed != file.path) {
              fs::remove(renamed, rename_error);
              // Overwrites the error code of the remove above, so only the outcome of the rename
              // counts.
              fs::rename(file.path, renamed, rename_error);
            }
            if (rename_error) {
              out.ok = false;
              out.msg = "other exception unable to rename " + file.path.string() + " to " +
                        renamed.string() + ": " + rename_error.message();
            } else {
              // Later steps, such as the sizes and digests in the source's result, must refer to
              // the file under its new name.
              file.path = renamed;
              name = *reported;
              file_result["filename_after_download"] = name;
            }
          }
        }
      }
      // Built before a rejected file is deleted, so the result can still show the size and digests
      // of what arrived.
      file_result["sources"].push_back(source_result(url, out, file.path));
      last = out;
      tried = true;
      // Further sources are fallbacks only. A kept file also ends the loop, after being reported
      // once under the first source's URL.
      if (out.ok || kept) break;
    }
    if (summary.killed) break;

    bool in_place = tried && last.ok;
    // Only the last source's rejected file needs deleting here, as the remove before each download
    // took care of earlier ones.
    if (!in_place && tried && last.checksum_failed) fs::remove(file.path, ec);
    file_result["download_ok"] = in_place;
    summary.all_ok = summary.all_ok && in_place;
    if (tried) {
      summary.last_status = last.status;
      summary.last_msg = last.msg;
    } else {
      summary.last_status = 400;
      summary.last_msg = "no source given for " + name;
    }
    results.push_back(file_result);
  }

  json data = {{"download_results", results}};
  if (summary.killed) return {.ok = false, .msg = "Got kill from server", .data = data};
  if (summary.files > 0 && summary.all_ok) {
    return {.ok = true, .msg = "download finished successfully", .data = data};
  }
  return {.ok = false,
          .msg = "download failed with http statuscode " + std::to_string(summary.last_status) +
                 " " + summary.last_msg.value_or("None"),
          .data = data};
}

}  // namespace

ActionResult process_download(net::TavoApiService& api, const ActionRecord& record,
                              const fs::path& agent_root, Clock& clock) {
  auto& status = net::GenericStatusUpdate::instance();
  // The sender is one shared instance, so it must be tied to this action before its periodic
  // sending starts.
  status.set_api_service(&api, record, /*no_kill=*/false);
  status.start_periodic_send();
  // Stops the periodic sending on every way out, including an exception from run_downloads.
  struct StopSender {
    net::GenericStatusUpdate& status;
    ~StopSender() { status.stop_periodic_send(); }
  } stop{status};
  return run_downloads(record.json, agent_root, status, clock);
}

}  // namespace tavo::actions
