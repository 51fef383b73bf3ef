#include "platform/shared_library.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace tavo::platform {

namespace {

class DlLibrary : public SharedLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const override { return ::dlsym(handle_, name); }

 private:
  // Never closed: a library's code may still be referenced through pointers taken from it, and
  // unloading libraries with static destructors at an arbitrary time is not worth the bytes.
  void* handle_;
};

}  // namespace

StatusOr<const SharedLibrary*> load_shared_library(const std::string& name, int version) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<DlLibrary>> loaded;
  std::string file = shared_library_file(name, version);
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(file); it != loaded.end()) return it->second.get();
  // Only the plain file name: the loader looks in the system's library directories, never in
  // the working directory.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Status::Error("cannot load " + file + ": " + (why ? why : "unknown error"));
  }
  auto& slot = loaded[file];
  slot = std::make_unique<DlLibrary>(handle);
  return slot.get();
}

}  // namespace tavo::platform
