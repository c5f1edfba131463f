// The asynchronous runtime: event-loop threads (one in the program) that run
// coroutine tasks and all outside I/O, a separate pool for blocking work
// (file dialogs, searches), timers,
// and the small synchronisation primitives that the tasks share.
//
// Tasks are Asio C++20 coroutines (`Task<T>` = asio::awaitable<T>). Errors are
// values; a task must not let an exception escape (spawn() logs and drops one
// as a last resort so that a fault never takes the process down).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace qd {

template <typename T>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// The program's shape: every task and all outside I/O (the bridge's pipes,
// the AI service's sockets, timers) on one event-loop thread, and a pool for
// work that blocks or computes for long (searches, dialogs). One loop thread
// never hands a ready task to another thread: an answer read from a pipe or a
// socket goes on in the task waiting for it at once, where a pool of loop
// threads would wake a sleeping thread for it. Tests also run the runtime
// with several loop threads, so tasks keep to the runtime's primitives and
// never assume they run alone.
inline constexpr size_t kProgramLoopThreads = 1;
inline constexpr size_t kProgramBlockingThreads = 4;

// Worker threads for tasks plus a blocking pool.
class Runtime {
 public:
  Runtime(size_t workers, size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return workers_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task and does not wait for it. An exception that escapes the
  // task is printed as "[runtime] ..." and dropped.
  void spawn(Task<void> task);

  // Stops accepting work and joins the threads (pending tasks are dropped).
  void shutdown();

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  std::atomic<bool> stopped_{false};
};

// Suspends the task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A latch: once opened it stays open; every waiter, present or future, is
// released. Safe to open from any thread.
class Latch {
 public:
  explicit Latch(Executor ex);
  void open();
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  // Completes once the latch is open. Supports cancellation (it can lose a race).
  Task<void> wait();

 private:
  std::atomic<bool> open_{false};
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// The cancel signal of a run: a watch channel of a boolean. The sending side
// (`CancelSender`) sets a value on cancel; the receiving side counts any new
// value, or the loss of the sending side, as a cancel.
class CancelWatch {
 public:
  explicit CancelWatch(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
  CancelWatch() = default;
  // True once a value was sent or the sender is gone.
  bool cancelled() const { return latch_ && latch_->is_open(); }
  // Completes on cancel; never completes for a default-constructed watch.
  Task<void> wait() const;

 private:
  std::shared_ptr<Latch> latch_;
};

class CancelSender {
 public:
  explicit CancelSender(Executor ex);
  ~CancelSender();  // losing the sender counts as a cancel
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;

  void send(bool value);
  bool value() const { return value_.load(); }
  CancelWatch subscribe() const { return CancelWatch(latch_); }

 private:
  std::shared_ptr<Latch> latch_;
  std::atomic<bool> value_{false};
};

// A one-shot reply slot: one value travels from a sender (any thread) to one
// awaiting task. Dropping the slot's sender side without a value closes it.
template <typename T>
class OneShot {
 public:
  explicit OneShot(Executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

  // Delivers the value; a second delivery is ignored. Returns false then.
  bool send(T value) const {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->done) return false;
      state_->done = true;
      state_->value.emplace(std::move(value));
    }
    state_->latch.open();
    return true;
  }
  // Closes the slot without a value (the receiver sees nullopt).
  void close() const {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->done) return;
      state_->done = true;
    }
    state_->latch.open();
  }
  // The value, or nullopt when the slot was closed without one.
  Task<std::optional<T>> receive() const {
    co_await state_->latch.wait();
    std::lock_guard<std::mutex> lock(state_->mutex);
    co_return std::move(state_->value);
  }

 private:
  struct State {
    explicit State(Executor ex) : latch(std::move(ex)) {}
    std::mutex mutex;
    bool done = false;
    std::optional<T> value;
    Latch latch;
  };
  std::shared_ptr<State> state_;
};

// Runs `f` on the blocking pool and resumes the awaiting task with its
// result on the task's own executor. `f` must not throw. The wait can be
// abandoned (a lost race, a cancelled turn): the task then ends at once while
// `f` runs to its end on the pool and its result is dropped, so `f` must own
// or share everything it touches; `keep_alive` is held until `f` has run.
template <typename F, typename R = std::invoke_result_t<F>>
Task<R> run_blocking(asio::thread_pool& pool, F f, std::shared_ptr<const void> keep_alive = nullptr) {
  // The job and the waiting task meet in a shared one-shot slot, so either
  // may finish first. The job is posted in a statement of its own: GCC 12
  // mishandles non-trivial captures inside a co_await operand.
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  OneShot<Value> done(co_await asio::this_coro::executor);
  asio::post(pool, [f = std::move(f), done, keep_alive = std::move(keep_alive)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      done.send(true);
    } else {
      done.send(f());
    }
  });
  std::optional<Value> v = co_await done.receive();
  // Empty only when the wait itself was cancelled; whoever cancelled it has
  // stopped listening for the result.
  if (!v) throw asio::system_error(asio::error::operation_aborted);
  if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

// A first-come-first-served asynchronous lock with one permit.
class FifoLock {
 public:
  explicit FifoLock(Executor ex);

  class Guard {
   public:
    Guard() = default;
    explicit Guard(FifoLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    FifoLock* lock_ = nullptr;
  };

  // Waits for the permit; waiters are served in the order they asked.
  Task<Guard> lock();
  // Takes the permit only when it is free at once.
  std::optional<Guard> try_lock();

 private:
  void unlock();
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// Races `op` against `cancel`. Returns nullopt when cancelled; the cancel wins
// when both are ready, and is looked at before `op` starts.
template <typename T>
Task<std::optional<T>> race_cancel(Task<T> op, const CancelWatch& cancel) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel.cancelled()) co_return std::nullopt;
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  auto r = co_await (wrapped(std::move(op)) || cancel.wait());
  if (cancel.cancelled() || r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Returns false when cancelled (for operations without a value).
Task<bool> race_cancel_void(Task<void> op, const CancelWatch& cancel);

// Runs `op` with a time limit; nullopt when the time ran out first.
template <typename T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  auto r = co_await (wrapped(std::move(op)) || sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Runs a task to completion from a plain thread (tests, start-up code).
template <typename T>
T block_on(Executor ex, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      asio::make_strand(ex),
      [](Task<T> inner, std::promise<T>* p) -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            p->set_value();
          } else {
            p->set_value(co_await std::move(inner));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(task), &promise),
      asio::detached);
  return future.get();
}

}  // namespace qd
