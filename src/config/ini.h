// Ini documents in the dialect of Python's configparser, which is what every settings file of
// the agent (connection file, feature file, package file, settings stores) is written in:
// "=" or ":" between name and value, "#" and ";" comment lines (never inline comments, so a
// value may hold ";"), a DEFAULT section whose values show through in every section,
// indented continuation lines, no interpolation. Section and option order is kept.
//
//   auto doc = IniDocument::parse(text, IniDocument::kKeepCase);
//   if (!doc.ok()) spdlog::info("not an ini file: {}", doc.message());
//   std::optional<std::string> host = doc->get("Server", "api_server");
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavo::config {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

class IniDocument {
 public:
  enum OptionCase { kKeepCase, kFoldToLower };
  using Options = std::vector<std::pair<std::string, std::string>>;

  explicit IniDocument(OptionCase option_case = kKeepCase) : option_case_(option_case) {}

  // Fails like configparser does: a file without any section header, a line that is neither
  // a comment, a header, an option nor a continuation, an empty option name, or a section or
  // option given twice.
  static StatusOr<IniDocument> parse(std::string_view text, OptionCase option_case);

  // configparser's layout: DEFAULT first (when it has values), "name = value", continuation
  // lines indented with a tab, a blank line after each section.
  std::string to_string() const;

  // Named sections only; DEFAULT is not a section in this sense.
  bool has_section(std::string_view section) const;
  std::vector<std::string> sections() const;
  void add_section(std::string_view section);

  // An option of `section`, or of DEFAULT when the section lacks it. Absent when the section
  // does not exist (unless it is DEFAULT itself) or neither has the option.
  std::optional<std::string> get(std::string_view section, std::string_view option) const;

  // Every option visible in `section`: DEFAULT's first, then the section's own ones (which
  // replace DEFAULT values in place). Empty for a section that does not exist.
  Options items(std::string_view section) const;
  const Options& defaults() const { return defaults_; }

  // Creates the section when needed. Refuses, leaving the document as it was, whatever would
  // not read back as exactly this one option: a control character anywhere (a carriage return
  // or line feed would start a line of the writer's choosing, e.g. another option or a section
  // header), an empty section name, or an option name that is empty, starts with "[", "#" or
  // ";", has blanks around it, or holds "=" or ":". Error texts never repeat the value.
  Status set(std::string_view section, std::string_view option, std::string_view value);

 private:
  struct Section {
    std::string name;
    Options options;
  };
  std::string fold(std::string_view option) const;
  const Options* find_options(std::string_view section) const;
  Options* find_options(std::string_view section);

  OptionCase option_case_;
  Options defaults_;
  std::vector<Section> sections_;
};

// Reads a settings file whole, refusing anything over `max_bytes` so a huge or wrong file
// cannot exhaust memory. Errors name the path and the reason.
StatusOr<std::string> read_small_file(const std::filesystem::path& path,
                                      std::size_t max_bytes = 1 << 20);

}  // namespace tavo::config
