/*
 * Reads property lists with libplist and picks out the console user or a job's label. Each public
 * function parses its text into a Root, which owns the whole tree; the helpers only borrow nodes
 * from it and copy values out before it is freed. Node types are checked before values are read,
 * so an unexpected layout gives a default or empty result.
 */
#include "platform/macos/plist_readers.h"

#include <plist/plist.h>

#include <cstdint>

#include "platform/plist_text.h"

namespace tavo::platform::macos_plist {

namespace {

// The property list in `data`, freed with the holder; null when the data is none.
class Root {
 public:
  explicit Root(std::string_view data) {
    // When parsing fails, node_ stays null, which callers test through get() before using the
    // tree.
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &node_);
  }
  ~Root() {
    if (node_) plist_free(node_);
  }
  // A copy would free the same tree twice.
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  plist_t get() const { return node_; }

 private:
  plist_t node_ = nullptr;
};

std::string string_value(plist_t dict, const char* key) {
  return plist_text(plist_dict_get_item(dict, key));
}

// A missing key or a value of another type counts as false, so a session without the lock key is
// reported as unlocked.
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
    // An entry without a name is passed over, so a later named user can still be found.
    if (name.empty()) continue;
    return ConsoleSession{.user_name = name,
                          .session_id = integer_value(user, "kCGSSessionIDKey"),
                          .on_console = bool_value(user, "kCGSSessionOnConsoleKey"),
                          .locked = bool_value(user, "CGSSessionScreenIsLocked")};
  }
  return std::nullopt;
}

}  // namespace

ConsoleSession console_session_of(std::string_view ioreg_output) {
  if (ioreg_output.empty()) return {};
  Root root(ioreg_output);
  if (!root.get()) return {};
  // With an array, the first entry that yields a user wins; entries without one are skipped.
  if (plist_get_node_type(root.get()) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(root.get()); ++i) {
      if (auto user = console_user_of(plist_array_get_item(root.get(), i))) return *user;
    }
    return {};
  }
  return console_user_of(root.get()).value_or(ConsoleSession{});
}

std::optional<std::string> job_label_of(std::string_view job_file) {
  Root root(job_file);
  // Absent means the data could not be parsed, which callers can tell apart from a list without a
  // Label.
  if (!root.get()) return std::nullopt;
  return plist_text(plist_dict_get_item(root.get(), "Label"));
}

}  // namespace tavo::platform::macos_plist
