#include "driver/pipeline.h"

#include <algorithm>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/ordered_ring.h"
#include "driver/progress.h"
#include "formats/naming.h"

namespace wfx {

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

void Preparer::prepare(const Recording& recording, const Sink& sink, const Event& event, Prepared& p) {
  // The slot's earlier content goes, but for the capacity of its bytes.
  p.position = event.position;
  p.event = event;
  p.target = Target{};
  p.error = nullptr;
  try {
    if (!reconstructor_) reconstructor_ = std::make_unique<Reconstructor>(recording.settings());
    if (!encoder_) encoder_ = sink.encoder();
    const std::span<const std::uint8_t> payload = recording.read_payload(event, payload_);
    std::exception_ptr no_place;
    try {
      p.target = sink.target(event);
    } catch (...) {
      no_place = std::current_exception();
    }
    if (no_place || p.target.write_fails) {
      image_ = MultipageImage{};
      reconstructor_->check(payload.size());  // imaging's errors come first
      p.error = no_place;
      return;
    }
    reconstructor_->reconstruct(payload, image_);
    encoder_->encode(image_, p);
  } catch (...) {
    p.error = std::current_exception();
  }
}

void Preparer::prepare(const Recording& recording, const Sink& sink, std::uint64_t position, Prepared& p) {
  const std::optional<Event> event = recording.at_position(static_cast<std::int64_t>(position));
  if (event) {
    prepare(recording, sink, *event, p);
    return;
  }
  p = Prepared{};
  p.position = position;
  p.error = std::make_exception_ptr(
      InternalError({std::to_string(position)}, "no event at position " + std::to_string(position)));
}

void Committer::print_stored() {
  StoredEvents stored = sink_.take_stored();
  for (auto& [sequence, line] : stored.found)
    if (sequence >= first_ && sequence - first_ < held_.size()) held_[sequence - first_].found = std::move(line);
  while (first_ < stored.through && !held_.empty()) {  // the sink reports only events it was given
    Held& h = held_.front();
    ++settled_;
    if (!h.found.empty()) {
      ++found_;
      out_ << h.found << '\n';
    }
    out_ << h.lines;
    held_.pop_front();
    ++first_;
  }
}

void Committer::commit(Prepared& p) {
  if (p.error) std::rethrow_exception(p.error);
  held_.emplace_back();
  try {
    sink_.add(first_ + held_.size() - 1, p);
  } catch (...) {
    print_stored();
    throw;
  }
  print_stored();
}

void Committer::say(const std::string& line) {
  if (held_.empty()) {
    out_ << line << '\n';
    return;
  }
  held_.back().lines += line;
  held_.back().lines += '\n';
}

void Committer::finish() {
  struct Drop {
    Committer& c;
    ~Drop() {
      c.print_stored();
      c.held_.clear();  // events the sink lost to an error, with their lines
    }
  } drop{*this};
  sink_.finish();
}

namespace {

// The run's loop: the positions `next` yields, in order, prepared on
// `threads` threads and committed in order, with "Extracted n" said after
// each position n that is a multiple of 1000.
ExportCounts run_positions(const Recording& recording, Sink& sink, std::ostream& out,
                   const std::function<std::optional<std::uint64_t>()>& next, const EventChoice& choice,
                   unsigned threads, std::optional<ProgressLine>& progress) {
  // With a choice, the positions of events not chosen are passed over
  // before any thread sees them, but for the multiples of 1000: those go
  // through the ring as jobs without an event, so that their "Extracted n"
  // lines are said in their place among the events around them.
  const auto next_position = [&]() -> std::optional<std::uint64_t> {
    while (const std::optional<std::uint64_t> p = next())
      if (choice.all() || *p % kProgressInterval == 0 || choice.chosen(recording, *p)) return p;
    return std::nullopt;
  };
  const auto skipped = [&](std::uint64_t position) {
    return !choice.all() && position % kProgressInterval == 0 && !choice.chosen(recording, position);
  };
  // The committing thread prepares events too while it waits, so `threads`
  // threads in all: threads - 1 workers.
  const unsigned workers = std::max(threads, 1u) - 1;
  const std::size_t capacity = workers == 0 ? 1 : std::max<std::size_t>(sink.ahead(workers), 1);
  sink.begin(workers == 0 ? 0 : capacity);
  Committer committer(sink, out);
  // The progress line ends (with its line feed) however the run ends.
  struct EndProgress {
    std::optional<ProgressLine>& line;
    const Committer& committer;
    const Sink& sink;
    // The last line counts what is stored: after a failure, the events the
    // sink had taken in but not stored are not.
    ~EndProgress() {
      if (line) line->end(committer.settled(), sink.progress(committer.settled(), committer.found()).written);
    }
  } end_progress{progress, committer, sink};
  committer.run([&] {
    OrderedRing<Prepared, Preparer> ring(capacity, workers, next_position,
                                         [&](Preparer& preparer, std::uint64_t position, Prepared& p) {
                                           if (skipped(position)) {
                                             p.position = position;
                                             p.error = nullptr;
                                             return;
                                           }
                                           preparer.prepare(recording, sink, position, p);
                                         });
    Prepared p;
    while (ring.next(p)) {
      if (!skipped(p.position)) committer.commit(p);
      if (p.position % kProgressInterval == 0) committer.say("Extracted " + std::to_string(p.position));
      if (progress) {
        const SinkProgress now = sink.progress(committer.settled(), committer.found());
        progress->update(now.events, now.written);
      }
    }
  });
  return {committer.settled(), committer.found()};
}

}  // namespace

ExportCounts export_positions(const Recording& recording, Sink& sink, std::ostream& out, std::int64_t count,
                              Shard shard, unsigned threads, const EventChoice& choice, std::ostream* terminal) {
  const std::uint64_t end = positions_end(recording, count);
  const ShareBy by = sink.share_by();
  const auto share = [&] { return ShardPositions(recording, end, shard, by); };
  ShardPositions positions = share();
  std::optional<ProgressLine> progress;
  if (terminal) {
    // The run's total: the chosen events of this share, counted once.
    std::uint64_t total = 0;
    ShardPositions all = share();
    while (const std::optional<std::uint64_t> p = all.next()) total += choice.chosen(recording, *p) ? 1u : 0u;
    progress.emplace(*terminal, total);
  }
  return run_positions(recording, sink, out, [&] { return positions.next(); }, choice, threads, progress);
}

void export_listed(const Recording& recording, Sink& sink, std::ostream& out,
                   const std::vector<std::uint64_t>& positions, unsigned threads) {
  std::size_t next = 0;
  std::optional<ProgressLine> progress;
  run_positions(
      recording, sink, out,
      [&]() -> std::optional<std::uint64_t> {
        if (next == positions.size()) return std::nullopt;
        return positions[next++];
      },
      EventChoice(), threads, progress);
}

}  // namespace wfx
