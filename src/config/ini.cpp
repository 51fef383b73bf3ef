/*
 * Parses ini text into ordered lists of options, one per section plus a separate list of defaults,
 * and writes it back. Lookups try the section's own options first and then the defaults, while a
 * merged view shows both. Option names pass through the same case folding when stored and when
 * looked up, so later comparisons are exact. Writing to the document is checked first, so that a
 * value set here reads back unchanged. A bounded file reader supplies the text that callers parse.
 */
#include "config/ini.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <system_error>

#include "common/encoding.h"
#include "platform/file_stream.h"

namespace tavo::config {

namespace {

// The cast matters: isspace is undefined for a negative char, which bytes above 0x7f can be.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string rstrip(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

// Lines as Python's universal newlines see them: "\n", "\r\n" and "\r" all end a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, so text must outlive them. Blank lines are kept, which lets the
  // parser report i + 1 as the line number.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool is_comment(std::string_view stripped) {
  return !stripped.empty() && (stripped.front() == '#' || stripped.front() == ';');
}

// "[name]" at the start of the stripped line; the name runs to the last "]".
std::optional<std::string> section_header(std::string_view stripped) {
  if (stripped.empty() || stripped.front() != '[') return std::nullopt;
  size_t close = stripped.rfind(']');
  // A close below 2 means "[]", which has no name and is then treated as an ordinary line. "[a]b]"
  // gives the name a]b, and text after the last bracket is ignored.
  if (close == std::string_view::npos || close < 2) return std::nullopt;
  return std::string(stripped.substr(1, close - 1));
}

Status line_error(std::string_view what, size_t line_number, std::string_view line) {
  // At most 80 bytes of the line are quoted, in escaped form, so control characters cannot break
  // up the message.
  return Status::Error(fmt::format("{} (line {}: {:?})", what, line_number,
                                   std::string(line.substr(0, std::min<size_t>(line.size(), 80)))));
}

// The pointer is valid only until the list grows.
std::string* find_value(IniDocument::Options& options, std::string_view name) {
  for (auto& [key, value] : options) {
    if (key == name) return &value;
  }
  return nullptr;
}

// C0 controls, DEL, and the C1 controls in their UTF-8 form (U+0085 ends a line for some
// readers).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

Status check_writable(std::string_view section, std::string_view option, std::string_view value) {
  if (section.empty()) return Status::Error("empty section name");
  if (has_control_character(section)) {
    return Status::Error("section name holds a control character");
  }
  if (option.empty()) return Status::Error("empty option name");
  if (has_control_character(option)) return Status::Error("option name holds a control character");
  // Each of these would be read differently: an option named "a=b" with value 1 would come back as
  // option a with value "b = 1", and a leading "#" would turn the line into a comment.
  if (option.find_first_of("=:") != std::string_view::npos || is_space(option.front()) ||
      is_space(option.back()) || option.front() == '[' || is_comment(option)) {
    return Status::Error(
        fmt::format("option name {:?} would not read back as one option", std::string(option)));
  }
  if (has_control_character(value)) {
    return Status::Error(
        fmt::format("value of {:?} holds a control character", std::string(option)));
  }
  // The reader strips them, so the value would come back shorter.
  if (!value.empty() && (is_space(value.front()) || is_space(value.back()))) {
    return Status::Error(fmt::format("value of {:?} has blanks around it", std::string(option)));
  }
  return Status::Ok();
}

}  // namespace

std::string IniDocument::fold(std::string_view option) const {
  return option_case_ == kFoldToLower ? to_lower(option) : std::string(option);
}

StatusOr<IniDocument> IniDocument::parse(std::string_view text, OptionCase option_case) {
  IniDocument doc(option_case);
  // Null until the first header. It is set again after each new section is added, because growing
  // the list may move the earlier ones.
  Options* current = nullptr;
  std::string section_name;
  std::string option_name;
  size_t indent_level = 0;
  std::set<std::string> sections_seen;
  std::set<std::pair<std::string, std::string>> options_seen;

  auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string stripped = trim(line);
    // Comments are skipped before the indentation is looked at, so one inside a multi-line value
    // neither ends it nor becomes part of it.
    if (is_comment(stripped)) continue;
    if (stripped.empty()) {
      // A blank line inside a value is kept; configparser drops trailing ones at the end.
      if (current != nullptr && !option_name.empty()) *find_value(*current, option_name) += "\n";
      continue;
    }
    size_t indent = 0;
    while (indent < line.size() && is_space(line[indent])) ++indent;
    // A line indented deeper than the last header or option line continues the value: "key = a"
    // followed by "  b" gives "a\nb". This test comes before the header test, so an indented "[x]"
    // below an option is value text.
    if (current != nullptr && !option_name.empty() && indent > indent_level) {
      *find_value(*current, option_name) += "\n" + stripped;
      continue;
    }
    indent_level = indent;
    if (auto header = section_header(stripped)) {
      section_name = *header;
      // With no open option, an indented line right after a header starts an option instead of
      // continuing the previous section's value.
      option_name.clear();
      // The default section may appear several times, since it skips the duplicate check; an
      // option repeated in it is still an error.
      if (section_name == kDefaultSection) {
        current = &doc.defaults_;
        continue;
      }
      if (!sections_seen.insert(section_name).second) {
        return line_error(fmt::format("section {:?} given twice", section_name), i + 1, line);
      }
      doc.sections_.push_back({section_name, {}});
      current = &doc.sections_.back().options;
      continue;
    }
    if (current == nullptr) return line_error("no section header", i + 1, line);
    // The first of the two delimiters ends the name, so "a = b:c" gives a the value "b:c".
    size_t delimiter = stripped.find_first_of("=:");
    if (delimiter == std::string::npos) return line_error("not an option line", i + 1, line);
    std::string name = doc.fold(rstrip(std::string_view(stripped).substr(0, delimiter)));
    if (name.empty()) return line_error("empty option name", i + 1, line);
    if (!options_seen.insert({section_name, name}).second) {
      return line_error(fmt::format("option {:?} given twice in section {:?}", name, section_name),
                        i + 1, line);
    }
    current->emplace_back(name, trim(std::string_view(stripped).substr(delimiter + 1)));
    // Kept in its folded form, as stored, so the lookups for continuation lines find it.
    option_name = name;
  }
  // Blank lines between two options were added to the earlier value; this removes them once all
  // the lines have been read.
  auto finish = [](Options& options) {
    for (auto& entry : options) entry.second = rstrip(entry.second);
  };
  finish(doc.defaults_);
  for (auto& section : doc.sections_) finish(section.options);
  return doc;
}

