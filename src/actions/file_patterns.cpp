#include "actions/file_patterns.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace tavo::actions {

namespace fs = std::filesystem;

namespace {

char fold(char c, bool case_sensitive) {
  return case_sensitive ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Matches `c` against the set that starts at pattern[i] (just after "["). Returns the index
// just after the closing "]", or std::nullopt when the set is not closed (then "[" is taken as
// itself, as a shell does).
std::optional<size_t> match_set(std::string_view pattern, size_t i, char c, bool case_sensitive,
                                bool& matched) {
  bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negate) ++i;
  size_t start = i;
  bool found = false;
  while (i < pattern.size() && (pattern[i] != ']' || i == start)) {
    char low = pattern[i];
    char high = low;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = pattern[i + 2];
      i += 3;
    } else {
      i += 1;
    }
    char x = fold(c, case_sensitive);
    if (fold(low, case_sensitive) <= x && x <= fold(high, case_sensitive)) found = true;
  }
  if (i >= pattern.size()) return std::nullopt;
  matched = found != negate;
  return i + 1;
}

bool match_from(std::string_view p, size_t pi, std::string_view n, size_t ni, bool cs) {
  // Iterative with one back-track point for the last "*": linear for ordinary patterns.
  size_t star_p = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_n = ni;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == '?') {
        ++pi;
        ++ni;
        continue;
      }
      if (p[pi] == '[') {
        bool matched = false;
        if (auto next = match_set(p, pi + 1, n[ni], cs, matched)) {
          if (matched) {
            pi = *next;
            ++ni;
            continue;
          }
        } else if (n[ni] == '[') {
          ++pi;
          ++ni;
          continue;
        }
      } else if (fold(p[pi], cs) == fold(n[ni], cs)) {
        ++pi;
        ++ni;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    ni = ++star_n;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool is_directory_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

std::vector<fs::path> list_directory(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(dir / it->path().filename());
  }
  return entries;
}

// `dir` and every directory below it, not entering links and hidden directories.
void add_directory_tree(const fs::path& dir, std::vector<fs::path>& out) {
  out.push_back(dir);
  for (const auto& entry : list_directory(dir)) {
    if (!hidden(entry.filename().string()) && is_directory_no_follow(entry)) {
      add_directory_tree(entry, out);
    }
  }
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name, bool case_sensitive) {
  return match_from(pattern, 0, name, 0, case_sensitive);
}

bool has_wildcard(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

std::vector<fs::path> expand_path_pattern(const fs::path& pattern) {
  std::vector<fs::path> current = {pattern.root_path()};
  std::vector<std::string> parts;
  for (const auto& part : pattern.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    std::vector<fs::path> next;
    if (part == "**") {
      for (const auto& dir : current) {
        if (dir.empty() || is_directory_followed(dir)) add_directory_tree(dir, next);
      }
    } else if (has_wildcard(part)) {
      for (const auto& dir : current) {
        for (const auto& entry : list_directory(dir)) {
          std::string name = entry.filename().string();
          if (hidden(name) && !hidden(part)) continue;
          if (wildcard_match(part, name, /*case_sensitive=*/true) &&
              (last || is_directory_followed(entry))) {
            next.push_back(entry);
          }
        }
      }
    } else {
      for (const auto& dir : current) {
        fs::path candidate = dir / part;
        if (last ? exists_no_follow(candidate) : is_directory_followed(candidate)) {
          next.push_back(candidate);
        }
      }
    }
    current = std::move(next);
  }
  // A pattern that is only a root ("/") or empty names nothing to pack.
  if (parts.empty()) return {};
  std::set<fs::path> unique(current.begin(), current.end());
  return {unique.begin(), unique.end()};
}

fs::path pattern_base(const fs::path& pattern) {
  fs::path base = pattern.root_path();
  std::vector<fs::path> parts;
  for (const auto& part : pattern.relative_path()) parts.push_back(part);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (has_wildcard(parts[i].string())) return base;
    if (i + 1 == parts.size()) break;
    base /= parts[i];
  }
  // No wildcard: the directory that holds what the pattern names ("/var/log/" names the
  // directory's content, as its empty last component says).
  return pattern.parent_path();
}

}  // namespace tavo::actions
