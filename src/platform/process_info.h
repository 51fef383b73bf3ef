// Facts about the running process and machine that the service needs at start.
#pragma once

#include <filesystem>
#include <string>

namespace tavo::platform {

// Absolute path of this process's executable, as it was when the process started (a later
// replacement of the file, such as an upgrade, names the new file).
std::filesystem::path executable_path();

// "Linux" or "MacOS", as the service greets.
const char* host_os_name();

// The operating system as "{os name} / {system}", e.g. "posix / Linux".
const char* os_description();

// True where the agent has a logon-event child.
bool has_logon_event_listener();

// The host's name as the resolver knows it (gethostname); empty when unknown.
std::string host_name();

// The host's fully qualified name as the resolver gives it (the canonical name of the host
// name); the bare host name when the resolver knows no more.
std::string fully_qualified_host_name();

// The agent root directory: the parent of the directory that holds the executable.
std::filesystem::path agent_root_directory();

// Hands memory that the allocator holds free back to the system. The service calls it before
// it idles: freed pages would otherwise stay resident between two polls.
void release_free_memory();

// Lets every thread allocate from one heap instead of giving busy threads heaps of their own:
// each such heap keeps resident pages of its own although the agent's threads allocate little.
// Called first thing in main, before any thread exists.
void use_one_heap();

}  // namespace tavo::platform
