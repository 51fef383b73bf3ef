#include "actions/command_line.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "common/encoding.h"
#include "common/time_format.h"
#include "platform/files.h"

namespace tavo::actions {

namespace fs = std::filesystem;

namespace {

// ---- tokenizer -------------------------------------------------------------------------

// End of the token that starts at `i`, or `i` when none starts there. A token is a run of
// characters other than blank and quotes, and of quoted stretches whose quote is closed.
std::size_t token_end(std::string_view text, std::size_t i) {
  while (i < text.size() && text[i] != ' ') {
    char c = text[i];
    if (c == '"' || c == '\'') {
      auto close = text.find(c, i + 1);
      if (close == std::string_view::npos) break;  // an unmatched quote ends the token
      i = close + 1;
    } else {
      ++i;
    }
  }
  return i;
}

bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_blank_piece(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), is_white);
}

// The pieces of steps 2 and 3: tokens, and what lies between them less the blanks that
// directly precede a token (those separate). So in `echo " abc` the piece between the
// tokens is ` "`: the blank before abc separates, the one before the quote stays.
std::vector<std::string_view> cut_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;  // of the next token, or the end of the text
    while (start < text.size() && token_end(text, start) == start) ++start;
    std::size_t gap_end = start;
    if (start < text.size()) {
      while (gap_end > pos && text[gap_end - 1] == ' ') --gap_end;
    }
    pieces.push_back(text.substr(pos, gap_end - pos));
    pos = token_end(text, start);
    pieces.push_back(text.substr(start, pos - start));
  }
  return pieces;
}

// ---- environment -----------------------------------------------------------------------

std::optional<std::string> process_environment(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

bool is_name_char(char c, bool windows) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || (windows && c == '-');
}

// Where one character next occurs at or after a position. The expander only moves forward,
// so a search never covers what an earlier one did: an opening without its closing sign costs
// one look at the rest of the text, not one per opening.
class NextOccurrence {
 public:
  NextOccurrence(std::string_view text, char c) : text_(text), c_(c) {}

  std::size_t at_or_after(std::size_t from) {
    const bool covered =
        from >= searched_from_ && (found_ == std::string_view::npos || from <= found_);
    if (!covered) {
      searched_from_ = from;
      found_ = text_.find(c_, from);
    }
    return found_;
  }

 private:
  std::string_view text_;
  char c_;
  std::size_t searched_from_ = std::string_view::npos;
  std::size_t found_ = std::string_view::npos;
};

class Expander {
 public:
  Expander(std::string_view text, const EnvironmentLookup& lookup)
      : text_(text), lookup_(lookup), brace_(text, '}'), percent_(text, '%'), quote_(text, '\'') {}

  // posixpath.expandvars: $NAME, ${ANYTHING BUT A BRACE}.
  std::string posix() {
    while (i_ < text_.size()) {
      if (text_[i_] != '$') {
        out_ += text_[i_++];
      } else if (at(i_ + 1) == '{' && brace_.at_or_after(i_ + 2) != std::string_view::npos) {
        auto close = brace_.at_or_after(i_ + 2);
        reference(text_.substr(i_ + 2, close - i_ - 2), close + 1);
      } else {
        auto end = name_end(i_ + 1, false);
        if (end == i_ + 1) {
          out_ += text_[i_++];
        } else {
          reference(text_.substr(i_ + 1, end - i_ - 1), end);
        }
      }
    }
    return std::move(out_);
  }

  // ntpath.expandvars: also %NAME%; '...' is copied as it stands; %% and $$ stand for one sign;
  // names after a bare $ may contain '-'; an unclosed form keeps the rest of the text.
  std::string windows() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      std::size_t close;
      if (c == '\'') {
        close = quote_.at_or_after(i_ + 1);
        if (close == std::string_view::npos) break;
        out_ += text_.substr(i_, close + 1 - i_);
        i_ = close + 1;
      } else if ((c == '%' || c == '$') && at(i_ + 1) == c) {
        out_ += c;
        i_ += 2;
      } else if (c == '%') {
        if ((close = percent_.at_or_after(i_ + 1)) == std::string_view::npos) break;
        reference(text_.substr(i_ + 1, close - i_ - 1), close + 1);
      } else if (c == '$' && at(i_ + 1) == '{') {
        if ((close = brace_.at_or_after(i_ + 2)) == std::string_view::npos) break;
        reference(text_.substr(i_ + 2, close - i_ - 2), close + 1);
      } else if (c == '$') {
        auto end = name_end(i_ + 1, true);
        reference(text_.substr(i_ + 1, end - i_ - 1), end);
      } else {
        out_ += text_[i_++];
      }
    }
    out_ += text_.substr(std::min(i_, text_.size()));
    return std::move(out_);
  }

 private:
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  std::size_t name_end(std::size_t i, bool windows) const {
    while (i < text_.size() && is_name_char(text_[i], windows)) ++i;
    return i;
  }
  // The reference text_[i_, end) names `name`; its value replaces it, or it stays as written.
  void reference(std::string_view name, std::size_t end) {
    auto value = name.empty() ? std::nullopt : lookup_(std::string(name));
    out_ += value ? std::string_view(*value) : text_.substr(i_, end - i_);
    i_ = end;
  }

  std::string_view text_;
  const EnvironmentLookup& lookup_;
  NextOccurrence brace_, percent_, quote_;
  std::string out_;
  std::size_t i_ = 0;
};

