// File checksums as the server names and compares them: the download checks what it fetched,
// the file-information action reports digests, the upload describes what it sends.
//
//   auto sums = calculate_multiple_checksums(path, {"md5", "sha256"});  // {"9e10...", "b94d..."}
//   std::optional<std::string> sha1 = calculate_checksum(path);          // "sha1" by default
//   compare_checksums("AB:CD:ef", "abcdef")                               // true
//
// A small file is read once in blocks of 8192 bytes, however many digests are asked for; a large
// one is read once per digest, the digests side by side on threads of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::actions {

inline constexpr size_t kChecksumBlockSize = 8192;
inline constexpr const char* kDefaultChecksumAlgorithm = "sha1";

// Lower-case hex digests in the order of the recognised names; an unrecognised name is logged
// and skipped. When the file does not exist (or cannot be read), one absent value per
// recognised name.
std::vector<std::optional<std::string>> calculate_multiple_checksums(
    const std::filesystem::path& path, const std::vector<std::string>& algorithms);

// The digest, or absent when the file does not exist or the algorithm is not recognised.
std::optional<std::string> calculate_checksum(
    const std::filesystem::path& path, const std::optional<std::string>& algorithm = std::nullopt);

// Letters and digits only, lower case: "AB:CD-12" -> "abcd12".
std::string normalize_checksum(std::string_view checksum);

// False when either is absent, else whether their normalised forms are equal.
bool compare_checksums(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The checksum in the text of a checksum file: what stands before the first blank of the first
// line ("<digest>  <name>" or a single word). Absent when that is empty.
std::optional<std::string> checksum_from_file_text(std::string_view text);

}  // namespace tavo::actions
