// Text codecs shared by every component: Base64 (standard alphabet, padded), Base32
// (RFC 4648), lower-case hexadecimal and the digests that are shown as hex.
//
//   auto raw = base64_decode(header);        // std::nullopt on bad input
//   std::string digest = sha256_hex(body);   // lower-case hex
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

std::string base64_encode(std::string_view bytes);
// Accepts the standard alphabet with padding; ASCII whitespace is ignored. Anything else
// (wrong length, stray characters, data after padding) gives std::nullopt.
std::optional<std::string> base64_decode(std::string_view text);

std::string base32_encode(std::string_view bytes);
// Strict RFC 4648 Base32 with padding: upper-case A-Z and 2-7, length a multiple of 8.
std::optional<std::string> base32_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);  // either letter case

std::string sha256_raw(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// Structure check of UTF-8 (lead and continuation bytes); enough to tell text from random
// bytes.
bool is_valid_utf8(std::string_view text);
// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD, as a decoder with "replace" errors gives it.
std::string utf8_with_replacement(std::string_view bytes);
// Length of the longest prefix of at most `limit` bytes that does not end inside a sequence.
size_t utf8_prefix_length(std::string_view text, size_t limit);

// `text` as it may be shown in an error or a log line: whole when it has at most `limit` bytes,
// otherwise its start (never cutting a UTF-8 sequence) followed by "... (<size> bytes)". Values
// from outside can be megabytes long; a message must stay readable.
std::string shortened(std::string_view text, size_t limit = 64);

// How much of a path from outside a message or log line shows: the longest path a system takes
// stays whole.
inline constexpr size_t kShownPathBytes = 4096;

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::string trim(std::string_view text);
// The lines of a tool's output, split at "\n" with a "\r" before it dropped (a lone "\r" stays);
// a last line without "\n" counts, the empty text has none. The views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

}  // namespace tavo
