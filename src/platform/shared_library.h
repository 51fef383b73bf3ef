// Libraries that are loaded when first needed rather than when the process starts, so that the
// service and its idle children do not carry code that only a rare action uses.
//
//   auto library = load_shared_library("rnp", 0);   // librnp.so.0 on Linux
//   if (library.ok()) auto* fn = (*library)->symbol("rnp_ffi_create");
#pragma once

#include <string>

#include "common/result.h"

namespace tavo::platform {

class SharedLibrary {
 public:
  virtual ~SharedLibrary() = default;
  // The address of an exported symbol, or nullptr when the library has none of that name.
  virtual void* symbol(const char* name) const = 0;
};

// Loads the library of base name `name` ("rnp") and interface version `version` the way the
// system's loader finds a linked library. A loaded library stays for the life of the process;
// loading it again returns the same one.
StatusOr<const SharedLibrary*> load_shared_library(const std::string& name, int version);

// The file name the system gives that library version ("librnp.so.0").
std::string shared_library_file(const std::string& name, int version);

}  // namespace tavo::platform