std::string IniDocument::to_string() const {
  std::string out;
  auto write_section = [&out](std::string_view name, const Options& options) {
    out += fmt::format("[{}]\n", name);
    for (const auto& [key, value] : options) {
      std::string shown;
      for (char c : value) {
        shown += c;
        // The tab makes the next line a continuation when read back. A blank line inside a value
        // becomes a line with only a tab, which the parser again takes as blank.
        if (c == '\n') shown += '\t';
      }
      out += fmt::format("{} = {}\n", key, shown);
    }
    out += "\n";
  };
  if (!defaults_.empty()) write_section(kDefaultSection, defaults_);
  for (const auto& section : sections_) write_section(section.name, section.options);
  return out;
}

// The default section is not counted, so add_section has to test for it separately.
bool IniDocument::has_section(std::string_view section) const {
  return std::any_of(sections_.begin(), sections_.end(),
                     [&](const Section& s) { return s.name == section; });
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> names;
  for (const auto& section : sections_) names.push_back(section.name);
  return names;
}

void IniDocument::add_section(std::string_view section) {
  if (section != kDefaultSection && !has_section(section)) {
    sections_.push_back({std::string(section), {}});
  }
}

const IniDocument::Options* IniDocument::find_options(std::string_view section) const {
  if (section == kDefaultSection) return &defaults_;
  for (const auto& s : sections_) {
    if (s.name == section) return &s.options;
  }
  return nullptr;
}

IniDocument::Options* IniDocument::find_options(std::string_view section) {
  // The search lives in the const overload; casting const away is valid because this object is not
  // const here.
  return const_cast<Options*>(std::as_const(*this).find_options(section));
}

std::optional<std::string> IniDocument::get(std::string_view section,
                                            std::string_view option) const {
  const Options* options = find_options(section);
  // An unknown section gives nothing, even if the defaults hold the option.
  if (options == nullptr) return std::nullopt;
  std::string name = fold(option);
  for (const Options* where : {options, &defaults_}) {
    for (const auto& [key, value] : *where) {
      if (key == name) return value;
    }
  }
  return std::nullopt;
}

IniDocument::Options IniDocument::items(std::string_view section) const {
  const Options* options = find_options(section);
  if (options == nullptr) return {};
  // Starting from the defaults puts them first and lets the section override in place: defaults
  // a=1, b=2 with section b=3, c=4 give a=1, b=3, c=4.
  Options merged = defaults_;
  if (options == &defaults_) return merged;
  for (const auto& [key, value] : *options) {
    if (std::string* existing = find_value(merged, key)) {
      *existing = value;
    } else {
      merged.emplace_back(key, value);
    }
  }
  return merged;
}

Status IniDocument::set(std::string_view section, std::string_view option, std::string_view value) {
  // Checked before the section is added, so a refused value leaves the document untouched. After
  // add_section the options pointer cannot be null.
  if (Status writable = check_writable(section, option, value); !writable.ok()) return writable;
  add_section(section);
  Options* options = find_options(section);
  std::string name = fold(option);
  // Searches only the section's own options, so a default of the same name stays and is merely
  // overridden.
  if (std::string* existing = find_value(*options, name)) {
    *existing = std::string(value);
  } else {
    options->emplace_back(name, std::string(value));
  }
  return Status::Ok();
}

StatusOr<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::error_code ec;
  // Directories, pipes and devices are refused before opening, since reading a pipe could block.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Status::Error(fmt::format("{} is not a readable regular file", path.string()));
  }
  platform::InputFile in(path);
  if (!in) return Status::Error(fmt::format("cannot open {}", path.string()));
  // Read in pieces: a buffer of the whole limit (a megabyte by default) would be allocated and
  // cleared for every small file.
  std::string content;
  std::array<char, 16 * 1024> piece{};
  // The limit applies to bytes actually read, not to a reported size. Reading stops at the first
  // piece that exceeds it, so at most one piece too many is held; a file of exactly max_bytes is
  // accepted.
  while (in && content.size() <= max_bytes) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read usually comes up short and fails at the end of the file, but gcount still
    // gives its bytes. For the same reason only bad() is treated as an error below.
    content.append(piece.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return Status::Error(fmt::format("cannot read {}", path.string()));
  if (content.size() > max_bytes) {
    return Status::Error(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  }
  return content;
}

}  // namespace tavo::config
