// Shell-style wildcards for the file actions: matching one name, and expanding a path pattern
// whose "**" component stands for any number of directory levels.
//
//   wildcard_match("*.log", "agent.log", /*case_sensitive=*/true)        -> true
//   expand_path_pattern("/var/log/**/*.log")  -> every .log file below /var/log, sorted
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::actions {

// "*" any run of characters, "?" one character, "[abc]", "[a-z]" and "[!abc]" one of a set;
// every other character stands for itself. The whole name must match.
bool wildcard_match(std::string_view pattern, std::string_view name, bool case_sensitive);

bool has_wildcard(std::string_view text);

// The paths that a pattern names, each component matched against the directory listing; a
// "**" component matches the directory itself and every directory below it. As in a shell, a
// wildcard does not match a name that begins with "." unless the pattern component does, and
// links to directories are not followed by "**". A path without wildcards names itself when
// it exists. The result is sorted and free of repeats.
std::vector<std::filesystem::path> expand_path_pattern(const std::filesystem::path& pattern);

// Visits what a pattern names one path at a time, in the order the directory listings give,
// until `visit` returns false; nothing beyond that point is listed. Unlike
// expand_path_pattern, a symbolic link below the pattern's base directory (pattern_base) is
// followed, as a directory or as a match, only when what it leads to lies inside that base,
// so neither a link out nor a link loop takes the walk elsewhere. A pattern without wildcards
// names itself when it exists. No path is visited twice.
void visit_path_pattern(const std::filesystem::path& pattern,
                        const std::function<bool(const std::filesystem::path&)>& visit);

// The leading part of a pattern that holds no wildcard: the directory against which the
// names of what the pattern finds are taken. "/var/log/*.log" -> "/var/log",
// "/data/**/x" -> "/data", "/var/log" -> "/var".
std::filesystem::path pattern_base(const std::filesystem::path& pattern);

}  // namespace tavo::actions
