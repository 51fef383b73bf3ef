/*
 * Splits a fully qualified host name at its first dot, and reduces a free-form display name to a
 * DNS label. The reduction runs in stages: UTF-8 bytes become code points, code points become
 * ASCII text or a separator through two lookup tables and a few range tests, and a last pass
 * collapses separators into single hyphens, trims the ends and cuts the length. Both tables are
 * constant and shared by all calls. Nothing here reports an error: broken bytes turn into
 * separators, and input with no usable character gives empty text.
 */
#include "inventory/host_name.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/process_info.h"

namespace tavo::inventory {

namespace {

// Letters whose canonical or compatibility decomposition is an ASCII letter plus combining
// marks (Latin-1 Supplement and Latin Extended-A/B), as the Unicode character database gives it.
const std::map<char32_t, const char*>& latin_decompositions() {
  // Built on the first call and reused after that; the language makes this initialisation
  // thread-safe. Letters without a decomposition are absent, such as U+00D8, U+00DF or U+0141: the
  // first two get their text from transliterations(), the third ends as a separator.
  static const std::map<char32_t, const char*> table = {
      {0xC0, "A"},   {0xC1, "A"},   {0xC2, "A"},   {0xC3, "A"},   {0xC4, "A"},   {0xC5, "A"},
      {0xC7, "C"},   {0xC8, "E"},   {0xC9, "E"},   {0xCA, "E"},   {0xCB, "E"},   {0xCC, "I"},
      {0xCD, "I"},   {0xCE, "I"},   {0xCF, "I"},   {0xD1, "N"},   {0xD2, "O"},   {0xD3, "O"},
      {0xD4, "O"},   {0xD5, "O"},   {0xD6, "O"},   {0xD9, "U"},   {0xDA, "U"},   {0xDB, "U"},
      {0xDC, "U"},   {0xDD, "Y"},   {0xE0, "a"},   {0xE1, "a"},   {0xE2, "a"},   {0xE3, "a"},
      {0xE4, "a"},   {0xE5, "a"},   {0xE7, "c"},   {0xE8, "e"},   {0xE9, "e"},   {0xEA, "e"},
      {0xEB, "e"},   {0xEC, "i"},   {0xED, "i"},   {0xEE, "i"},   {0xEF, "i"},   {0xF1, "n"},
      {0xF2, "o"},   {0xF3, "o"},   {0xF4, "o"},   {0xF5, "o"},   {0xF6, "o"},   {0xF9, "u"},
      {0xFA, "u"},   {0xFB, "u"},   {0xFC, "u"},   {0xFD, "y"},   {0xFF, "y"},   {0x100, "A"},
      {0x101, "a"},  {0x102, "A"},  {0x103, "a"},  {0x104, "A"},  {0x105, "a"},  {0x106, "C"},
      {0x107, "c"},  {0x108, "C"},  {0x109, "c"},  {0x10A, "C"},  {0x10B, "c"},  {0x10C, "C"},
      {0x10D, "c"},  {0x10E, "D"},  {0x10F, "d"},  {0x112, "E"},  {0x113, "e"},  {0x114, "E"},
      {0x115, "e"},  {0x116, "E"},  {0x117, "e"},  {0x118, "E"},  {0x119, "e"},  {0x11A, "E"},
      {0x11B, "e"},  {0x11C, "G"},  {0x11D, "g"},  {0x11E, "G"},  {0x11F, "g"},  {0x120, "G"},
      {0x121, "g"},  {0x122, "G"},  {0x123, "g"},  {0x124, "H"},  {0x125, "h"},  {0x128, "I"},
      {0x129, "i"},  {0x12A, "I"},  {0x12B, "i"},  {0x12C, "I"},  {0x12D, "i"},  {0x12E, "I"},
      {0x12F, "i"},  {0x130, "I"},  {0x132, "IJ"}, {0x133, "ij"}, {0x134, "J"},  {0x135, "j"},
      {0x136, "K"},  {0x137, "k"},  {0x139, "L"},  {0x13A, "l"},  {0x13B, "L"},  {0x13C, "l"},
      {0x13D, "L"},  {0x13E, "l"},  {0x143, "N"},  {0x144, "n"},  {0x145, "N"},  {0x146, "n"},
      {0x147, "N"},  {0x148, "n"},  {0x14C, "O"},  {0x14D, "o"},  {0x14E, "O"},  {0x14F, "o"},
      {0x150, "O"},  {0x151, "o"},  {0x154, "R"},  {0x155, "r"},  {0x156, "R"},  {0x157, "r"},
      {0x158, "R"},  {0x159, "r"},  {0x15A, "S"},  {0x15B, "s"},  {0x15C, "S"},  {0x15D, "s"},
      {0x15E, "S"},  {0x15F, "s"},  {0x160, "S"},  {0x161, "s"},  {0x162, "T"},  {0x163, "t"},
      {0x164, "T"},  {0x165, "t"},  {0x168, "U"},  {0x169, "u"},  {0x16A, "U"},  {0x16B, "u"},
      {0x16C, "U"},  {0x16D, "u"},  {0x16E, "U"},  {0x16F, "u"},  {0x170, "U"},  {0x171, "u"},
      {0x172, "U"},  {0x173, "u"},  {0x174, "W"},  {0x175, "w"},  {0x176, "Y"},  {0x177, "y"},
      {0x178, "Y"},  {0x179, "Z"},  {0x17A, "z"},  {0x17B, "Z"},  {0x17C, "z"},  {0x17D, "Z"},
      {0x17E, "z"},  {0x17F, "s"},  {0x1A0, "O"},  {0x1A1, "o"},  {0x1AF, "U"},  {0x1B0, "u"},
      {0x1C4, "DZ"}, {0x1C5, "Dz"}, {0x1C6, "dz"}, {0x1C7, "LJ"}, {0x1C8, "Lj"}, {0x1C9, "lj"},
      {0x1CA, "NJ"}, {0x1CB, "Nj"}, {0x1CC, "nj"}, {0x1CD, "A"},  {0x1CE, "a"},  {0x1CF, "I"},
      {0x1D0, "i"},  {0x1D1, "O"},  {0x1D2, "o"},  {0x1D3, "U"},  {0x1D4, "u"},  {0x1D5, "U"},
      {0x1D6, "u"},  {0x1D7, "U"},  {0x1D8, "u"},  {0x1D9, "U"},  {0x1DA, "u"},  {0x1DB, "U"},
      {0x1DC, "u"},  {0x1DE, "A"},  {0x1DF, "a"},  {0x1E0, "A"},  {0x1E1, "a"},  {0x1E6, "G"},
      {0x1E7, "g"},  {0x1E8, "K"},  {0x1E9, "k"},  {0x1EA, "O"},  {0x1EB, "o"},  {0x1EC, "O"},
      {0x1ED, "o"},  {0x1F0, "j"},  {0x1F1, "DZ"}, {0x1F2, "Dz"}, {0x1F3, "dz"}, {0x1F4, "G"},
      {0x1F5, "g"},  {0x1F8, "N"},  {0x1F9, "n"},  {0x1FA, "A"},  {0x1FB, "a"},  {0x200, "A"},
      {0x201, "a"},  {0x202, "A"},  {0x203, "a"},  {0x204, "E"},  {0x205, "e"},  {0x206, "E"},
      {0x207, "e"},  {0x208, "I"},  {0x209, "i"},  {0x20A, "I"},  {0x20B, "i"},  {0x20C, "O"},
      {0x20D, "o"},  {0x20E, "O"},  {0x20F, "o"},  {0x210, "R"},  {0x211, "r"},  {0x212, "R"},
      {0x213, "r"},  {0x214, "U"},  {0x215, "u"},  {0x216, "U"},  {0x217, "u"},  {0x218, "S"},
      {0x219, "s"},  {0x21A, "T"},  {0x21B, "t"},  {0x21E, "H"},  {0x21F, "h"},  {0x226, "A"},
      {0x227, "a"},  {0x228, "E"},  {0x229, "e"},  {0x22A, "O"},  {0x22B, "o"},  {0x22C, "O"},
      {0x22D, "o"},  {0x22E, "O"},  {0x22F, "o"},  {0x230, "O"},  {0x231, "o"},  {0x232, "Y"},
      {0x233, "y"},
  };
  return table;
}

// Spellings that win over the plain base letter: U+00FC is "ue" here but "u" in
// latin_decompositions(), so sanitize_hostname must ask this table first.
const std::map<char32_t, const char*>& transliterations() {
  static const std::map<char32_t, const char*> table = {
      {U'\u00e4', "ae"}, {U'\u00f6', "oe"}, {U'\u00fc', "ue"}, {U'\u00df', "ss"}, {U'\u00c4', "Ae"},
      {U'\u00d6', "Oe"}, {U'\u00dc', "Ue"}, {U'\u00e6', "ae"}, {U'\u00f8', "oe"}, {U'\u00e5', "aa"},
      {U'\u00c6', "Ae"}, {U'\u00d8', "Oe"}, {U'\u00c5', "Aa"}};
  return table;
}

// Code points of UTF-8 text; a byte that starts no valid sequence stands for itself as U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  // The loop header has no increment: the body moves on by a whole sequence, or by one byte after
  // a broken one.
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 is 11000011, so 2. A
    // continuation byte (10xxxxxx) in this place gives 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // A sequence cut off by the end of the text counts as broken; without this test the loop below
    // would read past the view.
    if (len == 0 || i + len > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte, 0xff >> 3 = 0x1f for two bytes. So 0xC3
    // 0xBC gives 0x03, then (0x03 << 6) | 0x3C = 0xFC.
    char32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    out.push_back(ok ? cp : 0xFFFD);
    // After a bad continuation byte just the lead byte is skipped, so what follows is read afresh:
    // 0xC3 followed by 'a' gives U+FFFD and then 'a'.
    i += ok ? len : 1;
  }
  return out;
}

// The Unicode blocks of combining marks. The caller drops these instead of separating at them, so
// "e" followed by U+0301 stays one "e" and does not split the word.
bool is_combining_mark(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

// Explicit ASCII ranges keep the answer independent of the locale, which the <cctype> tests would
// not.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Text that is empty or all hyphens must leave early, since substr would throw on a start of npos.
std::string trim_hyphens(std::string s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::pair<std::string, std::string> split_host_name(std::string_view fully_qualified) {
  // A name without a dot has an empty domain; "web1." gives one too, because the rest after the
  // dot is empty.
  auto dot = fully_qualified.find('.');
  if (dot == std::string_view::npos) return {std::string(fully_qualified), ""};
  return {std::string(fully_qualified.substr(0, dot)),
          std::string(fully_qualified.substr(dot + 1))};
}

std::pair<std::string, std::string> get_hostname_and_domain() {
  return split_host_name(platform::fully_qualified_host_name());
}

std::string sanitize_hostname(std::string_view display_name) {
  if (display_name.empty()) return {};
  // Apostrophes go first, so a possessive "s" joins its word; then letters become ASCII;
  // anything else left is a separator.
  std::string ascii;
  for (char32_t cp : decode_utf8(display_name)) {
    if (cp == U'\'' || cp == U'\u2019' || is_combining_mark(cp)) continue;
    if (auto t = transliterations().find(cp); t != transliterations().end()) {
      ascii += t->second;
    } else if (auto d = latin_decompositions().find(cp); d != latin_decompositions().end()) {
      ascii += d->second;
    } else if (cp >= 0xFF01 && cp <= 0xFF5E) {  // full-width forms of ASCII
      // Both ranges run in the same order, so a fixed shift is enough: U+FF21 - 0xFF01 + 0x21 =
      // 0x41, 'A'.
      ascii += static_cast<char>(cp - 0xFF01 + 0x21);
    } else if (cp < 0x80) {
      ascii += static_cast<char>(cp);
    } else {
      ascii += '\x01';  // no ASCII form: a separator
    }
  }
  std::string label;
  for (char c : ascii) {
    char out = is_label_char(c) ? c : '-';
    // A run of separators yields one hyphen: in "A - B" the first space becomes '-', the typed
    // hyphen and second space are skipped, and the label is "A-B".
    if (out == '-' && !label.empty() && label.back() == '-') continue;
    label += out;
  }
  // Trimming before the cut keeps a leading hyphen from using up one of the 63 places. The cut can
  // leave a hyphen at the new end, for instance when it is the 63rd character, so the result is
  // trimmed again. The text is pure ASCII by now, so resize cannot split a character.
  label = trim_hyphens(label);
  if (label.size() > MAX_HOSTNAME_LENGTH) label.resize(MAX_HOSTNAME_LENGTH);
  return trim_hyphens(label);
}

}  // namespace tavo::inventory
