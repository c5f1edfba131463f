// The bridge record and the pieces its source files share. Private to
// src/bridge/; the rest of the program sees only bridge.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge.h"

namespace qd {

// One started bridge process. The writing end of its standard input lives
// here; the reading end of its standard output belongs to the reader thread.
// The last owner to let go kills and reaps a process nobody reaped yet, so no
// bridge outlives the record that started it.
class ChildProc {
 public:
  ChildProc(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  ~ChildProc();
  ChildProc(const ChildProc&) = delete;
  ChildProc& operator=(const ChildProc&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of `bytes`; serialised so that lines never interleave. The
  // error is the operating system's text.
  Status write_all(std::string_view bytes);
  // SIGKILL and wait for this pid only. Does not need the write lock, so a
  // writer blocked on a child that stopped reading is released with EPIPE.
  void terminate_and_reap();

 private:
  const pid_t pid_;
  const int stdin_fd_;
  std::mutex write_mutex_;
  std::mutex reap_mutex_;
  bool reaped_ = false;  // guarded by reap_mutex_
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(BridgeSettings s, BridgeListener l, BridgeEnv e)
      : listener(std::move(l)), env(std::move(e)), settings(std::move(s)) {}

  const BridgeListener listener;
  const BridgeEnv env;

  std::mutex settings_mutex;
  BridgeSettings settings;

  // Held only to copy, store or take out the process; writes use the
  // process's own lock.
  std::mutex child_mutex;
  std::shared_ptr<ChildProc> child;

  std::mutex pending_mutex;
  std::map<uint64_t, OneShot<BridgeResult>> pending;

  std::atomic<uint64_t> next_id{1};
  std::atomic<uint64_t> generation{0};

  // Serialises each state change with its publication so the page never
  // ends on an older state; the states lock itself is never held across the
  // listener.
  std::mutex publish_mutex;
  std::mutex states_mutex;
  BridgeState shown;
  BridgeState base;

  std::mutex catalogue_mutex;
  std::vector<json::Value> catalogue;

  // Number of long-running applies in flight.
  std::atomic<int64_t> solving{0};
};

// Changes the pair under the states lock and publishes a changed shown state.
// `change` gets (shown, base).
void update_states(Bridge& b, const std::function<void(BridgeState&, BridgeState&)>& change);

// Base state change with the overlay rule (a Busy/Stuck shown state stays).
void follow_base(BridgeState& shown, BridgeState& base, BridgeState s);

// The state a session-status answer stands for.
BridgeState session_status_state(const json::Value& status);

// The attach outcome moves the base state; never replaces Failed.
void apply_attach_outcome(Bridge& b, const BridgeResult& r);

// Writes one request line (compact JSON + "\n").
Result<void, BridgeError> send_line(Bridge& b, const json::Value& value);

// Starts the ready task on the bridge's executor.
void spawn_ready_task(const std::shared_ptr<Bridge>& b, uint64_t generation);

inline constexpr uint64_t kAttachTimeoutS = 60;
inline constexpr uint64_t kDescribeTimeoutS = 30;
inline constexpr uint64_t kPingTimeoutS = 3;
inline constexpr uint64_t kPreviewTimeoutS = 150;
inline constexpr uint64_t kApplyTimeoutS = 60;
inline constexpr uint64_t kLongApplyTimeoutS = 172800;
inline constexpr uint64_t kStatusTimeoutS = 30;
inline constexpr uint64_t kInstallationsTimeoutS = 30;
inline constexpr uint64_t kSolverStopTimeoutS = 60;

}  // namespace qd
