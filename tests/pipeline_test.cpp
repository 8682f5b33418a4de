// The ordered pipeline: jobs come out in order whatever the threads and
// however long each takes, no more are in flight than the ring holds, and
// an error at position k (of imaging, or of the sink) leaves exactly the
// output of the events before k.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/ordered_ring.h"
#include "driver/pipeline.h"
#include "export/sink.h"
#include "fixture/recording_builder.h"
#include "reader/recording.h"

namespace wfx {
namespace {

using fixture::RecordingBuilder;
using fixture::TempDir;
using fixture::varied_payload;

struct RingJob {
  std::uint64_t item = 0;
  std::uint64_t square = 0;
};

TEST(OrderedRing, JobsComeOutInOrderAndTheRingBoundsWhatIsInFlight) {
  constexpr std::uint64_t kItems = 40;
  for (const unsigned workers : {0u, 1u, 3u}) {
    SCOPED_TRACE(workers);
    const std::size_t capacity = 2 * std::size_t{workers} + 2;
    std::atomic<int> in_flight{0}, most{0};
    std::uint64_t next_item = 0;
    OrderedRing<RingJob, int> ring(
        capacity, workers,
        [&]() -> std::optional<std::uint64_t> {
          if (next_item == kItems) return std::nullopt;
          return 100 + next_item++;
        },
        [&](int&, std::uint64_t item, RingJob& job) {
          const int now = ++in_flight;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Some jobs take much longer than the ones after them.
          if (item % 7 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          job.item = item;
          job.square = item * item;
        });
    std::vector<std::uint64_t> got;
    RingJob job;
    while (ring.next(job)) {
      // Taken: its slot is free, and the caller holds one job beside the
      // ring's, until it takes the next one.
      EXPECT_EQ(job.square, job.item * job.item);
      got.push_back(job.item);
      --in_flight;
    }
    ASSERT_EQ(got.size(), kItems);
    for (std::uint64_t i = 0; i < kItems; ++i) EXPECT_EQ(got[i], 100 + i);
    EXPECT_LE(most.load(), static_cast<int>(capacity) + 1) << "more jobs in flight than the ring and its taker hold";
    if (workers == 0) {
      EXPECT_EQ(most.load(), 1) << "the inline run prepares one job at a time";
    }
  }
}

// A sink that keeps up to two events waiting before it stores one, says
// "stored p" in each event's place, and can be made to fail.
class FakeSink final : public Sink {
 public:
  std::int64_t fail_add_at = -1;     // add raises for this position
  std::int64_t fail_settle_at = -1;  // storing this position fails in finish
  std::vector<std::uint64_t> stored;
  std::size_t slots_per_worker = 0;  // what `ahead` asks for; 0: the default
  std::optional<std::size_t> began;  // what `begin` was given

  ShareBy share_by() const override { return ShareBy::positions; }
  std::size_t ahead(unsigned workers) const override {
    return slots_per_worker == 0 ? Sink::ahead(workers) : slots_per_worker * workers;
  }
  void begin(std::size_t ahead) override { began = ahead; }
  Target target(const Event& event) const override { return Target{std::to_string(event.index), false}; }
  struct Position final : Encoded {
    std::uint64_t value = 0;
  };
  std::unique_ptr<SinkEncoder> encoder() const override {
    struct Slow final : SinkEncoder {
      void encode(MultipageImage&, Prepared& p) override {
        // The second event is slow, so later ones are ready before it.
        if (p.position == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (!p.encoded) p.encoded = std::make_unique<Position>();
        static_cast<Position&>(*p.encoded).value = p.position;
      }
    };
    return std::make_unique<Slow>();
  }
  void add(std::uint64_t sequence, Prepared& p) override {
    EXPECT_EQ(static_cast<const Position&>(*p.encoded).value, p.position);
    if (static_cast<std::int64_t>(p.position) == fail_add_at)
      throw IOError(std::to_string(p.position), "cannot add", 5);
    waiting_.push_back({sequence, p.position});
    if (waiting_.size() > 2) store_front();
  }
  void finish() override {
    while (!waiting_.empty()) store_front();
  }
  StoredEvents take_stored() override { return std::exchange(stored_, {stored_.through, {}}); }
  SinkProgress progress(std::uint64_t done, std::uint64_t) const override { return {done, ""}; }

 private:
  // Storing fails like a file that cannot be named: the events after it
  // are lost.
  void store_front() {
    const auto [sequence, position] = waiting_.front();
    if (static_cast<std::int64_t>(position) == fail_settle_at) {
      waiting_.clear();
      throw IOError(std::to_string(fail_settle_at), "cannot store", 5);
    }
    stored.push_back(position);
    stored_.found.emplace_back(sequence, "stored " + std::to_string(position));
    stored_.through = sequence + 1;
    waiting_.pop_front();
  }
  std::deque<std::pair<std::uint64_t, std::uint64_t>> waiting_;  // sequence, position
  StoredEvents stored_;
};

TEST(Pipeline, AnErrorAtPositionKLeavesExactlyTheOutputBeforeK) {
  TempDir dir;
  RecordingBuilder rb;
  constexpr int kEvents = 6;
  for (int i = 0; i < kEvents; ++i) {
    fixture::Bytes payload = varied_payload(i);
    if (i == 4) payload.push_back(0);  // not a whole number of sample rows: imaging fails
    rb.add_event(static_cast<std::uint64_t>(10 + i), payload);
  }
  rb.write(dir / "rec.wfm");
  std::ostringstream messages;
  const Recording recording((dir / "rec.wfm").string(), messages);

  const auto lines_before = [](int k) {
    std::string s;
    for (int i = 0; i < k; ++i) s += "stored " + std::to_string(i) + "\n" + (i == 0 ? "Extracted 0\n" : "");
    return s;
  };
  const struct {
    const char* label;
    std::int64_t count;
    std::int64_t fail_add_at, fail_settle_at;
    const char* error_value;  // the failing position as the error names it; empty: imaging fails
    int stored;
  } cases[] = {
      {"events before the broken one", 4, -1, -1, nullptr, 4},
      {"an imaging error at 4", kEvents, -1, -1, "", 4},
      {"the sink refuses position 2", kEvents, 2, -1, "2", 2},
      {"storing 0 fails: its line is lost with it", kEvents, -1, 0, "0", 0},
      {"storing 1 fails while later events wait", kEvents, -1, 1, "1", 1},
      {"storing 3 fails at the end, after the error at 4", kEvents, -1, 3, "3", 3},
  };
  for (const auto& c : cases) {
    for (const unsigned threads : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
      FakeSink sink;
      sink.fail_add_at = c.fail_add_at;
      sink.fail_settle_at = c.fail_settle_at;
      std::ostringstream out;
      try {
        export_positions(recording, sink, out, c.count, {}, threads);
        EXPECT_EQ(c.error_value, nullptr) << "no error";
      } catch (const Error& e) {
        ASSERT_NE(c.error_value, nullptr) << e.what();
        if (*c.error_value) {
          EXPECT_EQ(e.args(), std::vector<std::string>{c.error_value}) << e.what();
        } else {
          EXPECT_EQ(e.kind(), "Format") << e.what();
        }
      }
      EXPECT_EQ(out.str(), lines_before(c.stored));
      std::vector<std::uint64_t> expected(static_cast<std::size_t>(c.stored));
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
      EXPECT_EQ(sink.stored, expected);
    }
  }
}

// The ring holds as many events as the sink asks for, and the sink hears
// how many: none with one thread, two per worker and two more by default.
TEST(Pipeline, TheRingHoldsAsManyEventsAsTheSinkAsksFor) {
  TempDir dir;
  RecordingBuilder rb;
  for (int i = 0; i < 5; ++i) rb.add_event(static_cast<std::uint64_t>(10 + i), varied_payload(i));
  rb.write(dir / "rec.wfm");
  std::ostringstream messages;
  const Recording recording((dir / "rec.wfm").string(), messages);
  const struct {
    std::size_t slots_per_worker;
    unsigned threads;
    std::size_t began;
  } cases[] = {
      {0, 1, 0}, {0, 2, 4}, {0, 3, 6}, {5, 1, 0}, {5, 2, 5}, {5, 3, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.slots_per_worker) + " per worker, threads " + std::to_string(c.threads));
    FakeSink sink;
    sink.slots_per_worker = c.slots_per_worker;
    std::ostringstream out;
    export_positions(recording, sink, out, 5, {}, c.threads);
    ASSERT_TRUE(sink.began.has_value());
    EXPECT_EQ(*sink.began, c.began);
    EXPECT_EQ(sink.stored, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  }
}

}  // namespace
}  // namespace wfx
