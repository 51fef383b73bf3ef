// From a command text to the program that runs: the tokenizer of the execute action, the
// expansion of environment references, the executable search and the execute information
// that the first status update of a command carries.
//
//   auto args = split_command_line(R"(cp "my file.txt" /tmp)");   // {"cp", "my file.txt", "/tmp"}
//   for (auto& a : args) a = expand_environment(a);
//   auto info = get_execute_info_basic(args);
//   ExecutableSearch where{work_dir, agent_root, split_search_path(getenv("PATH"))};
//   if (auto found = search_on_path_orig(args[0], where, info)) args[0] = *found;
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::actions {

// Stands for the work directory at the start of a command text or program name.
inline constexpr std::string_view kWorkDirMarker = "%folvane_work%\\";

// Replaces "\sysnative\" by "\system32\", cuts the text into tokens (only the blank
// separates; quoted stretches keep their quotes), drops blank pieces and removes the
// surrounding double quotes of an argument. No environment expansion.
// Text between tokens (an unmatched quote) is an argument of its own, with the blanks before
// it; the blanks directly before a token only separate: `echo " abc` -> echo, ` "`, abc.
std::vector<std::string> split_command_line(std::string_view text);

// Looks a variable up; std::nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// As Python's posixpath.expandvars: $NAME (letters, digits, '_') and ${NAME}. With `windows`
// as ntpath.expandvars instead: also %NAME%, '-' in a bare $NAME, "%%" and "$$" for one
// sign, nothing expanded inside single quotes. References to unset variables stay as
// written. Default lookup: the process environment.
std::string expand_environment(std::string_view text, bool windows = false,
                               const EnvironmentLookup& lookup = {});

// Splits a PATH value at the platform's list separator (':' on POSIX, ';' on Windows),
// dropping empty entries.
std::vector<std::string> split_search_path(std::string_view path_value, bool windows = false);

struct ExecutableSearch {
  std::filesystem::path work_dir;
  std::filesystem::path agent_root;
  std::vector<std::string> search_path;
  bool windows = false;
  EnvironmentLookup environment = {};  // for the candidate's references; empty: the process's
};

// One attempt to find `candidate`: an absolute path is only checked where it stands;
// otherwise the work directory, the agent root directory and each search-path entry are
// tried in order (a directory counts as found). Adds its messages to
// `execute_info["messages"]` and sets `execute_absolut_path` for an absolute candidate.
// Returns the absolute path of what was found.
std::optional<std::string> search_on_path_orig(std::string_view candidate,
                                               const ExecutableSearch& where,
                                               nlohmann::ordered_json& execute_info);

// The execute information before the start: `cwd`, `args_splitted`, `messages` (empty) and
// `files_in_cwd` (sorted by name). An entry whose status cannot be read (a dangling link) is
// described by what lstat gives. Throws std::filesystem::filesystem_error when `cwd` cannot
// be listed or an entry vanishes meanwhile (an unexpected error of the action).
nlohmann::ordered_json get_execute_info_basic(
    const std::vector<std::string>& args,
    const std::filesystem::path& cwd = std::filesystem::current_path());

}  // namespace tavo::actions
