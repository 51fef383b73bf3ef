// The pure decisions of the download action, kept apart from the transfer so that each can be
// checked on its own: which name a source reports, whether that name may be used, what a
// retry asks for, and how an answer's byte range fits the file already on disk.
//
//   auto name = reported_file_name(head.headers.find("Content-Disposition"), head.effective_url);
//   StatusOr<std::string> safe = plain_file_name(*name);   // refuses "../x", "a/b", "" ...
//   auto headers = resume_headers(ResumeState{...});        // Range and If-Range
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavo::actions {

// The name a source reports for its file: the value of `filename` in Content-Disposition
// (quoted or not, without the parameters after it), else the last part of the final URL after
// its last slash, percent-decoded. Absent when neither gives one.
std::optional<std::string> reported_file_name(const std::string* content_disposition,
                                              std::string_view final_url);

// The longest file name that file systems take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The name itself when it is a plain base name that stays inside the target directory;
// otherwise an error that says why ("", ".", "..", a separator '/' or '\', a NUL, more than
// 255 bytes), showing the name shortened.
StatusOr<std::string> plain_file_name(std::string_view name);

// What an attempt knows about the file on disk and the previous answer of the same source.
struct ResumeState {
  bool file_exists = false;
  std::uint64_t file_size = 0;
  bool accept_ranges = false;  // the previous answer's Accept-Ranges was "bytes"
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// The Range and If-Range headers of the next attempt (none, one or both).
std::vector<std::pair<std::string, std::string>> resume_headers(const ResumeState& state);

// Whether an Accept-Ranges value announces byte ranges.
bool accepts_byte_ranges(const std::string* accept_ranges);

// START of a Content-Range value "bytes START-END/TOTAL" (TOTAL may be '*'); absent when the
// value has another form.
std::optional<std::uint64_t> content_range_start(std::string_view content_range);

// Megabits (2^20 bits) per second for `bytes` in `seconds`; 0 when no time passed.
double megabits_per_second(std::uint64_t bytes, double seconds);

}  // namespace tavo::actions
