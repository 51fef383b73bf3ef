// Job handling: each main-loop pass starts one JobHandler thread that fetches a job and runs
// its actions one after the other, each in an action child under a time budget, until the
// server answers "finish".
//
// At service stop every handler's action child is killed with everything it started, and
// handler waits end at once: handler threads never hold up the end of the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/action_record.h"
#include "common/result.h"
#include "core/service_parts.h"
#include "platform/child_process.h"

namespace tavo::core {

class JobHandlers;

// Runs `body` on a thread of its own that nobody joins; an error when the system has no thread to
// give. Injectable so that tests can make thread creation fail.
using ThreadStarter = std::function<Status(std::function<void()> body)>;
Status start_detached_thread(std::function<void()> body);

class JobHandler : public std::enable_shared_from_this<JobHandler> {
 public:
  JobHandler(TavoService& service, JobHandlers& owner, std::string name);

  // Starts the handler's thread; an error when none could be made.
  Status start(const ThreadStarter& start_thread);
  bool is_alive() const { return alive_; }
  const std::string& name() const { return name_; }
  // The running-jobs entry of this handler, when it holds a positive job id.
  std::optional<nlohmann::ordered_json> job_ids() const;
  void kill_action_subprocess();

  // One action record, read where it arrived; the seconds to wait before fetching the next.
  int process(ActionRecord record);
  bool finish_job() const { return finish_job_; }

  // A fetched answer: read into a typed record, or refused with the reason why it could not be.
  struct Fetched {
    bool ok = false;
    nlohmann::ordered_json raw;
    StatusOr<ActionRecord> record = Status::Error("nothing fetched");
    bool already_processed = false;
  };
  Fetched call_get_next_job();
  Fetched call_get_next_action_for_job();
  // Processes a fetched record, or answers one that cannot be read with the reason (when its
  // ids allow); the seconds to wait before fetching the next one.
  int process_fetched(const Fetched& fetched);

 private:
  void run();
  void set_ids(const ActionIds& ids);
  int refuse_invalid(const nlohmann::ordered_json& raw, const std::string& why);
  int run_action(ActionRecord record);
  // Sends the spooled result of the record's action that its child left behind; false when
  // there is none.
  bool deliver_spooled(const nlohmann::ordered_json& record);
  void report(const nlohmann::ordered_json& record, const std::string& msg,
              std::optional<std::string> error_code);

  TavoService& service_;
  JobHandlers& owner_;
  std::string name_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> finish_job_{false};
  mutable std::mutex mu_;  // guards the ids and the child
  std::optional<long long> job_id_, job_task_id_, job_task_hardware_id_;
  std::unique_ptr<platform::ChildProcess> action_subprocess_;
};

class JobHandlers final : public JobScheduler {
 public:
  explicit JobHandlers(ThreadStarter start_thread = start_detached_thread)
      : start_thread_(std::move(start_thread)) {}

  int call_server_for_next_job(TavoService& service) override;
  void kill_running_actions() override;

  nlohmann::ordered_json get_all_job_ids() const;
  // Registers a handler that the caller drives itself; the poll registers and starts its own.
  // Tests use it for a handler that holds job ids, or one that has ended but is still listed.
  void add_job_handler(std::shared_ptr<JobHandler> handler);
  void remove_job_handler(const JobHandler* handler);
  size_t size() const;

  std::mutex next_job_api_lock;

 private:
  ThreadStarter start_thread_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<JobHandler>> job_handlers_;
  int started_ = 0;
};

}  // namespace tavo::core
