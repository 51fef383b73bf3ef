#include "common/py_repr.h"

#include <fmt/format.h>

#include "common/json_parse.h"

namespace tavo {

namespace {

// A text as its repr: single quotes unless the text holds a single quote and no double quote.
std::string quote(const std::string& text) {
  char q = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"'
                                                                                          : '\'';
  std::string out(1, q);
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

// `levels` is how many more lists and maps may be opened; a value built in code can be deeper
// than any parsed one, and the log line must not cost the thread its stack.
void append(const nlohmann::ordered_json& v, std::string& out, int levels) {
  if (v.is_structured() && levels == 0) {
    out += v.is_object() ? "{...}" : "[...]";
    return;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "None";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case nlohmann::json::value_t::string:
      out += quote(v.get<std::string>());
      break;
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += quote(it.key());
        out += ": ";
        append(it.value(), out, levels - 1);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append(item, out, levels - 1);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump();  // numbers print alike
  }
}

}  // namespace

std::string py_repr(const nlohmann::ordered_json& value) {
  std::string out;
  append(value, out, kMaxJsonWalkDepth);
  return out;
}

}  // namespace tavo
