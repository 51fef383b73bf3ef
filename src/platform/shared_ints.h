// Two 32-bit integers shared between the service and one action child: the result flag
// (1 not sent, 2 sent) and the child state (0 to 3). They live in a small shared-memory
// object that the child inherits as a descriptor.
//
//   auto shared = SharedInts::create();       // parent
//   shared->set_result_flag(1);
//   ... child: SharedInts::attach(fd)->set_result_flag(2);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace tavo::platform {

class SharedInts {
 public:
  static StatusOr<std::shared_ptr<SharedInts>> create();
  static StatusOr<std::shared_ptr<SharedInts>> attach(UniqueFd fd);
  ~SharedInts();
  SharedInts(const SharedInts&) = delete;
  SharedInts& operator=(const SharedInts&) = delete;

  int32_t result_flag() const { return cells_[0].load(); }
  void set_result_flag(int32_t v) { cells_[0].store(v); }
  int32_t child_state() const { return cells_[1].load(); }
  void set_child_state(int32_t v) { cells_[1].store(v); }

  int fd() const { return fd_.get(); }

 private:
  SharedInts(UniqueFd fd, std::atomic<int32_t>* cells) : fd_(std::move(fd)), cells_(cells) {}
  UniqueFd fd_;
  std::atomic<int32_t>* cells_;
};

}  // namespace tavo::platform
