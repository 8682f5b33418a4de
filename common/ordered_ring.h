// Jobs prepared on any thread, taken strictly in their order.
//
// The shape of an ordered parallel writer: job k is the k-th item of a
// source, numbered in the order the items are claimed; worker threads and
// the taking thread prepare jobs, each with a context of its own (a
// reconstructor, an encoder); one thread takes the jobs in number order,
// waiting for job k and never for "whatever finished first". At most
// `capacity` jobs are claimed and not yet taken, so memory is bounded by
// the capacity and not by the number of items.
//
// Five ideas: numbered jobs, a bounded ring of slots, one taker that waits
// for the next number (and prepares jobs itself meanwhile), one lock, one
// condition. A job carries its result or its error as a value: `prepare`
// does not throw.
//
// With no workers nothing is started: `next` prepares each job inline, in
// order, on the calling thread, which is the single-threaded run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace wfx {

template <class Job, class Context>
class OrderedRing {
 public:
  // The next item to prepare, or none at the end; called under the lock,
  // so by one thread at a time, in job order.
  using Source = std::function<std::optional<std::uint64_t>()>;
  // Fills `job` for `item` with the thread's own `context`. The job's
  // earlier content (buffers whose capacity is worth keeping) is there to
  // be reused. Must not throw: errors go into the job.
  using Prepare = std::function<void(Context& context, std::uint64_t item, Job& job)>;

  OrderedRing(std::size_t capacity, unsigned workers, Source source, Prepare prepare)
      : source_(std::move(source)), prepare_(std::move(prepare)), slots_(capacity < 1 ? 1 : capacity) {
    threads_.reserve(workers);
    try {
      for (unsigned t = 0; t < workers; ++t) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~OrderedRing() { stop(); }
  OrderedRing(const OrderedRing&) = delete;
  OrderedRing& operator=(const OrderedRing&) = delete;

  // The next job in order, or null after the last one (or after `stop`).
  // The job stays valid, and its slot taken, until the next call. While
  // the job is not ready, the calling thread prepares further jobs itself.
  Job* next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_) {
      // The job handed out last is done with: its slot is free again.
      holding_ = false;
      slots_[taken_ % slots_.size()].ready = false;
      ++taken_;
      changed_.notify_all();
    }
    Slot& slot = slots_[taken_ % slots_.size()];
    while (!slot.ready) {
      if (Slot* mine = claim()) {
        run(lock, *mine, mine_);
        continue;
      }
      if (stopping_ || (exhausted_ && claimed_ == taken_)) return nullptr;
      changed_.wait(lock);
    }
    holding_ = true;
    return &slot.job;
  }

  // Stops the workers after the jobs they are preparing; `next` returns
  // null from then on.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  struct Slot {
    Job job;
    std::uint64_t item = 0;
    bool ready = false;
  };

  // The slot of the next job when there is one to claim and room for it;
  // with the lock held.
  Slot* claim() {
    if (stopping_ || exhausted_ || claimed_ - taken_ >= slots_.size()) return nullptr;
    const std::optional<std::uint64_t> item = source_();
    if (!item) {
      exhausted_ = true;
      changed_.notify_all();
      return nullptr;
    }
    Slot& slot = slots_[claimed_++ % slots_.size()];
    slot.item = *item;
    return &slot;
  }

  // Prepares the claimed slot without the lock, then marks it ready.
  void run(std::unique_lock<std::mutex>& lock, Slot& slot, Context& context) {
    lock.unlock();
    prepare_(context, slot.item, slot.job);
    lock.lock();
    slot.ready = true;
    changed_.notify_all();
  }

  void work() {
    Context context;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopping_ || exhausted_) return;
      if (Slot* slot = claim()) {
        run(lock, *slot, context);
        continue;
      }
      changed_.wait(lock);
    }
  }

  Source source_;
  Prepare prepare_;
  std::vector<Slot> slots_;
  Context mine_;  // the taking thread's context
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t claimed_ = 0, taken_ = 0;
  bool exhausted_ = false, stopping_ = false, holding_ = false;
};

}  // namespace wfx
