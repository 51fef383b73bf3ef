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

// Hands memory back to the system while the process idles: what the allocator holds free, and
// this process's mappings of the pages of code and constants that its executable and libraries
// read from their files. Those stay in the system's file cache, reclaimable, and a later use
// maps them again without reading the disk. Every process of the agent calls it before it
// waits: pages that its start or its last piece of work touched would otherwise stay resident,
// and counted to it, through the wait.
void release_idle_memory();

// Called first thing in main, before any thread exists and before any library is opened later:
// lets every thread allocate from one heap instead of giving busy threads heaps of their own
// (each such heap keeps resident pages of its own although the agent's threads allocate little),
// and notes the read-only segments that release_idle_memory may drop.
void set_up_process_memory();

}  // namespace tavo::platform
