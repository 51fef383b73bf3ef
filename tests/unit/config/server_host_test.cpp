#include "config/server_host.h"

#include <gtest/gtest.h>

namespace tavo::config {
namespace {

TEST(ParseServerHost, AcceptsHostNamesWithAnOptionalPortOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    std::optional<std::uint16_t> port;
  };
  const std::string long_label(63, 'a');
  const std::string too_long_label(64, 'a');
  std::string longest_name;  // 253 characters
  while (longest_name.size() < 240) longest_name += long_label.substr(0, 59) + ".";
  longest_name += std::string(253 - longest_name.size(), 'b');
  const std::string too_long_name = longest_name + "b";
  const Case cases[] = {
      {"api.example.com", "api.example.com", std::nullopt},
      {"API.Example.COM:8443", "api.example.com", 8443},
      {"localhost:1", "localhost", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"xn--bcher-kva.example-1.com", "xn--bcher-kva.example-1.com", std::nullopt},
      {long_label.c_str(), long_label, std::nullopt},
      {longest_name.c_str(), longest_name, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {too_long_label.c_str(), std::nullopt, std::nullopt},
      {too_long_name.c_str(), std::nullopt, std::nullopt},
      {"evil.com/.example.com", std::nullopt, std::nullopt},
      {"evil.com#.example.com", std::nullopt, std::nullopt},
      {"evil.com?.example.com", std::nullopt, std::nullopt},
      {"evil.com\\.example.com", std::nullopt, std::nullopt},
      {"evil.com@.example.com", std::nullopt, std::nullopt},
      {"user@api.example.com", std::nullopt, std::nullopt},
      {"https://api.example.com", std::nullopt, std::nullopt},
      {"api.example.com/", std::nullopt, std::nullopt},
      {"api example.com", std::nullopt, std::nullopt},
      {" api.example.com", std::nullopt, std::nullopt},
      {"api_1.example.com", std::nullopt, std::nullopt},
      {"api.example.com%2f", std::nullopt, std::nullopt},
      {"api..example.com", std::nullopt, std::nullopt},
      {".example.com", std::nullopt, std::nullopt},
      {"example.com.", std::nullopt, std::nullopt},
      {"[::1]:8443", std::nullopt, std::nullopt},
      {"api.example.com:", std::nullopt, std::nullopt},
      {"api.example.com:0", std::nullopt, std::nullopt},
      {"api.example.com:65536", std::nullopt, std::nullopt},
      {"api.example.com:123456", std::nullopt, std::nullopt},
      {"api.example.com:+80", std::nullopt, std::nullopt},
      {"api.example.com:80:80", std::nullopt, std::nullopt},
      {"api.example.com:8a", std::nullopt, std::nullopt},
      {":443", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_server_host(c.text);
    ASSERT_EQ(parsed.has_value(), c.name.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, *c.name) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
  // A NUL inside the text is not the end of the name.
  EXPECT_FALSE(parse_server_host(std::string_view("api.example.com\0.evil", 21)).has_value());
}

}  // namespace
}  // namespace tavo::config
