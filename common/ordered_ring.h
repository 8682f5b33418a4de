// Jobs prepared on any thread, taken strictly in their order.
//
// The shape of an ordered parallel writer: job k is the k-th item of a
// source, numbered in the order the items are claimed; worker threads and
// the taking thread prepare jobs, each with a context of its own (a
// reconstructor, an encoder); one thread takes the jobs in number order,
// waiting for job k and never for "whatever finished first". At most
// `capacity` jobs are claimed and not yet taken (and the taker holds one
// more), so memory is bounded by the capacity and not by the number of
// items.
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

  // Swaps the next job in order into `job` and frees its slot, whose job
  // is now the caller's old one (its buffers are reused for a later job);
  // false after the last one (or after `stop`). While the next job is not
  // ready, the calling thread prepares further jobs itself.
  bool next(Job& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[taken_ % slots_.size()];
    while (!slot.ready) {
      if (Slot* mine = claim()) {
        run(lock, *mine, mine_);
        continue;
      }
      if (stopping_ || (exhausted_ && claimed_ == taken_)) return false;
      changed_.wait(lock);
    }
    std::swap(job, slot.job);
    slot.ready = false;
    ++taken_;
    changed_.notify_all();
    return true;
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
  bool exhausted_ = false, stopping_ = false;
};

}  // namespace wfx
