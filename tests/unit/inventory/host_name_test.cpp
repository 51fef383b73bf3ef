#include "inventory/host_name.h"

#include <gtest/gtest.h>

namespace tavo::inventory {
namespace {

TEST(SanitizeHostnameTest, DisplayNamesBecomeDnsLabels) {
  const std::string seventy(70, 'a');
  std::string cut_at_hyphen = std::string(62, 'b') + "-c";  // the 63rd character is "-"
  struct {
    std::string name;
    std::string label;
  } cases[] = {
      {"Büro Mac", "Buero-Mac"},
      {"Café Rechner", "Cafe-Rechner"},
      {"Ærø Studio", "Aeroe-Studio"},
      {"Office's MacBook Pro", "Offices-MacBook-Pro"},
      {"Office\u2019s MacBook Pro", "Offices-MacBook-Pro"},
      {"Straße Größe", "Strasse-Groesse"},
      {"Åse's Ĳssel Mac", "Aases-IJssel-Mac"},
      {"e\u0301te\u0301", "ete"},  // combining accents
      {"  --Mac  (2)--  ", "Mac-2"},
      {"★☆★", ""},
      {"", ""},
      {seventy, std::string(63, 'a')},
      {cut_at_hyphen, std::string(62, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_hostname(c.name), c.label) << c.name;
}

TEST(SplitHostNameTest, FirstPartIsTheHostRestTheDomain) {
  EXPECT_EQ(split_host_name("web1.corp.example.com"),
            std::make_pair(std::string("web1"), std::string("corp.example.com")));
  EXPECT_EQ(split_host_name("web1"), std::make_pair(std::string("web1"), std::string()));
}

}  // namespace
}  // namespace tavo::inventory
