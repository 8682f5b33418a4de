// Making many descriptors durable at once, without waiting for each.
//
// Linux native AIO runs fsync and fdatasync asynchronously: io_submit hands
// the kernel a set of sync requests and returns at once; the kernel carries
// them out in its own workers while this process goes on computing the next
// events, and io_getevents collects one result per request later. The
// process itself stays single-threaded: nothing of it runs concurrently,
// only the disk and the kernel do. The requests' results are the ordinary
// fsync/fdatasync results, so each file's durability rests on the plain
// per-file guarantee, not on how a file system orders its journal.
//
// Where the kernel offers no AIO context (built without it, or the
// system-wide limit /proc/sys/fs/aio-max-nr reached) or refuses a request,
// requests are carried out synchronously as they are started, which costs
// waiting time but nothing else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <vector>

#include "common/descriptor.h"

namespace wfx::publish {

class Syncer {
 public:
  enum class Kind {
    // The data of a file and what is needed to read it back (fdatasync).
    // Carried out synchronously, all `data` requests of one start on one
    // file system share a single syncfs through the first of them.
    data,
    // The same, but never through syncfs: for file systems that are not
    // trusted with it (see publish.h).
    data_alone,
    // Everything of a file or folder, its entries included (fsync).
    everything,
  };
  // A file or folder to sync, borrowed: its owner keeps it open until
  // `wait`.
  struct Request {
    const Descriptor* file = nullptr;
    dev_t dev = 0;
    Kind kind = Kind::data;
  };

  // `asynchronous` false always works synchronously (and is what tests use
  // to cover that path). `capacity` is the most requests one start holds
  // in flight; more are carried out synchronously.
  Syncer(bool asynchronous, std::size_t capacity);
  // Waits for whatever is still in flight.
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Starts the requests. The descriptors must stay open until `wait`.
  // Requests of an earlier start that were not waited for are waited for
  // first, their results dropped.
  void start(std::span<const Request> requests);
  // Waits for every request of the last start and returns, in their order,
  // 0 for each one now durable and an error number for each one that is
  // not.
  std::vector<int> wait();

  // True when requests run while the caller goes on.
  bool asynchronous();

 private:
  void run_synchronously(std::span<const Request> requests);

  unsigned long context_ = 0;  // aio_context_t
  std::size_t capacity_;
  bool want_context_;  // asynchronous, and the context not yet set up
  std::size_t in_flight_ = 0;
  std::vector<int> results_;
};

}  // namespace wfx::publish
