#include "platform/process_lookup.h"

#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>

#include <string>
#include <vector>

namespace tavo::platform {

std::optional<ProcessIdentity> first_process_named(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // proc_listallpids answers with the number of ids when given no buffer.
  int count = proc_listallpids(nullptr, 0);
  if (count <= 0) return std::nullopt;
  std::vector<pid_t> pids(static_cast<size_t>(count) + 64);
  int n = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; i < n && i < static_cast<int>(pids.size()); ++i) {
    // The full name (up to 2 * MAXCOMLEN), not the 16-byte command name of the BSD info.
    char buf[2 * MAXCOMLEN + 1] = {};
    if (proc_name(pids[i], buf, sizeof buf) <= 0 || name != buf) continue;
    proc_bsdinfo info{};
    if (proc_pidinfo(pids[i], PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) continue;
    if (info.pbi_status == SZOMB) continue;
    return ProcessIdentity{pids[i], info.pbi_start_tvsec * 1000000ull + info.pbi_start_tvusec};
  }
  return std::nullopt;
}

}  // namespace tavo::platform
