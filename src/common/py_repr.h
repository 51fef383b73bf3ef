// Records printed the way the agent's log lines have always shown them: a Python-style map with
// single-quoted keys and texts, None, True and False. The log viewer reads actor and command
// back from these lines.
//
//   py_repr({{"actor", "service"}, {"command", "reboot"}})
//     -> "{'actor': 'service', 'command': 'reboot'}"
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tavo {

std::string py_repr(const nlohmann::ordered_json& value);

}  // namespace tavo
