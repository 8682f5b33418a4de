#include "export/syncer.h"

#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace wfx::publish {

namespace {

// The C library offers no wrappers for the AIO system calls.
long io_setup(unsigned nr, aio_context_t* context) { return ::syscall(SYS_io_setup, nr, context); }
long io_destroy(aio_context_t context) { return ::syscall(SYS_io_destroy, context); }
long io_submit(aio_context_t context, long count, iocb** iocbs) {
  return ::syscall(SYS_io_submit, context, count, iocbs);
}
long io_getevents(aio_context_t context, long min, long max, io_event* events) {
  return ::syscall(SYS_io_getevents, context, min, max, events, nullptr);
}

int sync_one(const Syncer::Request& r) {
  const int rc = r.kind == Syncer::Kind::everything ? ::fsync(r.file->get()) : ::fdatasync(r.file->get());
  return rc == 0 ? 0 : errno;
}

constexpr int kPending = -1;

}  // namespace

Syncer::Syncer(bool asynchronous, std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), want_context_(asynchronous) {}

bool Syncer::asynchronous() {
  // Set up on first use: a run that writes nothing never pays for the
  // context, whose release at exit waits for the kernel (tens of ms).
  if (want_context_) {
    want_context_ = false;
    aio_context_t context = 0;
    if (io_setup(static_cast<unsigned>(std::min<std::size_t>(capacity_, 1u << 20)), &context) == 0)
      context_ = context;
  }
  return context_ != 0;
}

Syncer::~Syncer() {
  // Blocks until every request still in flight is done.
  if (context_ != 0) io_destroy(context_);
}

void Syncer::start(std::span<const Request> requests) {
  if (in_flight_ > 0) wait();  // never mix the results of two starts
  results_.assign(requests.size(), 0);
  in_flight_ = 0;
  if (!asynchronous()) {
    run_synchronously(requests);
    return;
  }
  // The kernel copies each control block when it is submitted; these only
  // need to live through io_submit.
  std::vector<iocb> blocks(requests.size());
  std::vector<iocb*> pointers(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    blocks[i] = iocb{};
    blocks[i].aio_data = i;
    blocks[i].aio_fildes = static_cast<std::uint32_t>(requests[i].file->get());
    blocks[i].aio_lio_opcode = requests[i].kind == Kind::everything ? IOCB_CMD_FSYNC : IOCB_CMD_FDSYNC;
    pointers[i] = &blocks[i];
  }
  std::size_t next = 0;
  while (next < requests.size()) {
    const std::size_t room = capacity_ - in_flight_;
    if (room > 0) {
      const long submitted =
          io_submit(context_, static_cast<long>(std::min(room, requests.size() - next)), pointers.data() + next);
      if (submitted > 0) {
        for (std::size_t i = next; i < next + static_cast<std::size_t>(submitted); ++i) results_[i] = kPending;
        in_flight_ += static_cast<std::size_t>(submitted);
        next += static_cast<std::size_t>(submitted);
        continue;
      }
    }
    // No room, or the kernel refused the request at `next` (EINVAL: no
    // asynchronous sync for this file; EAGAIN: out of resources): it is
    // carried out here and now, and the rest submitted after it.
    results_[next] = sync_one(requests[next]);
    ++next;
  }
}

void Syncer::run_synchronously(std::span<const Request> requests) {
  std::vector<std::pair<dev_t, int>> synced;  // file system -> result of its syncfs
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    if (r.kind != Kind::data) {
      results_[i] = sync_one(r);
      continue;
    }
    auto it = std::find_if(synced.begin(), synced.end(), [&](const auto& s) { return s.first == r.dev; });
    if (it == synced.end()) {
      // Through the descriptor opened first, so that a write-back error
      // since then is reported: the kernel samples the file system's error
      // state when a file is opened.
      synced.emplace_back(r.dev, ::syncfs(r.file->get()) == 0 ? 0 : errno);
      it = synced.end() - 1;
    }
    results_[i] = it->second;
  }
}

std::vector<int> Syncer::wait() {
  std::vector<io_event> events(std::min<std::size_t>(in_flight_, 1024));
  while (in_flight_ > 0) {
    const long want = static_cast<long>(std::min(in_flight_, events.size()));
    const long got = io_getevents(context_, want, want, events.data());
    if (got < 0) {
      if (errno == EINTR) continue;
      // The results can no longer be collected: none of them counts as
      // durable. (io_destroy still waits for the requests themselves.)
      const int err = errno;
      for (int& r : results_)
        if (r == kPending) r = err;
      in_flight_ = 0;
      break;
    }
    for (std::size_t e = 0; e < static_cast<std::size_t>(got); ++e) {
      const std::size_t i = static_cast<std::size_t>(events[e].data);
      if (i >= results_.size() || results_[i] != kPending) continue;
      results_[i] = events[e].res < 0 ? static_cast<int>(-events[e].res) : 0;
      --in_flight_;
    }
  }
  return std::exchange(results_, {});
}

}  // namespace wfx::publish
