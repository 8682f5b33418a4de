// Where prepared events go: the narrow interface between the ordered
// pipeline (driver/pipeline.h) and one kind of output.
//
// The pipeline prepares each event on some thread (payload, image, the
// sink's encoding) and commits the prepared events on one thread in
// position order. Committing hands the event to the sink. The order, the
// run's lines and the error rule (an error at position k leaves exactly the
// output of the events before k) are the pipeline's; the sink only stores.
//
// A sink stores an event some time after `add`: a file waits until its
// bytes are on disk before it gets its name. It reports, in the order the
// events were added, when each one is settled, with the line to print in
// its place ("Found existing image file ..."), through `take_settled`. An
// event that `add` settles at once is reported at once. When an add or a
// finish raises, the events reported settled before are the ones stored;
// the rest are lost with their lines.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/descriptor.h"
#include "imaging/image.h"
#include "reader/recording.h"

namespace wfx {

// Where an event goes, worked out before any pixel is computed: when
// `write_fails`, storing it must fail whatever its image (its name cannot be
// made, there is no images folder, the name is too long), so the pixels are
// not computed, only checked for what imaging would raise first.
struct Target {
  std::string name;
  std::exception_ptr name_error;  // making the name failed
  bool name_too_long = false;
  bool write_fails = false;
};

// One event made ready on some thread for the committing one: the event,
// its target, its encoded bytes (or why encoding failed, raised only where
// a one-event-at-a-time run would have encoded), the unnamed file a worker
// may have written them into, or the error of reading or imaging it.
struct Prepared {
  std::uint64_t position = 0;
  Event event;
  Target target;
  std::vector<std::uint8_t> bytes;  // its capacity is reused from event to event
  std::exception_ptr encode_error;
  Descriptor written;  // the bytes, already in an unnamed file; or none
  std::exception_ptr error;
};

// The part of a sink that runs on the preparing threads, one per thread:
// it owns that thread's encoding state.
class SinkEncoder {
 public:
  virtual ~SinkEncoder() = default;
  // Fills prepared.bytes (or prepared.encode_error) from the image, and may
  // write them ahead into prepared.written.
  virtual void encode(const MultipageImage& image, Prepared& prepared) = 0;
};

class Sink {
 public:
  // The events of one bucket (one block of kNumPerFolder event indexes)
  // arrive between begin_bucket and finish_bucket; a bucket may come back
  // later when positions wander between blocks.
  virtual ~Sink() = default;

  // Looks up what `target` and the encoders need, once, before events are
  // prepared (maybe on several threads); at most `in_flight` prepared
  // events exist at once.
  virtual void settle(std::size_t in_flight) = 0;
  // Any thread, after settle.
  virtual Target target(const Event& event) const = 0;
  virtual std::unique_ptr<SinkEncoder> encoder() const = 0;

  // The committing thread, in position order.
  virtual void begin_bucket(std::uint64_t bucket) = 0;
  // Stores the event, or raises what storing it raises (the target's
  // errors first, then the encoding's, then the file system's).
  virtual void add(Prepared& event) = 0;
  virtual void finish_bucket() = 0;
  // Everything added is stored and durable (or the first failure raised);
  // nothing waits afterwards, whether it returns or raises.
  virtual void finish() = 0;
  // The lines of the events settled since the last call, in order: one
  // entry per event, empty when it has none.
  virtual std::vector<std::string> take_settled() = 0;
};

}  // namespace wfx
