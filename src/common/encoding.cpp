/*
 * Converts bytes to and from Base64, Base32 and hex, hashes whole buffers, and does the byte-level
 * text work: case, trimming, lines, UTF-8 and replacement. The decoders give std::nullopt at the
 * first violation, never a partial result. UTF-8 validation and replacement both step through the
 * text with one helper that measures the sequence at its front, while shortened() finds its cut
 * with utf8_prefix_length(). The functions keep no state between calls; lines_of() returns views,
 * which stay valid only as long as the caller's text.
 */
#include "common/encoding.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tavo {

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL behind them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    bool alpha = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    if (!alpha) return std::nullopt;
    clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  auto first_pad = clean.find('=');
  if (first_pad != std::string::npos) {
    pad = clean.size() - first_pad;
    // From the first '=' on, only '=' may follow, and at most two of them, since a final group
    // carries at least one byte.
    if (pad > 2 || clean.find_first_not_of('=', first_pad) != std::string::npos) {
      return std::nullopt;
    }
  }
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" gives n = 3, and taking off pad =
  // 2 leaves the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

namespace {
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string base32_encode(std::string_view bytes) {
  std::string out;
  uint64_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // Only the low `bits` bits of the buffer are still pending. Older ones are masked away here
    // and may shift out at the top without harm, so input of any length works.
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // The last symbol is filled up with zero bits: "f" (0x66) gives 01100 = 'M' and leaves 110,
  // which becomes 11000 = 'Y', then padding makes it "MY======".
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  size_t end = text.find('=');
  if (end == std::string_view::npos) end = text.size();
  if (text.find_first_not_of('=', end) != std::string_view::npos) return std::nullopt;
  // Only these amounts of padding are possible for a whole number of bytes.
  size_t pad = text.size() - end;
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) return std::nullopt;
  std::string out;
  uint64_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    auto pos = kBase32Alphabet.find(text[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | pos;
    bits += 5;
    // A symbol's place in the alphabet is its 5-bit value. "MY======" collects 10 bits: the first
    // 8 make the byte "f" and the last 2 are dropped.
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, because a byte from 0x80 up in a signed char would give a negative table
  // index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 << 4 | 15 = 79, the letter "O".
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

namespace {
std::string digest(const EVP_MD* md, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}
}  // namespace

std::string sha256_raw(std::string_view bytes) { return digest(EVP_sha256(), bytes); }
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_raw(bytes)); }
std::string md5_hex(std::string_view bytes) { return hex_encode(digest(EVP_md5(), bytes)); }

std::string to_lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Each round drops a line together with its newline, so a final newline leaves nothing and adds
  // no empty line: "a\r\nb\n" gives "a" and "b", while "\n" alone gives one empty line.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal gets no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// Length of the well-formed sequence at the start of `text`, or 0.
size_t utf8_sequence_length(std::string_view text) {
  auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return 1;
  size_t extra = 0;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and lead bytes above 0xF4 would lie
  // beyond U+10FFFF, so both fall through to 0.
  if (c >= 0xc2 && c <= 0xdf) {
    extra = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    extra = 2;
  } else if (c >= 0xf0 && c <= 0xf4) {
    extra = 3;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed. The subtraction cannot wrap
  // because both callers pass non-empty text.
  if (extra > text.size() - 1) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xc0) != 0x80) return 0;
  }
  return extra + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    size_t n = utf8_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so a valid character right behind a broken sequence survives.
      // The cut-off pair E2 82 therefore becomes two U+FFFD.
      n = 1;
    } else {
      out.append(bytes.data(), n);
    }
    bytes.remove_prefix(n);
  }
  return out;
}

size_t utf8_prefix_length(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  // The text is longer than `limit` here, so text[cut] can be read. For the bytes 61 E2 82 AC and
  // limit 3, the cut moves from AC over 82 to E2 and the result is 1.
  size_t cut = limit;
  // Back up over continuation bytes to the lead byte of the cut sequence, at most three.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++i) {
    --cut;
  }
  // When backing up reaches the start, `limit` itself is returned, even inside a sequence, so
  // non-empty text with a non-zero limit never gives 0.
  return cut == 0 ? limit : cut;
}

std::string shortened(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The suffix comes on top of `limit`: 100 ASCII bytes at limit 64 give 64 of them and then "...
  // (100 bytes)".
  return std::string(text.substr(0, utf8_prefix_length(text, limit))) + "... (" +
         std::to_string(text.size()) + " bytes)";
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  auto at = text.find(from);
  if (at == std::string::npos) return text;
  // Built anew: replacing in place moves the whole rest of the text for every occurrence.
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  // The search goes on in the original text behind the last match, so inserted text is never
  // matched again and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out += to;
    done = at + from.size();
  }
  out.append(text, done);
  return out;
}

}  // namespace tavo