// ---- executable search -----------------------------------------------------------------

// os.path.isabs of the platform; on Windows "\x", "/x" and "C:\x" count, as in ntpath.
bool is_absolute(std::string_view path, bool windows) {
  if (!windows) return !path.empty() && path[0] == '/';
  auto sep = [&](std::size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
  return sep(0) || (path.size() > 1 && path[1] == ':' && sep(2));
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Like os.path.abspath: absolute, lexically normal, without a trailing separator.
std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  auto result = fs::absolute(path, ec).lexically_normal();
  if (result.has_relative_path() && !result.has_filename()) result = result.parent_path();
  return result.string();
}

// ---- execute information ---------------------------------------------------------------

// datetime.isoformat(): the fraction only when it is not zero.
std::string iso_without_zero_fraction(WallTime t) {
  std::string text = local_iso(t);
  constexpr std::string_view kZeroFraction = ".000000";
  if (text.ends_with(kZeroFraction)) text.resize(text.size() - kZeroFraction.size());
  return text;
}

nlohmann::ordered_json describe_entry(const fs::path& path) {
  std::error_code error;
  auto facts = platform::file_facts(path, error);
  if (!facts) throw fs::filesystem_error("cannot read the status of", path, error);
  nlohmann::ordered_json entry;
  entry["name"] = path.filename().string();
  entry["is_dir"] = facts->is_directory;
  entry["size"] = static_cast<std::int64_t>(facts->size);
  // datetime.fromtimestamp rounds to the nearest microsecond.
  entry["mtime_iso"] = iso_without_zero_fraction(
      WallTime(std::chrono::round<std::chrono::microseconds>(facts->modified.time_since_epoch())));
  return entry;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view text) {
  const std::string replaced = replace_all(std::string(text), "\\sysnative\\", "\\system32\\");
  std::vector<std::string> args;
  for (auto piece : cut_pieces(replaced)) {
    if (is_blank_piece(piece)) continue;
    if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"')
      piece = piece.substr(1, piece.size() - 2);
    args.emplace_back(piece);
  }
  return args;
}

std::string expand_environment(std::string_view text, bool windows,
                               const EnvironmentLookup& lookup) {
  const EnvironmentLookup& use = lookup ? lookup : EnvironmentLookup(process_environment);
  Expander expander(text, use);
  return windows ? expander.windows() : expander.posix();
}

std::vector<std::string> split_search_path(std::string_view path_value, bool windows) {
  const char separator = windows ? ';' : ':';
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    auto end = std::min(path_value.find(separator, start), path_value.size());
    if (end > start) entries.emplace_back(path_value.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::optional<std::string> search_on_path_orig(std::string_view candidate,
                                               const ExecutableSearch& where,
                                               nlohmann::ordered_json& execute_info) {
  std::string name(candidate);
  if (name.find(kWorkDirMarker) != std::string::npos) {
    name.erase(0, kWorkDirMarker.size());  // the marker is expected at the start
  } else {
    name = expand_environment(name, where.windows, where.environment);
  }
  // No reference into execute_info: adding a key to an ordered_json moves its members.
  auto add_message = [&](std::string text) { execute_info["messages"].push_back(std::move(text)); };

  if (is_absolute(name, where.windows)) {
    add_message(name);
    add_message("executable found on absolute path");
    execute_info["execute_absolut_path"] = true;
    if (!path_exists(name)) {
      add_message("File does not exists " + name);
      return std::nullopt;
    }
    add_message("File exists " + name);
    return absolute_text(name);
  }

  std::vector<std::pair<fs::path, std::string>> places = {
      {where.work_dir, "found executable in current working directory " + where.work_dir.string()},
      {where.agent_root, "found executable in agent root directory " + where.agent_root.string()},
  };
  for (const auto& entry : where.search_path)
    places.emplace_back(entry, "found executable in " + entry);
  for (const auto& [dir, message] : places) {
    fs::path path = dir / name;
    if (path_exists(path)) {
      add_message(message);
      return absolute_text(path);
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json get_execute_info_basic(const std::vector<std::string>& args,
                                              const fs::path& cwd) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(cwd)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });

  nlohmann::ordered_json info;
  info["cwd"] = cwd.string();
  info["args_splitted"] = args;
  info["messages"] = nlohmann::ordered_json::array();
  info["files_in_cwd"] = nlohmann::ordered_json::array();
  for (const auto& path : entries) info["files_in_cwd"].push_back(describe_entry(path));
  return info;
}

}  // namespace tavo::actions
