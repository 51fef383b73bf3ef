#include "platform/process_tree.h"

#include <signal.h>

#include <map>
#include <set>
#include <thread>

#include "platform/posix/process_table.h"

namespace tavo::platform {

namespace {

// Live descendants of the processes in `roots`, parents before children.
std::vector<ProcessIdentity> descendants_of(const std::vector<ProcessIdentity>& roots) {
  std::multimap<pid_t, ProcessIdentity> children;
  for (const auto& p : internal::list_processes()) children.emplace(p.ppid, p.id);
  std::vector<ProcessIdentity> out;
  std::set<pid_t> seen;
  std::vector<pid_t> queue;
  for (const auto& r : roots) {
    seen.insert(r.pid);
    queue.push_back(r.pid);
  }
  for (size_t i = 0; i < queue.size(); ++i) {
    auto [first, last] = children.equal_range(queue[i]);
    for (auto it = first; it != last; ++it) {
      if (!seen.insert(it->second.pid).second) continue;
      out.push_back(it->second);
      queue.push_back(it->second.pid);
    }
  }
  return out;
}

bool same_process(const ProcessIdentity& p) {
  auto now = process_identity(p.pid);
  return now && (p.start_time == 0 || now->start_time == p.start_time);
}

}  // namespace

SignalOutcome kill_if_same(const ProcessIdentity& who) { return signal_if_same(who, SIGKILL); }

std::vector<ProcessIdentity> process_and_descendants(pid_t pid) {
  auto self = process_identity(pid);
  std::vector<ProcessIdentity> out{self.value_or(ProcessIdentity{pid, 0})};
  if (!self) return out;
  auto rest = descendants_of(out);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<ProcessIdentity> kill_process_tree(std::vector<ProcessIdentity> tree,
                                               const KillTreeOptions& options) {
  for (int pass = 0; pass < options.passes && !tree.empty(); ++pass) {
    std::vector<ProcessIdentity> left;
    for (const auto& p : tree) {
      if (signal_if_same(p, SIGKILL) != SignalOutcome::kGone) left.push_back(p);
    }
    // Children forked between the listing and the kill. A killed parent's children are
    // reparented, so they are found only while their parent still exists; the listing at
    // the start is what catches the rest.
    auto late = descendants_of(left);
    left.insert(left.end(), late.begin(), late.end());
    tree = std::move(left);
    if (tree.empty() || pass + 1 == options.passes) break;
    if (options.sleep) {
      if (!options.sleep(options.pause)) break;
    } else {
      std::this_thread::sleep_for(options.pause);
    }
  }
  // Processes that died during the last pause are not left over.
  std::erase_if(tree, [](const ProcessIdentity& p) { return !same_process(p); });
  return tree;
}

}  // namespace tavo::platform
