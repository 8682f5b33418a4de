// Containers with worker threads and shares: every thread count, and every
// way of sharing the run out, gives the same containers byte for byte
// (containers are written without timestamps), uncompressed and deflated
// (their chunks gathered, deflated and written by whichever thread takes
// them), and, for threads, the same lines. In the thread test program, so
// that ThreadSanitizer runs it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"
#include "formats/container.h"
#include "export/container/chunk_work.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::RecordingBuilder;
using fixture::run_tool;
using fixture::TempDir;
using fixture::varied_payload;

TEST(ContainerThreads, EveryThreadCountAndEveryShardingGivesTheSameContainers) {
  TempDir dir;
  // 45 events over three blocks of event indexes, with one well.
  RecordingBuilder rb;
  for (int i = 0; i < 45; ++i) {
    if (i == 15 || i == 30)
      for (int e = 0; e < 10000; ++e) rb.add_empty_entry(900000);
    rb.add_event(static_cast<std::uint64_t>(100 + i), varied_payload(i, 10 + static_cast<std::size_t>(i % 4)));
  }
  rb.metadata()["wells"] = Json::array({Json{{"events", {1, 16, 31}}, {"wellId", "C03"}, {"populationName", "P"}}});
  const std::string rec = (dir / "rec.wfm").string();
  rb.write(rec);
  for (const std::string compression : {"none", "deflate"}) {
    SCOPED_TRACE("COMPRESSION=" + compression);
    const auto run = [&](const fs::path& images, const std::string& more) {
      const fs::path p = dir / "run.properties";
      std::ofstream(p, std::ios::binary) << "KPX_FILE=" << rec << "\nIMAGE_DIR=" << (dir / compression / images).string()
                                         << "\nNUM_EVENTS=45\nOUTPUT=hdf5\nCOMPRESSION=" << compression << "\n"
                                         << more;
      return run_tool(WFX_BINARY, {"--propertiesFile", p.string()});
    };
    const auto snapshot = [&](const fs::path& images) { return fixture::snapshot(dir / compression / images); };

    const auto plain = run("plain", "");
    ASSERT_EQ(plain.out, "Extracted 0\nExtraction script completed\n");
    const auto reference = snapshot("plain");
    ASSERT_EQ(reference.size(), 3u);
    for (const char* threads : {"2", "3"}) {
      SCOPED_TRACE(std::string("THREADS=") + threads);
      const fs::path images = std::string("t") + threads;
      const auto r = run(images, std::string("THREADS=") + threads + "\n");
      EXPECT_EQ(r.out, plain.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(snapshot(images), reference);
    }
    // Shares take whole blocks: together they write each container once.
    for (const int count : {2, 3, 5}) {
      SCOPED_TRACE("shares: " + std::to_string(count));
      const fs::path images = "s" + std::to_string(count);
      for (int i = 0; i < count; ++i) {
        const auto r = run(images, "THREADS=2\nSHARD=" + std::to_string(i) + "/" + std::to_string(count) + "\n");
        EXPECT_EQ(fixture::lines(r.out).back(), "Extraction script completed");
        EXPECT_EQ(r.out.find("Found existing"), std::string::npos);
      }
      EXPECT_EQ(snapshot(images), reference);
    }
  }
}

TEST(ContainerThreads, ImagesOverManyChunksAreTheSameWhicheverThreadsGatherDeflateAndWriteThem) {
  // Images of 3 pages x 30 to 60 rows x 56 columns: a deflated chunk (64 KiB)
  // holds about two of them, an uncompressed one (at most 4096 rows) about
  // a hundred, so the rows of most events are split between chunks and an
  // uncompressed container has a full chunk and an edge one.
  TempDir dir;
  const std::string rec = (dir / "rec.wfm").string();
  const auto made = run_tool(WFX_BUILD_DIR "/make-recording",
                             {"--events", "120", "--channels", "4", "--image-channels", "3", "--window", "128", "--band",
                              "8:64", "--windows", "30:60", "--seed", "5", "--output", rec});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto run = [&](const std::string& name, const std::string& compression, const char* threads) {
    const fs::path p = dir / "run.properties";
    std::ofstream(p, std::ios::binary) << "KPX_FILE=" << rec << "\nIMAGE_DIR=" << (dir / name).string()
                                       << "\nNUM_EVENTS=120\nOUTPUT=hdf5\nCOMPRESSION=" << compression
                                       << "\nTHREADS=" << threads << "\n";
    const auto r = run_tool(WFX_BINARY, {"--propertiesFile", p.string()});
    EXPECT_EQ(r.out, "Extracted 0\nExtraction script completed\n");
    return fixture::snapshot(dir / name);
  };
  for (const std::string compression : {"none", "deflate"}) {
    SCOPED_TRACE("COMPRESSION=" + compression);
    const auto one = run(compression + "1", compression, "1");
    ASSERT_EQ(one.size(), 1u);
    for (const char* threads : {"2", "3"}) EXPECT_EQ(run(compression + threads, compression, threads), one) << threads;
  }
  // Deflated or not, the same pixels, each matching its checksum.
  const std::string name = "synthetic_00000000.h5";
  formats::Container plain((dir / "none1" / name).string()), packed((dir / "deflate1" / name).string());
  ASSERT_GT(plain.total_rows(), 4096u);
  ASSERT_EQ(plain.num_events(), 120u);
  ASSERT_EQ(packed.num_events(), 120u);
  for (std::size_t k = 0; k < 120; ++k) {
    const formats::EventImage a = plain.image(k), b = packed.image(k);
    ASSERT_EQ(a.rows, b.rows) << k;
    EXPECT_EQ(a.data, b.data) << k;
    EXPECT_EQ(plain.table()[k].checksum, packed.table()[k].checksum) << k;
  }
}

// Tasks that write into a file run one at a time, whichever threads help or
// wait (two writing one file take turns at its lock, spinning), while the
// others run beside them; every task runs once.
TEST(ContainerThreads, TasksThatWriteRunOneAtATime) {
  struct Counting final : container::WorkQueue::Task {
    Counting(bool writes, std::atomic<int>& running, std::atomic<int>& most, std::atomic<int>& runs)
        : Task(writes), writes_(writes), running_(running), most_(most), runs_(runs) {}
    void run() noexcept override {
      if (writes_) {
        const int now = ++running_;
        for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running_;
      }
      ++runs_;
    }
    bool writes_;
    std::atomic<int>&running_, &most_, &runs_;
  };
  container::WorkQueue work;
  std::atomic<int> running{0}, most{0}, runs{0};
  std::vector<std::shared_ptr<Counting>> tasks;
  for (int k = 0; k < 200; ++k) {
    tasks.push_back(std::make_shared<Counting>(k % 4 != 0, running, most, runs));
    work.post(tasks.back());
  }
  std::vector<std::thread> helpers;
  for (int t = 0; t < 3; ++t)
    helpers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) work.help();
    });
  for (const auto& t : tasks) work.wait(*t);
  for (std::thread& t : helpers) t.join();
  EXPECT_EQ(runs.load(), 200);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace wfx
