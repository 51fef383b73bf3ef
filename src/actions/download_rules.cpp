/*
 * Turns header values and URLs into decisions, with no I/O and no state kept between calls. A name
 * passes through two steps: reported_file_name picks and decodes it, then plain_file_name accepts
 * or refuses the decoded text, so the second has to see the result of the first before a path is
 * built from it. For a retry, accepts_byte_ranges supplies one field of ResumeState,
 * resume_headers turns that state into request headers, and content_range_start reads where the
 * answer's bytes begin.
 */
#include "actions/download_rules.h"

#include <cctype>
#include <charconv>

#include "common/encoding.h"

namespace tavo::actions {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits behind it is kept as it stands: "a%20b" gives "a b", while "50%"
// stays "50%".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The value of the `filename` parameter: a quoted string (with backslash escapes) or a token
// that ends at the next ';'.
std::string disposition_value(std::string_view rest) {
  size_t start = 0;
  while (start < rest.size() && rest[start] == ' ') ++start;
  rest.remove_prefix(start);
  std::string out;
  if (!rest.empty() && rest.front() == '"') {
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        out.push_back(rest[++i]);
      } else if (rest[i] == '"') {
        return out;
      } else {
        out.push_back(rest[i]);
      }
    }
    // The closing quote is missing; what was read so far counts as the value.
    return out;
  }
  return trim(rest.substr(0, rest.find(';')));
}

// Position just after "filename=" as a parameter name (not inside "xfilename=" and not
// "filename*="), case-insensitively.
size_t filename_parameter(std::string_view header) {
  std::string lower = to_lower(header);
  size_t pos = 0;
  // The search goes on behind a hit that fails the test. In "attachment; filename*=x; filename=y"
  // the first hit is followed by '*' and skipped, the second is taken. In "attachment;
  // filename=a.txt" the word starts at 12 and the result is 21.
  while ((pos = lower.find("filename", pos)) != std::string::npos) {
    bool starts_word =
        pos == 0 || lower[pos - 1] == ';' || lower[pos - 1] == ' ' || lower[pos - 1] == '\t';
    size_t after = pos + 8;
    while (after < lower.size() && lower[after] == ' ') ++after;
    if (starts_word && after < lower.size() && lower[after] == '=') return after + 1;
    pos += 8;
  }
  return std::string::npos;
}

}  // namespace

std::optional<std::string> reported_file_name(const std::string* content_disposition,
                                              std::string_view final_url) {
  if (content_disposition != nullptr) {
    size_t at = filename_parameter(*content_disposition);
    // A filename parameter settles the matter even when its value is empty: the URL is not
    // consulted, and plain_file_name refuses the empty name.
    if (at != std::string::npos) return disposition_value(content_disposition->substr(at));
  }
  size_t scheme = final_url.find("://");
  std::string_view path =
      scheme == std::string_view::npos ? final_url : final_url.substr(scheme + 3);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;  // no path: nothing names a file
  std::string_view last = final_url.substr(final_url.rfind('/') + 1);
  if (last.empty()) return std::nullopt;
  // Decoding follows the split at the last slash, so "%2F" can still put a '/' into the name;
  // plain_file_name refuses such a name.
  return percent_decode(last);
}

StatusOr<std::string> plain_file_name(std::string_view name) {
  auto refuse = [&](const char* why) {
    return Status::Error("file name \"" + shortened(name.substr(0, name.find('\0'))) +
                         "\" refused: " + why);
  };
  if (name.empty()) return refuse("it is empty");
  if (name.size() > kMaxFileNameBytes) return refuse("it is longer than 255 bytes");
  if (name == "." || name == "..") return refuse("it names a directory");
  if (name.find('\0') != std::string_view::npos) return refuse("it holds a NUL character");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return refuse("it holds a path separator");
  }
  return std::string(name);
}

std::vector<std::pair<std::string, std::string>> resume_headers(const ResumeState& state) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!state.file_exists) return headers;
  // Byte offsets count from 0, so 500 bytes on disk ask for "bytes=500-", the first byte not yet
  // held.
  if (state.accept_ranges && state.file_size > 0) {
    headers.emplace_back("Range", "bytes=" + std::to_string(state.file_size) + "-");
  }
  // The ETag goes before the date. If-Range makes a server send the whole file when the validator
  // no longer matches, so old and new bytes are not joined.
  if (state.etag) {
    headers.emplace_back("If-Range", *state.etag);
  } else if (state.last_modified) {
    headers.emplace_back("If-Range", *state.last_modified);
  }
  return headers;
}

bool accepts_byte_ranges(const std::string* accept_ranges) {
  return accept_ranges != nullptr && iequals(trim(*accept_ranges), "bytes");
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  std::string text = trim(value);
  std::string_view rest = text;
  if (rest.size() < 6 || !iequals(rest.substr(0, 6), "bytes ")) return std::nullopt;
  rest.remove_prefix(6);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::uint64_t start = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-') {
    return std::nullopt;
  }
  return start;
}

double megabits_per_second(std::uint64_t bytes, double seconds) {
  if (seconds <= 0) return 0;
  // 1048576 bytes in 2 seconds are 8 megabits in 2 seconds, so 4.
  return static_cast<double>(bytes) * 8.0 / (1024.0 * 1024.0) / seconds;
}

}  // namespace tavo::actions
