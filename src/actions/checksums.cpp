#include "actions/checksums.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <system_error>
#include <thread>

#include "common/digest.h"
#include "platform/file_stream.h"

namespace tavo::actions {

namespace fs = std::filesystem;

namespace {

// From this size on, each digest of a file is taken on a thread of its own that reads the file
// itself (from the page cache after the first read): the digests then take the time of the
// slowest instead of their sum. Below it, one pass in small blocks is quicker than threads.
constexpr std::uintmax_t kParallelFromBytes = 8u << 20;
constexpr size_t kParallelBlockSize = 1 << 20;

// The digests of the first `size` bytes of the file, one per name; all absent on a read error.
std::vector<std::optional<std::string>> digests_of(const fs::path& path,
                                                   const std::vector<std::string>& names,
                                                   std::uintmax_t size, size_t block_size) {
  std::vector<std::optional<std::string>> out(names.size());
  platform::InputFile in(path);
  if (!in.is_open()) return out;
  auto digests = stream_digests(in, names, size, block_size);
  if (!digests) return out;
  for (size_t i = 0; i < names.size(); ++i) out[i] = (*digests)[i];
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> calculate_multiple_checksums(
    const fs::path& path, const std::vector<std::string>& algorithms) {
  std::vector<std::string> known;
  for (const auto& name : algorithms) {
    if (Digest::supports(name)) {
      known.push_back(name);
    } else {
      spdlog::error("Checksum algorithm {} not supported", name);
    }
  }
  std::vector<std::optional<std::string>> out(known.size());
  std::error_code ec;
  if (known.empty() || !fs::is_regular_file(path, ec)) return out;
  // Every digest describes the same bytes, even of a file that grows while it is read.
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return out;
  if (known.size() == 1 || size < kParallelFromBytes) {
    return digests_of(path, known, size, kChecksumBlockSize);
  }
  std::vector<std::jthread> threads;  // joined when they go, whatever happens here
  for (size_t i = 1; i < known.size(); ++i) {
    try {
      threads.emplace_back(
          [&, i] { out[i] = digests_of(path, {known[i]}, size, kParallelBlockSize).front(); });
    } catch (const std::system_error&) {  // no thread to be had: this one takes it
      out[i] = digests_of(path, {known[i]}, size, kParallelBlockSize).front();
    }
  }
  out[0] = digests_of(path, {known[0]}, size, kParallelBlockSize).front();
  threads.clear();
  return out;
}

std::optional<std::string> calculate_checksum(const fs::path& path,
                                              const std::optional<std::string>& algorithm) {
  auto sums = calculate_multiple_checksums(path, {algorithm.value_or(kDefaultChecksumAlgorithm)});
  if (sums.empty()) return std::nullopt;
  return sums.front();
}

std::string normalize_checksum(std::string_view checksum) {
  std::string out;
  for (char c : checksum) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

bool compare_checksums(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  return normalize_checksum(*a) == normalize_checksum(*b);
}

std::optional<std::string> checksum_from_file_text(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A blank is any white space, as a split without separator sees it.
  size_t start = 0;
  while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
  size_t end = start;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  if (end == start) return std::nullopt;
  return std::string(line.substr(start, end - start));
}

}  // namespace tavo::actions
