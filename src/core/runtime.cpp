#include "core/runtime.h"

#include <exception>

#include <asio/strand.hpp>

#include "core/log.h"

namespace qd {

Runtime::Runtime(size_t workers, size_t blocking_threads) : workers_(workers), blocking_(blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task) {
  // Each task runs on its own strand: the parts of a race (`||`) then never run
  // at the same time, so a cancellation signal is never emitted while its slot
  // is being installed on another thread.
  asio::co_spawn(asio::make_strand(workers_), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log_line("runtime", std::string("task failed: ") + ex.what());
    } catch (...) {
      log_line("runtime", "task failed");
    }
  });
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Latch::Latch(Executor ex) : channel_(std::move(ex), 1) {}

void Latch::open() {
  if (open_.exchange(true, std::memory_order_acq_rel)) return;
  // Closing the channel releases every pending and future receive at once.
  channel_.close();
}

Task<void> Latch::wait() {
  if (is_open()) co_return;
  auto [ec, unused] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)unused;
  co_return;
}

Task<void> CancelWatch::wait() const {
  if (!latch_) {
    // Never cancelled: wait until the awaiting race cancels us.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  co_await latch_->wait();
}

CancelSender::CancelSender(Executor ex) : latch_(std::make_shared<Latch>(std::move(ex))) {}

CancelSender::~CancelSender() { latch_->open(); }

void CancelSender::send(bool value) {
  value_.store(value);
  latch_->open();
}

FifoLock::FifoLock(Executor ex) : channel_(std::move(ex), 1) { channel_.try_send(asio::error_code{}, true); }

Task<FifoLock::Guard> FifoLock::lock() {
  co_await channel_.async_receive(asio::use_awaitable);
  co_return Guard(this);
}

std::optional<FifoLock::Guard> FifoLock::try_lock() {
  bool got = false;
  channel_.try_receive([&got](asio::error_code, bool) { got = true; });
  if (!got) return std::nullopt;
  return Guard(this);
}

void FifoLock::unlock() {
  // Hands the permit to the longest waiter, or leaves it in the channel.
  channel_.try_send(asio::error_code{}, true);
}

Task<bool> race_cancel_void(Task<void> op, const CancelWatch& cancel) {
  auto wrapped = [](Task<void> inner) -> Task<bool> {
    co_await std::move(inner);
    co_return true;
  };
  auto r = co_await race_cancel<bool>(wrapped(std::move(op)), cancel);
  co_return r.has_value();
}

}  // namespace qd
