#include "actions/file_patterns.h"

#include <algorithm>
#include <cctype>
#include <iterator>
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

namespace {

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

bool lies_within(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  // A trailing empty component ("/base/") is no part of the base.
  return b == base.end() || (std::next(b) == base.end() && b->empty());
}

class PatternWalk {
 public:
  PatternWalk(const fs::path& pattern, const std::function<bool(const fs::path&)>& visit)
      : visit_(visit) {
    for (const auto& part : pattern.relative_path()) {
      if (!part.empty()) parts_.push_back(part.string());
    }
    std::error_code ec;
    fs::path base = pattern_base(pattern);
    base_ = fs::canonical(base.empty() ? fs::path(".") : base, ec);
    if (ec) base_.clear();
    // The components up to the base are named by the pattern itself and followed as named.
    for (const auto& part : pattern.relative_path()) {
      if (part.empty() || has_wildcard(part.string())) break;
      ++named_parts_;
    }
    // A pattern without wildcards names its path outright: there is no walk to guard.
    if (named_parts_ >= parts_.size()) named_parts_ = parts_.size() + 1;
    root_ = pattern.root_path();
  }

  void run() {
    if (parts_.empty()) return;
    step(root_, 0);
  }

 private:
  // Whether the walk may go through `path`, reached at component `index`: below the base a
  // link counts only when it leads inside the base.
  bool may_follow(const fs::path& path, size_t index) const {
    if (index < named_parts_ || !is_link(path)) return true;
    if (base_.empty()) return false;
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    return !ec && lies_within(target, base_);
  }

  void emit(const fs::path& path, size_t index) {
    if (stopped_ || !may_follow(path, index)) return;
    if (!seen_.insert(path).second) return;
    if (!visit_(path)) stopped_ = true;
  }

  void step(const fs::path& at, size_t i) {
    if (stopped_) return;
    const std::string& part = parts_[i];
    const bool last = i + 1 == parts_.size();
    if (part == "**") {
      // The directory itself and every directory below it; links are not entered here.
      if (!at.empty() && !is_directory_followed(at)) return;
      if (last) {
        if (!at.empty() && at != root_) emit(at, i);
      } else {
        step(at, i + 1);
      }
      for (const auto& entry : lazy_listing(at)) {
        if (stopped_) return;
        if (!hidden(entry.filename().string()) && is_directory_no_follow(entry)) step(entry, i);
      }
      return;
    }
    if (has_wildcard(part)) {
      for (const auto& entry : lazy_listing(at)) {
        if (stopped_) return;
        std::string name = entry.filename().string();
        if (hidden(name) && !hidden(part)) continue;
        if (!wildcard_match(part, name, /*case_sensitive=*/true)) continue;
        if (last) {
          emit(entry, i);
        } else if (is_directory_followed(entry) && may_follow(entry, i)) {
          step(entry, i + 1);
        }
      }
      return;
    }
    fs::path candidate = at / part;
    if (last) {
      if (exists_no_follow(candidate)) emit(candidate, i);
    } else if (is_directory_followed(candidate) && may_follow(candidate, i)) {
      step(candidate, i + 1);
    }
  }

  // The entries of `dir` read one at a time, so a walk that stops early lists no further.
  class Listing {
   public:
    explicit Listing(const fs::path& dir) : dir_(dir) {}
    class Iterator {
     public:
      Iterator() = default;
      Iterator(const fs::path& dir) : dir_(&dir) {
        it_.emplace(dir.empty() ? fs::path(".") : dir, ec_);
        settle();
      }
      fs::path operator*() const { return *dir_ / (*it_)->path().filename(); }
      Iterator& operator++() {
        it_->increment(ec_);
        settle();
        return *this;
      }
      // Only ever compared with end().
      bool operator==(const Iterator& other) const { return at_end() == other.at_end(); }

     private:
      // A listing that failed ends there. The iterator is dropped rather than assigned an end
      // iterator: libstdc++ 12 does not export the directory iterator's move assignment that
      // a size-optimised build calls.
      void settle() {
        if (ec_) it_.reset();
      }
      bool at_end() const { return !it_ || *it_ == fs::directory_iterator(); }
      const fs::path* dir_ = nullptr;
      std::optional<fs::directory_iterator> it_;
      std::error_code ec_;
    };
    Iterator begin() const { return Iterator(dir_); }
    Iterator end() const { return Iterator(); }

   private:
    fs::path dir_;
  };

  static Listing lazy_listing(const fs::path& dir) { return Listing(dir); }

  const std::function<bool(const fs::path&)>& visit_;
  std::vector<std::string> parts_;
  fs::path root_;
  fs::path base_;
  size_t named_parts_ = 0;
  std::set<fs::path> seen_;
  bool stopped_ = false;
};

}  // namespace

void visit_path_pattern(const fs::path& pattern,
                        const std::function<bool(const fs::path&)>& visit) {
  PatternWalk(pattern, visit).run();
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
