// One event through the three parts: event -> payload -> image -> file.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include "export/exporter.h"
#include "imaging/image.h"
#include "imaging/reconstructor.h"
#include "reader/recording.h"

namespace wfx {

// Reads the event's payload, images it into `image` and has its file
// written (or found existing). When the file cannot be written whatever
// its pixels (no name, no images folder, a name too long), no pixel is
// computed: the errors that imaging would raise first are raised as if it
// had run, then the export's error.
void export_event(const Recording& recording, Reconstructor& reconstructor, Exporter& exporter, const Event& event,
                  MultipageImage& image);

// One process's share of a run, SHARD=index/count.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};

// How the positions of a run are shared out.
//  - positions: share i of n is the i-th of n contiguous blocks of the
//    run's positions, their sizes differing by one event at most. Files are
//    named one at a time, without replacing anything, so two shares may
//    write into the same bucket folder; this is the way for TIFF output.
//  - buckets: the bucket folders the run's events go into are cut into n
//    contiguous blocks and share i takes the events of block i, so no two
//    shares write into the same bucket folder. For an output with one
//    writer per bucket (a container file per bucket folder).
enum class ShareBy { positions, buckets };

// The relative positions [first, last) that share `shard` takes of the
// positions 0 .. end - 1 with ShareBy::positions.
struct PositionRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool empty() const { return first == last; }
};
PositionRange share_of_positions(std::uint64_t end, Shard shard);

// The relative positions 0 .. end - 1 of a shard, in order.
class ShardPositions {
 public:
  ShardPositions(const Recording& recording, std::uint64_t end, Shard shard, ShareBy by = ShareBy::positions);
  // The next position, or none at the end.
  std::optional<std::uint64_t> next();

 private:
  const Recording& recording_;
  std::uint64_t next_ = 0;
  std::uint64_t end_;
  bool by_buckets_ = false;
  std::uint64_t first_bucket_ = 0, last_bucket_ = 0;  // [first, last), with by_buckets_
};

// The end of the positions a run asks for: count (none when count <= 0),
// no further than the recording's last event.
std::uint64_t positions_end(const Recording& recording, std::int64_t count);

// Exports the events at relative positions 0 .. count - 1 of `shard`,
// saying "Extracted n" after position n for every n that is a multiple of
// 1000, and finishes the export. On an error, the files of earlier events
// are named and their lines printed first; if naming one of them fails,
// that error is the one raised.
void export_positions(const Recording& recording, Reconstructor& reconstructor, Exporter& exporter,
                      std::int64_t count, Shard shard = {});

// The same with `threads` threads in all: threads - 1 workers read, image
// and encode events ahead, each with its own reconstructor, while the
// calling thread names the files and prints the lines in position order,
// and images events itself whenever the next one is not ready. Files,
// bytes, lines and errors are those of export_positions. At most two
// events per thread (and two more) are in flight.
void export_positions_parallel(const Recording& recording, Exporter& exporter, std::int64_t count, Shard shard,
                               unsigned threads);

inline constexpr std::uint64_t kProgressInterval = 1000;

// Runs `events` and finishes the export. When `events` raises, the files of
// earlier events are named and their lines printed first; if naming one of
// them fails, that earlier error is the one raised.
template <class Events>
void export_then_finish(Exporter& exporter, Events&& events) {
  try {
    events();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    exporter.finish();
    std::rethrow_exception(error);
  }
  exporter.finish();
}

}  // namespace wfx
