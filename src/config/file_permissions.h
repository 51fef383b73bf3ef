// A warning when a file that decides where the agent sends its credentials, or that holds its
// built-in secrets, can be changed by other local users: whoever may write the connection file
// or "deployment.ini" may point the agent at a server of their choosing.
//
//   warn_if_writable_by_others(agent_root / kDeploymentFile);
//
// The connection file's reader checks both files; the service reads it first thing after its
// logging started, which makes this its start-up check.
#pragma once

#include <filesystem>

namespace tavo::config {

// Logs a WARNING naming `file` when its group or all users may write it; once per file and
// process, however often the file is read. Silent when the file does not exist.
void warn_if_writable_by_others(const std::filesystem::path& file);

}  // namespace tavo::config
