// Who is logged on: the output of macOS's `who -u` and a Linux login records file (utmp), as the
// logon events read them. The first byte picks the reader, the rest is the tool's output or the
// file's bytes.
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/login_sessions.h"
#include "platform/macos/who_output.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

namespace {

// A fixed "now", so that the year a `who` stamp is placed in does not depend on the day of the
// run.
const WallTime kNow = WallTime(std::chrono::seconds(1781510400));  // 2026-06-15

void check(const std::vector<platform::LoginLine>& lines) {
  for (const auto& line : lines) {
    if (line.username.empty()) std::abort();
    if (line.idle_seconds && *line.idle_seconds < 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::pick_reader(data, size, 2);
  if (!input) return 0;
  if (input->reader == 0) {
    check(platform::macos_who::parse_who_u(input->text, kNow));
    return 0;
  }
  auto file = fuzz::scratch_dir() / "utmp";
  fuzz::write_file(file, input->text);
  if (auto lines = platform::read_login_lines({.utmp = file}, kNow); lines.ok()) check(*lines);
  return 0;
}
