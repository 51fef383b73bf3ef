// The generic status sender for the length of one file action: started with the action record
// as job data and kill allowed, stopped when the scope ends, whatever way it ends.
//
//   GenericStatusScope status(api, action_config);
//   status->update_progress(done, total);
//   if (status->got_kill_from_server()) return stopped();
#pragma once

#include <nlohmann/json.hpp>

#include "common/action_record.h"
#include "net/status_update.h"

namespace tavo::net {
class TavoApiService;
}

namespace tavo::actions {

class GenericStatusScope {
 public:
  GenericStatusScope(net::TavoApiService& api, const ActionRecord& record);
  ~GenericStatusScope();
  GenericStatusScope(const GenericStatusScope&) = delete;
  GenericStatusScope& operator=(const GenericStatusScope&) = delete;

  net::GenericStatusUpdate* operator->() { return &status_; }

 private:
  net::GenericStatusUpdate& status_;
};

// The record as the status reports carry it: an archive password is not sent back with every
// report.
nlohmann::ordered_json status_job_data(const nlohmann::ordered_json& action_config);

}  // namespace tavo::actions
