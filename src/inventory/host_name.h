// The computer's host name and DNS domain as the inventory reports them, and the rule that
// turns a display name (a computer name a person typed) into a valid DNS label.
//
//   auto [host, domain] = split_host_name("web1.corp.example");  // {"web1", "corp.example"}
//   sanitize_hostname("Büro Mac");                              // "Buero-Mac"
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tavo::inventory {

inline constexpr std::size_t MAX_HOSTNAME_LENGTH = 63;

// The first dot-separated part is the host name, the rest (joined with dots) the domain.
std::pair<std::string, std::string> split_host_name(std::string_view fully_qualified);

// On Linux: the fully qualified name as the resolver gives it, else the bare host name.
std::pair<std::string, std::string> get_hostname_and_domain();

// A DNS label of at most 63 characters made of ASCII letters, digits and inner hyphens;
// apostrophes are dropped, German and Nordic letters transliterated, accents removed.
// Empty text when nothing usable remains.
std::string sanitize_hostname(std::string_view display_name);

}  // namespace tavo::inventory
