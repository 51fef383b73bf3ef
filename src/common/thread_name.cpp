/*
 * Keeps one name per thread in a thread_local string; a thread whose name is empty reads as
 * "Thread".
 */
#include "common/thread_name.h"

namespace tavo {

namespace {
thread_local std::string current_name;
}

void set_thread_name(const std::string& name) {
  current_name = name;
}

const std::string& thread_name() {
  if (current_name.empty()) {
    static const std::string kUnnamed = "Thread";
    return kUnnamed;
  }
  return current_name;
}

}  // namespace tavo
