#include "platform/login_sessions.h"

#include <plist/plist.h>

#include <cstdlib>

#include "platform/macos/who_output.h"
#include "platform/plist_text.h"
#include "platform/tool_runner.h"

namespace tavo::platform {

namespace {

std::string string_value(plist_t dict, const char* key) {
  return plist_text(plist_dict_get_item(dict, key));
}

bool bool_value(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(item, &value);
  return value != 0;
}

// libplist keeps every integer, whatever its sign, in one unsigned node type; a session id is
// never negative.
std::int64_t integer_value(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_UINT) return 0;
  uint64_t value = 0;
  plist_get_uint_val(item, &value);
  return static_cast<std::int64_t>(value);
}

// The first console user with a name in the IOConsoleUsers array of a registry entry.
std::optional<ConsoleSession> console_user_of(plist_t entry) {
  if (plist_get_node_type(entry) != PLIST_DICT) return std::nullopt;
  plist_t users = plist_dict_get_item(entry, "IOConsoleUsers");
  if (!users || plist_get_node_type(users) != PLIST_ARRAY) return std::nullopt;
  for (uint32_t i = 0; i < plist_array_get_size(users); ++i) {
    plist_t user = plist_array_get_item(users, i);
    if (plist_get_node_type(user) != PLIST_DICT) continue;
    std::string name = string_value(user, "kCGSSessionUserNameKey");
    if (name.empty()) continue;
    return ConsoleSession{.user_name = name,
                          .session_id = integer_value(user, "kCGSSessionIDKey"),
                          .on_console = bool_value(user, "kCGSSessionOnConsoleKey"),
                          .locked = bool_value(user, "CGSSessionScreenIsLocked")};
  }
  return std::nullopt;
}

}  // namespace

StatusOr<std::vector<LoginLine>> read_login_lines(const LoginSource&, WallTime now) {
  auto run = run_tool({.argv = {"/usr/bin/who", "-u"}});
  if (!run.ok()) return Status::Error("Failed to run who -u: " + run.message());
  if (run->exit_status != 0) {
    return Status::Error("Failed to run who -u: exit status " + std::to_string(run->exit_status));
  }
  return macos_who::parse_who_u(run->out, now);
}

ConsoleSession read_console_session() {
  auto run = run_tool({.argv = {"/usr/sbin/ioreg", "-n", "Root", "-d1", "-a"}});
  if (!run.ok() || run->exit_status != 0 || run->out.empty()) return {};
  plist_t root = nullptr;
  plist_from_memory(run->out.data(), static_cast<uint32_t>(run->out.size()), &root);
  if (!root) return {};
  ConsoleSession found;
  if (plist_get_node_type(root) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(root); ++i) {
      if (auto user = console_user_of(plist_array_get_item(root, i))) {
        found = *user;
        break;
      }
    }
  } else if (auto user = console_user_of(root)) {
    found = *user;
  }
  plist_free(root);
  return found;
}

const char* logon_event_name() { return "MacOSLogon"; }

}  // namespace tavo::platform
