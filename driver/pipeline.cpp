#include "driver/pipeline.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "export/naming.h"

namespace wfx {

void export_event(const Recording& recording, Reconstructor& reconstructor, Exporter& exporter, const Event& event,
                  MultipageImage& image) {
  const std::vector<std::uint8_t> payload = recording.read_payload(event);
  Exporter::Target target = exporter.target(event);
  if (target.write_fails) {
    reconstructor.check(payload.size());
    exporter.write(event, std::move(target), image);  // raises
    return;
  }
  reconstructor.reconstruct(payload, image);
  exporter.write(event, std::move(target), image);
}

std::uint64_t positions_end(const Recording& recording, std::int64_t count) {
  return count <= 0 ? 0 : std::min(recording.num_events(), static_cast<std::uint64_t>(count));
}

PositionRange share_of_positions(std::uint64_t end, Shard shard) {
  if (shard.count <= 1) return {0, end};
  // Block i is [i * end / n, (i + 1) * end / n): sizes floor or ceil of
  // end / n, the larger ones spread evenly. With end = q * n + r,
  // i * end / n = i * q + i * r / n, whose products stay below 2^64 for
  // i <= n <= 2^32 (r < n).
  const std::uint64_t q = end / shard.count, r = end % shard.count;
  const auto bound = [&](std::uint64_t i) { return i * q + i * r / shard.count; };
  return {bound(shard.index), bound(shard.index + 1)};
}

ShardPositions::ShardPositions(const Recording& recording, std::uint64_t end, Shard shard, ShareBy by)
    : recording_(recording), end_(end) {
  if (shard.count <= 1) return;
  if (by == ShareBy::positions) {
    const PositionRange range = share_of_positions(end, shard);
    next_ = range.first;
    end_ = range.last;
    return;
  }
  // Blocks of buckets. Every shard computes the same blocks: from the
  // buckets of the events the run asks for, bucket 0 to the last one.
  by_buckets_ = true;
  std::uint64_t buckets = 0;
  for (std::uint64_t p = 0; p < end; ++p)
    buckets = std::max<std::uint64_t>(buckets, recording.index_at(p) / naming::kNumPerFolder + 1);
  // Block i is [i * B / n, (i + 1) * B / n); the products stay far below
  // 2^64 (B < 2^32 / 10^4, n < 2^32).
  first_bucket_ = shard.index * buckets / shard.count;
  last_bucket_ = (shard.index + 1) * buckets / shard.count;
}

std::optional<std::uint64_t> ShardPositions::next() {
  while (next_ < end_) {
    const std::uint64_t p = next_++;
    if (!by_buckets_) return p;
    const std::uint64_t bucket = recording_.index_at(p) / naming::kNumPerFolder;
    if (bucket >= first_bucket_ && bucket < last_bucket_) return p;
  }
  return std::nullopt;
}

void export_positions(const Recording& recording, Reconstructor& reconstructor, Exporter& exporter,
                      std::int64_t count, Shard shard) {
  ShardPositions positions(recording, positions_end(recording, count), shard);
  MultipageImage image;
  export_then_finish(exporter, [&] {
    while (const std::optional<std::uint64_t> ct = positions.next()) {
      export_event(recording, reconstructor, exporter, *recording.at_position(static_cast<std::int64_t>(*ct)), image);
      if (*ct % kProgressInterval == 0) exporter.say("Extracted " + std::to_string(*ct));
    }
  });
}

namespace {

// Files that slots may hold open besides the publisher's batches, which take
// up to half of what the process may open: a quarter of it, less a reserve.
std::size_t descriptor_budget() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return lim.rlim_cur > 64 ? static_cast<std::size_t>(lim.rlim_cur - 64) / 4 : 0;
}

// One event in flight: claimed by a worker, computed, then committed by
// the calling thread in claim order.
struct Slot {
  enum class State { free, working, ready };
  State state = State::free;
  std::uint64_t position = 0;
  Event event;
  Exporter::Target target;
  std::vector<std::uint8_t> bytes;  // the encoded file; its capacity is reused
  std::exception_ptr error;         // reading or imaging failed
  std::exception_ptr encode_error;  // encoding failed (raised only if the file is written)
  int written_fd = -1;              // the file, written unnamed, or -1
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { close_written(); }
  void close_written() {
    if (written_fd >= 0) ::close(written_fd);
    written_fd = -1;
  }
};

// Threads claim positions in order into a ring of slots; the committer
// takes the slots in the same order. A slot is reused only after it was
// committed, so at most `ring` events are in flight. The committer is one
// of the imaging threads: it claims and images events itself whenever the
// slot it must commit next is not ready, so that `threads` threads keep
// `threads` processors busy, and the naming (system calls, mostly) fits in
// between.
class Pipeline {
 public:
  Pipeline(const Recording& recording, Exporter& exporter, ShardPositions& positions, unsigned threads)
      : recording_(recording),
        exporter_(exporter),
        positions_(positions),
        ring_(2 * std::size_t{threads} + 2),
        prewrite_(ring_.size() <= descriptor_budget()) {
    workers_.reserve(threads);
    try {
      for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Pipeline() { stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void commit_all() {
    Reconstructor reconstructor(recording_.settings());
    MultipageImage image;
    for (std::uint64_t k = 0;; ++k) {
      Slot& slot = ring_[k % ring_.size()];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // While the next slot is not ready, the committer images events
        // itself rather than wait: it is one of the run's threads.
        const auto settled = [&] { return slot.state == Slot::State::ready || (exhausted_ && claimed_ == k); };
        while (!settled()) {
          if (Slot* mine = claim(lock)) {
            lock.unlock();
            compute(*mine, reconstructor, image);
            lock.lock();
            mine->state = Slot::State::ready;
            continue;
          }
          // Nothing to claim (the ring is full, or the positions ran out,
          // maybe just now by this thread's own claim): wait for a worker,
          // or for room to claim again.
          ready_.wait(lock, [&] {
            return settled() || (!exhausted_ && !stopping_ && claimed_ - committed_ < ring_.size());
          });
        }
        if (slot.state != Slot::State::ready) return;  // every position committed
      }
      if (slot.error) std::rethrow_exception(slot.error);
      const std::uint64_t position = slot.position;
      exporter_.write_encoded(slot.event, std::move(slot.target), slot.bytes, slot.encode_error,
                              std::exchange(slot.written_fd, -1));
      if (position % kProgressInterval == 0) exporter_.say("Extracted " + std::to_string(position));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.state = Slot::State::free;
        slot.error = slot.encode_error = nullptr;
        ++committed_;
      }
      free_.notify_all();
    }
  }

 private:
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    free_.notify_all();
    for (std::thread& w : workers_)
      if (w.joinable()) w.join();
  }

