// The bridge record and the pieces its source files share. Private to
// src/bridge/; the rest of the program sees only bridge.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "bridge/bridge.h"

namespace qd {

// The waiting requests that the lines of one read answered. While a batch is
// open on a thread, answering a request there hands its waiter to the batch
// instead of queueing it; `resume_all` then lets each go on at once, on this
// thread where its executor allows. A request's task so goes on straight
// after the read that answered it, without another turn of the event loop,
// and still only after every line of that read is handled, in order.
class ResumeBatch {
 public:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;  // queued on the waiter's executor
    virtual void go() = 0;      // at once where the executor allows
  };

  ResumeBatch() : outer_(current_) { current_ = this; }
  ~ResumeBatch() { resume_all(); }
  ResumeBatch(const ResumeBatch&) = delete;
  ResumeBatch& operator=(const ResumeBatch&) = delete;

  // Takes the waiter when a batch is open on this thread.
  static bool adopt(std::unique_ptr<Waiter>& waiter) {
    if (current_ == nullptr) return false;
    current_->waiters_.push_back(std::move(waiter));
    return true;
  }

  // Closes the batch and lets its waiters go on; answers given while they
  // run are queued as usual.
  void resume_all() {
    if (current_ == this) current_ = outer_;
    std::vector<std::unique_ptr<Waiter>> waiters;
    waiters.swap(waiters_);
    for (auto& w : waiters) w->go();
  }

 private:
  static thread_local ResumeBatch* current_;
  ResumeBatch* outer_;
  std::vector<std::unique_ptr<Waiter>> waiters_;
};

// One request's wait for its answer. The answer (from the output's read
// handler), the time-out (from `Deadlines`) and the caller's cancellation race
// to end it; the first one wins and the others find it ended. Ending it
// resumes the waiting task on its own executor, without an exception.
class PendingReply {
 public:
  enum class End { kOpen, kAnswered, kTimedOut, kAbandoned };

  // Delivers the outcome; false when the request has already ended.
  bool answer(BridgeResult r) { return finish(End::kAnswered, &r); }
  bool time_out() { return finish(End::kTimedOut, nullptr); }

  // Completes (signature void()) once the request has ended. Supports
  // per-operation cancellation (a cancelled turn abandons the request).
  template <typename Token>
  static auto async_wait(std::shared_ptr<PendingReply> p, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [p = std::move(p)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock<std::mutex> lock(p->mutex_);
          if (p->end_ != End::kOpen) {
            lock.unlock();
            asio::post(std::move(handler));
            return;
          }
          p->waiter_ = std::make_unique<Resume<decltype(handler)>>(std::move(handler));
          if (slot.is_connected()) {
            slot.assign([p](asio::cancellation_type) { p->finish(End::kAbandoned, nullptr); });
          }
        },
        token);
  }

  // How the request ended, and its outcome when answered.
  End end() {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_;
  }
  BridgeResult take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(*value_);
  }

 private:
  using Waiter = ResumeBatch::Waiter;
  template <typename Handler>
  struct Resume final : Waiter {
    explicit Resume(Handler h) : handler(std::move(h)) {}
    // Deferred, not posted: the waiting task goes on on this worker next
    // instead of waking another one.
    void resume() override { asio::defer(std::move(handler)); }
    void go() override { asio::dispatch(std::move(handler)); }
    Handler handler;
  };

  bool finish(End how, BridgeResult* r) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (end_ != End::kOpen) return false;
      end_ = how;
      if (r != nullptr) value_.emplace(std::move(*r));
      waiter = std::move(waiter_);
    }
    if (waiter && !ResumeBatch::adopt(waiter)) waiter->resume();
    return true;
  }

  std::mutex mutex_;
  End end_ = End::kOpen;
  std::optional<BridgeResult> value_;
  std::unique_ptr<Waiter> waiter_;
};

// The time-outs of all of a bridge's requests on one timer, armed for the
// earliest deadline. A request that ends in time only leaves the list; the
// timer is moved only when a new deadline comes before the armed one, so the
// usual request (30 s, answered in microseconds) costs no timer operation.
class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  using Clock = std::chrono::steady_clock;
  using Entry = std::multimap<Clock::time_point, std::shared_ptr<PendingReply>>::iterator;

  explicit Deadlines(const Executor& ex) : timer_(ex) {}

  Entry add(Clock::time_point at, std::shared_ptr<PendingReply> reply);
  void remove(Entry entry);

 private:
  void arm(Clock::time_point at);  // mutex_ held
  void on_timer(uint64_t arming);

  std::mutex mutex_;
  std::multimap<Clock::time_point, std::shared_ptr<PendingReply>> entries_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_;
  uint64_t arming_ = 0;
};

// One started bridge process and the two ends of its pipes, driven by the
// runtime's event loop: the output is read by a chain of asynchronous reads
// (see process.cpp), lines are written at once when the pipe has room and
// queued behind each other when it has not. The last owner to let go kills
// and reaps a process nobody reaped yet, so no bridge outlives the record that
// started it.
class ChildProc : public std::enable_shared_from_this<ChildProc> {
 public:
  ChildProc(pid_t pid, const Executor& ex) : pid_(pid), output_(ex), input_(ex) {}
  // Takes both pipe ends (closing them on failure) onto the event loop.
  Status open(int stdin_fd, int stdout_fd);
  ~ChildProc();
  ChildProc(const ChildProc&) = delete;
  ChildProc& operator=(const ChildProc&) = delete;

  pid_t pid() const { return pid_; }
  asio::posix::stream_descriptor& output() { return output_; }

  // Writes one whole line; lines never interleave. When the pipe takes it at
  // once (the usual case) the outcome is there on return; otherwise the slot
  // gets it once the line is out or the pipe broke. The error is the
  // operating system's text.
  struct Written {
    std::optional<Status> now;
    std::optional<OneShot<Status>> later;
  };
  Written write_line(std::string line, const Executor& ex);

  // SIGKILL and wait for this pid only. Does not need the write lock, so a
  // line queued for a child that stopped reading then fails with EPIPE.
  void terminate_and_reap();

 private:
  struct Job {
    std::string bytes;
    size_t done = 0;
    OneShot<Status> slot;
  };
  void write_next();  // write_mutex_ held
  void on_written(const asio::error_code& ec, size_t n);

  const pid_t pid_;
  asio::posix::stream_descriptor output_;
  std::mutex write_mutex_;
  asio::posix::stream_descriptor input_;  // guarded by write_mutex_
  std::deque<Job> queue_;                 // guarded by write_mutex_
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
  std::map<uint64_t, std::shared_ptr<PendingReply>> pending;

  std::atomic<uint64_t> next_id{1};

  // Made with the first request that has a time-out.
  std::mutex deadlines_mutex;
  std::shared_ptr<Deadlines> deadlines;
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

// Writes one request line (compact JSON + "\n") to the stored process:
// the outcome now, or (when the pipe is full) a slot that gets the write's.
struct SentLine {
  std::optional<Result<void, BridgeError>> now;
  std::optional<OneShot<Status>> later;
};
// One request's line: the text dump() writes for {id, jsonrpc, method,
// params}, and a newline.
std::string request_line(uint64_t id, std::string_view method, const json::Value& params);
SentLine send_line(Bridge& b, std::string line, const Executor& ex);
// The request error of a failed write.
BridgeError write_error(const std::string& os_text);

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
