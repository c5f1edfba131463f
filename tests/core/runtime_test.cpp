/*
 * Exercises the coroutine runtime with real threads and short real delays. A test builds a
 * Runtime, creates its primitives on that runtime's executor, and uses block_on to carry a task's
 * result back to the test thread. Cancellation, timeout and a closed slot all show up as an empty
 * optional. Long operations are paired with much smaller time bounds, so an early return cannot be
 * confused with normal completion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"

namespace qd {
namespace {

using namespace std::chrono_literals;

// Both parameters are taken by value and so live in the coroutine frame across the sleep.
Task<int> slow_value(int v, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return v;
}

TEST(Runtime, RaceCancelReturnsValueWhenNotCancelled) {
  Runtime rt(2, 1);
  CancelSender sender(rt.executor());
  auto watch = sender.subscribe();
  auto r = block_on(rt.executor(), race_cancel(slow_value(5, 10ms), watch));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

TEST(Runtime, CancelEndsAWaitAtOnce) {
  Runtime rt(2, 1);
  CancelSender sender(rt.executor());
  auto watch = sender.subscribe();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    sender.send(true);
  });
  const auto start = std::chrono::steady_clock::now();
  // The operation would take 10 s and the cancel comes after about 30 ms, so finishing under 5 s
  // shows that the wait was cut short.
  auto r = block_on(rt.executor(), race_cancel(slow_value(5, 10s), watch));
  t.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Runtime, CancelWinsWhenBothAreReadyAndIsCheckedFirst) {
  Runtime rt(2, 1);
  CancelSender sender(rt.executor());
  auto watch = sender.subscribe();
  sender.send(true);
  std::atomic<bool> started{false};
  // This lambda may capture by reference because `op` is a named local that outlives block_on. The
  // flag staying false shows that creating the task runs none of its body.
  auto op = [&]() -> Task<int> {
    started = true;
    co_return 1;
  };
  EXPECT_FALSE(block_on(rt.executor(), race_cancel(op(), watch)).has_value());
  EXPECT_FALSE(started.load());
}

TEST(Runtime, LosingTheSenderCountsAsCancel) {
  Runtime rt(2, 1);
  // Declared outside the block so that it outlives the sender, whose destruction alone has to flip
  // it to cancelled.
  CancelWatch watch;
  {
    CancelSender sender(rt.executor());
    watch = sender.subscribe();
    EXPECT_FALSE(watch.cancelled());
  }
  EXPECT_TRUE(watch.cancelled());
  EXPECT_FALSE(block_on(rt.executor(), race_cancel(slow_value(1, 10s), watch)).has_value());
}

TEST(Runtime, OneShotDeliversOnceAndCloseYieldsNothing) {
  Runtime rt(2, 1);
  OneShot<std::string> slot(rt.executor());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(slot.send("hello"));
    EXPECT_FALSE(slot.send("again"));
  });
  auto v = block_on(rt.executor(), slot.receive());
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a joinable
  // thread terminates the process.
  t.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "hello");

  OneShot<std::string> closed(rt.executor());
  // Closing without a send still completes the receive, with no value, so a receiver is not left
  // waiting.
  closed.close();
  EXPECT_FALSE(block_on(rt.executor(), closed.receive()).has_value());
}

TEST(Runtime, FifoLockServesWaitersInOrder) {
  // One worker thread: each task reaches its wait before the next one starts,
  // so the waiters queue in a known order however slow the machine is.
  Runtime rt(1, 1);
  FifoLock lock(rt.executor());
  // Holding the lock here keeps every spawned task from passing lock() until the release below.
  auto first = lock.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(lock.try_lock().has_value());

  std::mutex m;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    // Coroutine lambdas must not capture: the lambda object dies at the first
    // suspension, so everything the task needs travels as parameters.
    rt.spawn([](FifoLock& lk, std::mutex& mu, std::vector<int>& ord, std::atomic<int>& dn, int n) -> Task<void> {
      auto g = co_await lk.lock();
      {
        std::lock_guard<std::mutex> l(mu);
        ord.push_back(n);
      }
      // The guard lives to the end of the coroutine, so the lock stays held during this sleep and
      // while the counter is raised.
      co_await sleep_for(1ms);
      ++dn;
    }(lock, m, order, done, i));
  }
  first->release();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Once all eight are counted no task writes to `order` again, so it can be read below without
  // the mutex.
  ASSERT_EQ(done.load(), 8);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Runtime, RunBlockingAndTimeout) {
  Runtime rt(2, 2);
  auto v = block_on(rt.executor(), run_blocking(rt.blocking_pool(), [] { return std::string("done"); }));
  EXPECT_EQ(v, "done");
  EXPECT_FALSE(block_on(rt.executor(), with_timeout(slow_value(1, 10s), 20ms)).has_value());
  // A timeout would turn into 0 here, which differs from the expected 3.
  EXPECT_EQ(block_on(rt.executor(), with_timeout(slow_value(3, 1ms), 5s)).value_or(0), 3);
}

TEST(Runtime, AnAbandonedBlockingWaitEndsAtOnceAndTheJobFinishesAlone) {
  Runtime rt(2, 1);
  std::promise<void> gate;
  // A shared_future can be copied along with the lambda that captures it, which a plain future
  // cannot.
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> ran{false};
  auto kept = std::make_shared<int>(7);
  std::weak_ptr<int> watch_kept = kept;
  CancelSender sender(rt.executor());
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    sender.send(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto job = [open, &ran] {
    open.wait();
    ran = true;
    return std::string(4096, 'x');
  };
  // Moving `kept` in leaves the weak pointer as the test's only view of it, so expiry tells when
  // the blocking side has let go.
  auto r = block_on(rt.executor(),
                    race_cancel(run_blocking(rt.blocking_pool(), job, std::move(kept)), sender.subscribe()));
  stopper.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Certain, not a matter of timing: the gate is still shut, so the job cannot have got past its
  // wait.
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(watch_kept.expired());  // the job still holds what it needs
  gate.set_value();
  // Waits for the release and not just for `ran`, since the job refers to that local and the test
  // must not return while it is in use.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!watch_kept.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(watch_kept.expired());
  // The pool serves later jobs as before, with and without a result.
  EXPECT_EQ(block_on(rt.executor(), run_blocking(rt.blocking_pool(), [] { return std::string(64, 'y'); })),
            std::string(64, 'y'));
  int side = 0;
  block_on(rt.executor(), run_blocking(rt.blocking_pool(), [&side] { side = 3; }));
  EXPECT_EQ(side, 3);
}

}  // namespace
}  // namespace qd
