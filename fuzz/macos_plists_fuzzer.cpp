// The property lists macOS hands the agent: the output of `ioreg -n Root -d1 -a` with the console
// user, and launchd job files with their Label. The first byte picks the reader: 0 ioreg output,
// 1 a job file, both as the rest of the input; 2 and 3 write a console user or a job label taken
// from the input into a property list (XML or binary) through libplist and read it back, which
// must give what was written.
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "platform/macos/plist_readers.h"

using namespace tavo;
using platform::ConsoleSession;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

namespace macos = platform::macos_plist;

// Names made of printable ASCII characters: what both property list formats carry unchanged.
bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The property list `root` as the tools write it, XML or binary; frees `root`.
std::string written(plist_t root, bool binary) {
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &bytes, &length);
  } else {
    plist_to_xml(root, &bytes, &length);
  }
  std::string text = bytes ? std::string(bytes, length) : std::string();
  if (bytes) binary ? plist_to_bin_free(bytes) : plist_to_xml_free(bytes);
  plist_free(root);
  return text;
}

void check_session(const ConsoleSession& s) {
  if (s.user_name.find('\0') != std::string::npos) std::abort();
  if (s.user_name.empty() && (s.session_id != 0 || s.on_console || s.locked)) std::abort();
}

// Flags, then eight bytes of session id, then the user name.
void console_round_trip(std::string_view input) {
  if (input.size() < 9) return;
  auto flags = static_cast<unsigned char>(input[0]);
  uint64_t id = 0;
  std::memcpy(&id, input.data() + 1, sizeof id);
  id &= 0x7fffffffffffffffULL;  // a session id is never negative
  std::string name(input.substr(9));
  if (!is_plain_name(name)) return;
  bool on_console = flags & 1, locked = flags & 2, binary = flags & 4;

  plist_t users = plist_new_array();
  if (flags & 8) {  // a user without a name comes first and is passed over
    plist_t nameless = plist_new_dict();
    plist_dict_set_item(nameless, "kCGSSessionIDKey", plist_new_uint(1));
    plist_array_append_item(users, nameless);
  }
  plist_t user = plist_new_dict();
  plist_dict_set_item(user, "kCGSSessionUserNameKey", plist_new_string(name.c_str()));
  plist_dict_set_item(user, "kCGSSessionIDKey", plist_new_uint(id));
  plist_dict_set_item(user, "kCGSSessionOnConsoleKey", plist_new_bool(on_console));
  plist_dict_set_item(user, "CGSSessionScreenIsLocked", plist_new_bool(locked));
  plist_array_append_item(users, user);
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, "IOObjectClass", plist_new_string("IORegistryEntry"));
  plist_dict_set_item(entry, "IOConsoleUsers", users);
  plist_t root = entry;
  if (flags & 16) {  // an array of registry entries, the first without console users
    root = plist_new_array();
    plist_t other = plist_new_dict();
    plist_dict_set_item(other, "IOObjectClass", plist_new_string("IOPlatformExpertDevice"));
    plist_array_append_item(root, other);
    plist_array_append_item(root, entry);
  }
  ConsoleSession read = macos::console_session_of(written(root, binary));
  if (read.user_name != name || read.session_id != static_cast<std::int64_t>(id) ||
      read.on_console != on_console || read.locked != locked) {
    std::abort();
  }
}

// Flags, then the label.
void job_round_trip(std::string_view input) {
  if (input.size() < 2) return;
  auto flags = static_cast<unsigned char>(input[0]);
  std::string label(input.substr(1));
  if (!is_plain_name(label)) return;
  plist_t job = plist_new_dict();
  plist_dict_set_item(job, "Label", plist_new_string(label.c_str()));
  plist_t program = plist_new_array();
  plist_array_append_item(program, plist_new_string("/usr/local/bin/tool"));
  plist_dict_set_item(job, "ProgramArguments", program);
  plist_dict_set_item(job, "RunAtLoad", plist_new_bool(1));
  bool in_array = flags & 2;  // a Label that is not the top level's names no job
  plist_t root = job;
  if (in_array) {
    root = plist_new_array();
    plist_array_append_item(root, job);
  }
  auto read = macos::job_label_of(written(root, flags & 1));
  if (read != (in_array ? "" : label)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 4);
  if (!input) return 0;
  switch (input->reader) {
    case 0:
      check_session(macos::console_session_of(input->text));
      break;
    case 1:
      if (auto label = macos::job_label_of(input->text);
          label && label->find('\0') != label->npos) {
        std::abort();
      }
      break;
    case 2:
      console_round_trip(input->text);
      break;
    case 3:
      job_round_trip(input->text);
      break;
  }
  return 0;
}