  // Claims the next position into the next free slot, or returns null when
  // there is none or the ring is full. Called with the lock held.
  Slot* claim(std::unique_lock<std::mutex>&) {
    if (stopping_ || exhausted_ || claimed_ - committed_ >= ring_.size()) return nullptr;
    const std::optional<std::uint64_t> position = positions_.next();
    if (!position) {
      exhausted_ = true;
      ready_.notify_all();
      free_.notify_all();
      return nullptr;
    }
    Slot* slot = &ring_[claimed_ % ring_.size()];
    ++claimed_;
    slot->state = Slot::State::working;
    slot->position = *position;
    return slot;
  }

  void work() {
    Reconstructor reconstructor(recording_.settings());
    MultipageImage image;
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        free_.wait(lock, [&] { return stopping_ || exhausted_ || claimed_ - committed_ < ring_.size(); });
        slot = claim(lock);
        if (!slot) return;
      }
      compute(*slot, reconstructor, image);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->state = Slot::State::ready;
      }
      ready_.notify_all();
    }
  }

  // What export_event does up to the file, without touching the export's
  // state: the committer names the file.
  void compute(Slot& slot, Reconstructor& reconstructor, MultipageImage& image) {
    try {
      slot.event = *recording_.at_position(static_cast<std::int64_t>(slot.position));
      const std::vector<std::uint8_t> payload = recording_.read_payload(slot.event);
      slot.target = exporter_.target(slot.event);
      if (slot.target.write_fails) {
        reconstructor.check(payload.size());
        return;
      }
      reconstructor.reconstruct(payload, image);
      try {
        exporter_.encode(image, slot.bytes);
      } catch (...) {
        slot.encode_error = std::current_exception();
        return;
      }
      // The file's bytes go to the disk from this thread too, unnamed: the
      // naming thread only names it (or drops it, should the name be taken).
      if (prewrite_ && exporter_.adopts_prewritten()) slot.written_fd = exporter_.prewrite(slot.event, slot.target, slot.bytes);
    } catch (...) {
      slot.error = std::current_exception();
    }
  }

  const Recording& recording_;
  Exporter& exporter_;
  ShardPositions& positions_;
  std::vector<Slot> ring_;
  bool prewrite_;  // slots may hold an open file each
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable ready_, free_;
  std::uint64_t claimed_ = 0, committed_ = 0;
  bool exhausted_ = false, stopping_ = false;
};

}  // namespace

void export_positions_parallel(const Recording& recording, Exporter& exporter, std::int64_t count, Shard shard,
                               unsigned threads) {
  ShardPositions positions(recording, positions_end(recording, count), shard);
  exporter.settle();
  export_then_finish(exporter, [&] {
    // The committing thread images events too while it waits, so `threads`
    // threads in all: threads - 1 workers.
    Pipeline pipeline(recording, exporter, positions, std::max(threads, 2u) - 1);
    pipeline.commit_all();
  });
}

}  // namespace wfx
