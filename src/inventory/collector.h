// The operating system's inventory collector: the hardware list (as JSON text, with 4-space
// indentation) and the software list of the inventory document. Each system folder
// (`linux/`, ...) defines `make_collector`; the build picks the folder.
//
//   auto collector = make_collector();
//   std::string hardware = collector->get_register_json();
//   nlohmann::ordered_json software = collector->get_software_inventory();
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tavo::inventory {

class Collector {
 public:
  virtual ~Collector() = default;
  // Every hardware class of the document is present, possibly as an empty list; a failing
  // tool never fails the whole list.
  virtual std::string get_register_json() = 0;
  // Software records; an empty list when the package database cannot be read.
  virtual nlohmann::ordered_json get_software_inventory() = 0;
};

std::unique_ptr<Collector> make_collector();

// This system's package family as its package tool's name: "dpkg", "rpm", or empty text on a
// system that has neither.
std::string package_family_tool();

}  // namespace tavo::inventory
