// Where prepared events go: the narrow interface between the ordered
// pipeline (driver/pipeline.h) and one kind of output.
//
// The pipeline prepares each event on some thread (payload, image, the
// sink's encoding) and commits the prepared events on one thread in
// position order. Committing hands the event to the sink with its sequence
// number (0, 1, 2, ... in the order added). The order, the run's lines and
// the error rule (an error at position k leaves exactly the output of the
// events before k) are the pipeline's; the sink only stores.
//
// A sink stores an event some time after `add`: a file waits until its
// bytes are on disk before it gets its name. It reports through
// `take_stored` the sequence number up to which every event is stored, and
// the line to print in the place of each event it found stored already
// ("Found existing image file ..."). When an add or a finish raises, the
// events reported stored before are the ones stored; the rest are lost
// with their lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "imaging/image.h"
#include "reader/recording.h"

namespace wfx {

// The Software field of every TIFF page and the software attribute of
// every container.
inline constexpr std::string_view kSoftware = "NOLU";

// How the positions of a run are shared out (SHARD=i/n), as the sink asks.
//  - positions: share i of n is the i-th of n contiguous blocks of the
//    run's positions, their sizes differing by one event at most. Files are
//    named one at a time, without replacing anything, so two shares may
//    write into the same bucket folder.
//  - buckets: the buckets (blocks of event indexes) the run's events go
//    into are cut into n contiguous blocks and share i takes the events of
//    block i, so that no two shares write into the same bucket: for an
//    output with one writer per bucket.
enum class ShareBy { positions, buckets };

// Where an event goes, worked out before any pixel is computed. A sink's
// `target` raises when the event has no place at all (its name cannot be
// made, or there is no images folder to put it in); when `write_fails`,
// storing it must fail whatever its image (the name is too long, which
// `add` raises). Either way the pixels are not computed, only checked for
// what imaging would raise first, which comes first.
struct Target {
  std::string name;
  bool write_fails = false;
};

// What a sink's `target` raises for `name` when there is no images folder
// to write it into: none set (`hint` says where it would have come from),
// or a path holding a NUL, which names no folder.
inline void require_images_folder(const std::optional<std::string>& folder, const std::string& hint,
                                  const std::string& name) {
  if (!folder)
    throw MissingKeyError("IMAGE_DIR", "IMAGE_DIR is not set" + hint + ": no images folder to write " + name + " into");
  if (holds_nul(*folder))
    throw IOError(*folder, "cannot write into the images folder \"" + *folder +
                               "\": the path holds a NUL character, so it names no folder");
}

// What a sink's encoder makes of one event: a value of the sink's own
// kind, read by that sink only. It stays with its slot of the pipeline and
// is handed to the same kind of encoder again, which reuses its memory
// (and drops what `add` did not take of it).
class Encoded {
 public:
  virtual ~Encoded() = default;
};

// One event made ready on some thread for the committing one: the event,
// its target and its encoding, or the first error that preparing it met
// (reading, imaging, its target, encoding), which the committer raises in
// its place.
struct Prepared {
  std::uint64_t position = 0;
  Event event;
  Target target;
  std::unique_ptr<Encoded> encoded;
  std::exception_ptr error;
};

// The part of a sink that runs on the preparing threads, one per thread:
// it owns that thread's encoding state.
class SinkEncoder {
 public:
  virtual ~SinkEncoder() = default;
  // Fills prepared.encoded from the image, or raises. It may take the
  // image's pixels, leaving a buffer of its own in their place (the next
  // image is computed into it).
  virtual void encode(MultipageImage& image, Prepared& prepared) = 0;
};

// What a sink has stored since it was last asked.
struct StoredEvents {
  std::uint64_t through = 0;  // every event of a lower sequence number is stored
  // The line of each event found stored already, with its sequence number
  // (not necessarily in order: a file's name may be found taken only when
  // its turn comes, after later events were found).
  std::vector<std::pair<std::uint64_t, std::string>> found;
};

// What the progress line says of a sink at one moment: the events it has
// taken in (stored, or written into a file that is not yet named: the
// events of a container count as they go into it), and what it has
// written ("1180 files written, 20 found").
struct SinkProgress {
  std::uint64_t events = 0;
  std::string written;
};

class Sink {
 public:
  virtual ~Sink() = default;

  // How the run's shares are cut for this output.
  virtual ShareBy share_by() const = 0;
  // How many events may be prepared ahead of the one being added when
  // `workers` threads prepare events besides the committing one (the
  // ring's capacity, at least 1), a bound on the memory of the prepared
  // events: two per worker and two more, unless the sink asks for more.
  virtual std::size_t ahead(unsigned workers) const { return 2 * std::size_t{workers} + 2; }
  // Once, before events are prepared (maybe on several threads): looks up
  // what `target` and the encoders need. `ahead`: how many events may be
  // prepared, on other threads, ahead of the one being added (the ring's
  // capacity); 0 when the committing thread prepares each event itself
  // just before adding it. At most ahead + 1 Prepared values exist then.
  virtual void begin(std::size_t ahead) = 0;
  // Any thread, after begin.
  virtual Target target(const Event& event) const = 0;
  virtual std::unique_ptr<SinkEncoder> encoder() const = 0;

  // The committing thread, in position order; `sequence` counts the
  // events added. Stores the event, or raises what storing it raises (the
  // target's `write_fails` first, then the file system's).
  virtual void add(std::uint64_t sequence, Prepared& event) = 0;
  // Everything added is stored and durable (or the first failure raised);
  // nothing waits afterwards, whether it returns or raises.
  virtual void finish() = 0;
  virtual StoredEvents take_stored() = 0;
  // For the progress line, the committing thread: given the events stored
  // and, of them, found stored already.
  virtual SinkProgress progress(std::uint64_t stored, std::uint64_t found) const = 0;
};

}  // namespace wfx
