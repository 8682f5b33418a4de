// Work that the committing thread hands back to the preparing threads: the
// rows of a container being written, to be written at their place, or its
// deflated chunks, to be gathered and compressed
// (export/container/chunked_images.h).
//
// The HDF5 library serialises its calls, so one thread, the committing
// one, makes them all, in order. What is heavy needs no library: writing
// an event's rows at the address the library gave their chunk, or
// gathering a chunk's rows from the events' images, shuffling and
// deflating them. Those go into this queue as tasks; every preparing
// thread runs the tasks it finds queued after encoding each event (the
// committing thread too, when it prepares an event itself), and the
// committing thread waits for a task only when too many wait or it must
// hand a chunk to the library, running it itself when nobody took it yet.
// Tasks that write into the file run one at a time. With one thread no
// thread is started: the committing thread runs every task, in the same
// order of library calls.
//
// The images of events travel to the tasks as Pixels, taken from the
// preparing thread's image without a copy and freed once the tasks holding
// their rows are done (the allocator hands the next image that memory).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "export/sink.h"

namespace wfx::container {

// The pages of one event's image (the container sink's Encoded value).
struct Pixels final : Encoded {
  std::uint64_t pages = 0, rows = 0, cols = 0;
  std::vector<float> data;  // pages x rows x cols
  std::uint32_t checksum = 0;  // of `data` (formats/container.h)
};

class WorkQueue {
 public:
  class Task {
   public:
    virtual ~Task() = default;
    // Does the work; failures are kept in the task, never raised.
    virtual void run() noexcept = 0;

   protected:
    // A task that writes into a file runs while no other such task does:
    // two threads writing into one file take turns at the kernel's lock of
    // it anyway, the waiting one spinning. A thread that finds one running
    // goes on preparing its events and leaves the writes to it.
    explicit Task(bool writes = false) : writes_(writes) {}

   private:
    friend class WorkQueue;
    enum class State { idle, queued, running, done };
    State state_ = State::idle;
    const bool writes_;
  };

  // Queues `task` (idle or done before: a task may be posted again).
  void post(std::shared_ptr<Task> task);
  // Runs the tasks queued, until none is left or the next one writes while
  // another thread writes.
  void help();
  // Returns once `task` is done: runs it here when no thread took it yet
  // (once no other thread writes, when it writes), else waits for the
  // thread that did. A task never posted is done.
  void wait(Task& task);
  // Whether `task` is done (or was never posted), without waiting.
  bool done(Task& task);
  // Takes `task` out of the queue unless a thread took it, then waits for
  // that thread: afterwards no thread touches it.
  void withdraw(Task& task);

 private:
  // Runs `task`, taken off the queue, with the lock released meanwhile.
  void run(std::unique_lock<std::mutex>& lock, Task& task);

  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Task>> queued_;
  // queued_.size(), read without the lock: most events find nothing queued.
  std::atomic<std::size_t> queued_count_{0};
  bool writing_ = false;  // a task that writes is running
};

}  // namespace wfx::container
