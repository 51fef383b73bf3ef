// The result spool: every final result is on disk before it goes to the server and stays
// there until the server took it, so a server outage, a crash or a kill never loses one.
//
//   ResultSpool spool(agent_root);
//   auto held = spool.write(record);              //
//   "<root>/spool/results/<seq>-<job>-<action>.json" if (sent) spool.remove(*held); // only after
//   the server accepted it
//   ...
//   drain_result_spool(api);                      // later: oldest first, one attempt each
//
// Files are owner-only in an owner-only directory. A spooled result is sent only by the
// process that holds its lock: the writer holds it from creation until it gives up or the
// server accepted; a drain takes it without waiting and skips a result someone else holds.
// The lock ends with its holder, also when that process is killed.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "net/api_service.h"
#include "platform/file_lock.h"

namespace tavo::engine {

class ResultSpool {
 public:
  // A spooled result held by this process.
  struct Held {
    std::filesystem::path file;
    nlohmann::ordered_json record;
    std::unique_ptr<platform::FileLock> lock;
  };

  explicit ResultSpool(const std::filesystem::path& agent_root, Clock& clock = real_clock());

  // Spools the record and returns it held; the name sorts after every earlier result.
  StatusOr<Held> write(const nlohmann::ordered_json& record) const;
  // The spooled results, oldest first.
  std::vector<std::filesystem::path> pending() const;
  // Takes a spooled result without waiting; empty when another process holds it or it is gone.
  std::optional<Held> claim(const std::filesystem::path& file) const;
  // The oldest spooled result of the same action as `ids` (jobId, jobTaskId, jobTaskHardwareId,
  // actionId, stackPosition), held; empty when there is none or another holds it.
  std::optional<Held> claim_for(const nlohmann::ordered_json& ids) const;
  // The server took it: the file goes, then the lock.
  void remove(Held& held) const;

  const std::filesystem::path& directory() const { return dir_; }

 private:
  std::filesystem::path dir_;
  Clock& clock_;
};

// Sends the spooled results oldest first, one attempt each, removing each one the server
// accepted; stops at the first the server does not take now (no answer, a server error, a
// token or rate answer), so later ones never overtake it. One the server refuses for good (any
// other 4xx) is renamed "<name>.refused" and the pass goes on. The number delivered.
int drain_result_spool(net::TavoApiService& api);

}  // namespace tavo::engine
