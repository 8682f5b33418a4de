// The ordered pipeline: every event of a run goes through prepare, on any
// thread, then commit, on one thread in position order.
//
//   prepare(position) -> Prepared: the event, its target in the sink, its
//     encoding (a value only the sink reads), or the error of reading or
//     imaging it, as a value. Each thread prepares with its own
//     reconstructor and encoder (a Preparer).
//   commit(Prepared): raises the event's error, or hands the event to the
//     sink (export/sink.h) and prints its lines behind the events before
//     it. An error at position k is raised after exactly the output of the
//     events before k.
//
// With threads, a bounded ring (common/ordered_ring.h) carries the prepared
// events from the workers to the committing thread, which prepares events
// itself while the next one is not ready. With one thread the same prepare
// and commit are called inline and no thread is started.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/sink.h"
#include "imaging/image.h"
#include "imaging/reconstructor.h"
#include "reader/choice.h"
#include "reader/recording.h"

namespace wfx {

// One process's share of a run, SHARD=index/count.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};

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

inline constexpr std::uint64_t kProgressInterval = 1000;

// What one thread prepares events with: a reconstructor and the sink's
// encoder, made on first use, and the image buffer. Each thread has its
// own, and gives it the same recording and sink every time.
class Preparer {
 public:
  // Reads the event's payload, images it and has the sink encode it. When
  // the target cannot be written whatever its pixels, no pixel is
  // computed: the errors that imaging would raise first are kept as if it
  // had run. Never raises: every error goes into `p` (making the
  // reconstructor or the encoder too).
  void prepare(const Recording& recording, const Sink& sink, const Event& event, Prepared& p);
  void prepare(const Recording& recording, const Sink& sink, std::uint64_t position, Prepared& p);
  // The image of the event prepared last (empty when none was computed).
  const MultipageImage& image() const { return image_; }

 private:
  std::unique_ptr<Reconstructor> reconstructor_;
  std::unique_ptr<SinkEncoder> encoder_;
  PayloadBuffer payload_;
  MultipageImage image_;
};

// The committing side: the sink in position order and the run's lines.
// A line said about an event waits until the sink has stored every event
// up to it, so the output is that of a run that stores each event before
// starting the next; lines of events the sink loses to an error are never
// printed. The lines wait in one queue, by the events' sequence numbers.
class Committer {
 public:
  Committer(Sink& sink, std::ostream& out) : sink_(sink), out_(out) {}
  // Raises the event's error, or hands it to the sink.
  void commit(Prepared& p);
  // A line after the event committed last ("Extracted n").
  void say(const std::string& line);
  // Everything committed is stored and every line printed; raises the
  // sink's first failure. Nothing waits afterwards.
  void finish();
  // Events the sink has reported stored so far, and of those the ones it
  // found stored already.
  std::uint64_t settled() const { return settled_; }
  std::uint64_t found() const { return found_; }
  // Runs `events`, then finishes. When `events` raises, the events before
  // are stored and their lines printed first; if storing one of them fails,
  // that earlier error is the one raised.
  template <class Events>
  void run(Events&& events) {
    try {
      events();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      finish();
      std::rethrow_exception(error);
    }
    finish();
  }

 private:
  // An event added and not yet stored: the line the sink gave it (found
  // stored already) and the lines said after it.
  struct Held {
    std::string found;
    std::string lines;
  };
  void print_stored();

  Sink& sink_;
  std::ostream& out_;
  std::deque<Held> held_;   // by sequence number, from first_ on
  std::uint64_t first_ = 0;  // the sequence number of held_.front()
  std::uint64_t settled_ = 0, found_ = 0;
};

// Exports the events at relative positions 0 .. count - 1 of `shard` (its
// share cut as the sink says) into `sink`, saying "Extracted n"
// after position n for every n that is a multiple of 1000, with `threads`
// threads in all (threads - 1 workers; at most as many events in flight as
// the sink asks for with that many workers, Sink::ahead), and finishes.
//
// Only the events that `choice` chooses are read, imaged and handed to the
// sink; the others have no file and no line, but the "Extracted n" lines
// stay where a run of every event prints them. With `terminal`, a progress
// line of the events stored is kept up to date there (driver/progress.h).
// Returns the events stored (written or found) and, of them, found.
struct ExportCounts {
  std::uint64_t settled = 0, found = 0;
};
ExportCounts export_positions(const Recording& recording, Sink& sink, std::ostream& out, std::int64_t count,
                              Shard shard = {}, unsigned threads = 1, const EventChoice& choice = EventChoice(),
                      std::ostream* terminal = nullptr);

// The same loop over the listed positions, in the order given (a position
// may come twice): for tests that ask for events in an order of their own.
void export_listed(const Recording& recording, Sink& sink, std::ostream& out,
                   const std::vector<std::uint64_t>& positions, unsigned threads = 1);

}  // namespace wfx
