// Text out of property lists (libplist), safe against what a file may hold.
//
//   std::string label = plist_text(plist_dict_get_item(root, "Label"));
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace tavo::platform {

// The text of a string node, or "" for a missing node or one of another type. The text ends at
// its first NUL byte: libplist's copying getter stops the process on a text with a NUL inside,
// and its readers keep nothing reliable after one.
inline std::string plist_text(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "";
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  return value ? std::string(value, ::strnlen(value, length)) : "";
}

}  // namespace tavo::platform
