// Worker threads (THREADS) and shares of a run (SHARD), through the built
// binary: whatever the threads, a run's files, bytes and lines are those
// of the single-threaded run, errors included; the shares of a run together
// write exactly its files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <sstream>

#include <nlohmann/json.hpp>

#include "driver/pipeline.h"
#include "reader/recording.h"

#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::RecordingBuilder;
using fixture::snapshot;
using fixture::run_tool;
using fixture::TempDir;
using fixture::varied_payload;

std::string last_line(const std::string& text) {
  const std::vector<std::string> all = fixture::lines(text);
  return all.empty() ? std::string() : all.back();
}

class Threads : public ::testing::Test {
 protected:
  TempDir dir;

  // 40 events with two wells; the events at the positions in `broken` get
  // a payload that is not a whole number of sample rows (a different
  // number of bytes for each, which the report names).
  std::string recording(const std::vector<int>& broken = {}) {
    RecordingBuilder rb;
    std::string name = "rec";
    for (int i = 0; i < 40; ++i) {
      Bytes payload = varied_payload(i, 12 + static_cast<std::size_t>(i % 5));
      if (std::find(broken.begin(), broken.end(), i) != broken.end()) {
        payload.push_back(0);
        name += "-" + std::to_string(i);
      }
      rb.add_event(static_cast<std::uint64_t>(500 + i), payload);
      if (i % 7 == 3) rb.add_empty_entry(9000);
    }
    rb.metadata()["wells"] = Json::array({Json{{"events", {0, 1, 2, 30}}, {"wellId", "A01"}, {"populationName", "P1"}},
                                          Json{{"events", {5, 6}}, {"wellId", "B02"}, {"populationName", "P2"}}});
    const std::string path = (dir / (name + ".wfm")).string();
    rb.write(path);
    return path;
  }

  fixture::ToolRun run(const std::string& name, const std::string& properties) {
    const fs::path p = dir / (name + ".properties");
    std::ofstream(p, std::ios::binary) << properties;
    return run_tool(WFX_BINARY, {"--propertiesFile", p.string()});
  }
};

TEST_F(Threads, EveryThreadCountGivesTheSingleThreadedRun) {
  const std::string whole = recording(), broken = recording({23}), twice = recording({23, 31});
  // The complete set of files, from a plain single-threaded run.
  const auto plain = run("plain", "KPX_FILE=" + whole + "\nIMAGE_DIR=" + (dir / "plain").string() + "\nNUM_EVENTS=100\n");
  ASSERT_EQ(last_line(plain.out), "Extraction script completed");
  const auto complete = snapshot(dir / "plain");
  ASSERT_EQ(complete.size(), 41u);  // one bucket folder, 40 files

  struct Case {
    const char* name;
    std::string rec;
    bool sort;
    bool partly_filled;  // a rerun over a folder that holds every third file
  } cases[] = {
      {"plain run", whole, false, false},
      {"rerun over a partly filled folder", whole, false, true},
      {"an error in the middle", broken, false, false},
      // Workers may meet the later error first: the report is still that of
      // the event at the lower position, as in a run of one event at a time.
      {"two errors", twice, false, false},
      {"sort mode", whole, true, false},
  };
  std::map<std::string, std::string> out_of_case;
  for (const auto& c : cases) {
    std::map<std::string, std::string> reference_files;
    std::string reference_out;
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", THREADS=" + std::to_string(threads));
      const fs::path images = dir / "images";
      fs::remove_all(images);
      fs::create_directories(images);
      if (c.partly_filled) {
        // What an interrupted run left: every third file.
        int k = 0;
        for (const auto& [path, content] : complete)
          if (content != "/" && k++ % 3 == 0) {
            fs::create_directories((images / path).parent_path());
            std::ofstream(images / path, std::ios::binary) << content;
          }
      }
      const auto r = run("t", "KPX_FILE=" + c.rec + "\nIMAGE_DIR=" + images.string() + "\nNUM_EVENTS=100\n" +
                                   (c.sort ? "IS_SORT=True\n" : "") + "THREADS=" + std::to_string(threads) + "\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      if (threads == 1) {
        reference_out = r.out;
        reference_files = snapshot(images);
      } else {
        EXPECT_EQ(r.out, reference_out);
        EXPECT_EQ(snapshot(images), reference_files);
      }
    }
    out_of_case[c.name] = reference_out;
    // The single-threaded outcomes themselves.
    if (c.rec == broken) {
      EXPECT_NE(reference_out.find("Exception in extraction script\nFormat\n"), std::string::npos) << reference_out;
      EXPECT_EQ(reference_files.size(), 1u + 23u) << "the files of the events before the broken one";
    } else if (c.rec == twice) {
      EXPECT_EQ(reference_out, out_of_case["an error in the middle"]) << "the report of the event at position 23";
      EXPECT_EQ(reference_files.size(), 1u + 23u);
    } else {
      EXPECT_EQ(last_line(reference_out), "Extraction script completed") << c.name;
      if (!c.sort) {
        EXPECT_EQ(reference_files, complete) << c.name;
      }
    }
    if (c.partly_filled) {
      EXPECT_NE(reference_out.find("Found existing image file"), std::string::npos);
    }
  }
}

// An error in a share ends that share as it ends the run: after exactly
// the files of the share's events before it, with the run's report; the
// other shares complete.
TEST_F(Threads, AnErrorInAShareEndsThatShare) {
  const std::string broken = recording({23});
  const auto whole = run("whole", "KPX_FILE=" + broken + "\nIMAGE_DIR=" + (dir / "whole").string() + "\nNUM_EVENTS=40\n");
  const std::vector<std::string> whole_lines = fixture::lines(whole.out);
  ASSERT_EQ(whole_lines.size(), 5u) << whole.out;  // Extracted 0, then the report
  const std::string report = whole.out.substr(whole.out.find('\n') + 1);

  // A second broken event in share 1, after the first, must not change
  // its report.
  for (const std::string& rec : {broken, recording({23, 31})}) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(rec + ", THREADS=" + std::to_string(threads));
      const fs::path images = dir / "shared";
      fs::remove_all(images);
      const std::string common = "KPX_FILE=" + rec + "\nIMAGE_DIR=" + images.string() +
                                 "\nNUM_EVENTS=40\nTHREADS=" + std::to_string(threads) + "\n";
      // Share 1 holds positions 20 to 39, the broken event among them.
      const auto second = run("second", common + "SHARD=1/2\n");
      EXPECT_EQ(second.status, 0);
      EXPECT_EQ(second.err, "");
      EXPECT_EQ(second.out, report);
      EXPECT_EQ(snapshot(images).size(), 1u + 3u) << "positions 20, 21 and 22";
      const auto first = run("first", common + "SHARD=0/2\n");
      EXPECT_EQ(first.out, "Extracted 0\nExtraction script completed\n");
      EXPECT_EQ(snapshot(images), snapshot(dir / "whole")) << "together, the files of the run";
    }
  }
}

// THREADS=0 starts one thread per processor that the process may run on
// (its affinity mask, as taskset or a batch system sets it), not one per
// processor of the machine: as many threads as THREADS=<that number>.
// The threads a run starts are counted with strace.
TEST_F(Threads, ZeroThreadsIsOnePerProcessorTheProcessMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c)
    if (CPU_ISSET(static_cast<std::size_t>(c), &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "this process may run on one processor only";
  const auto strace = run_tool("/usr/bin/env", {"strace", "-o", "/dev/null", "true"});
  ASSERT_NE(strace.status, 127) << "strace is missing: ./scripts/install-deps installs it";
  if (strace.status != 0) GTEST_SKIP() << "strace cannot trace here (ptrace not permitted): " << strace.err;

  const std::string rec = recording();
  // LeakSanitizer cannot run under a tracer; the leak check is not what
  // this test is about.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
  const fs::path trace = dir / "trace";
  const auto threads_started = [&](std::size_t processors, const std::string& threads) {
    std::string mask;
    for (std::size_t i = 0; i < processors; ++i) mask += (i ? "," : "") + std::to_string(cpus[i]);
    fs::remove_all(dir / "images");
    const fs::path p = dir / "t.properties";
    std::ofstream(p, std::ios::binary) << "KPX_FILE=" << rec << "\nIMAGE_DIR=" << (dir / "images").string()
                                       << "\nNUM_EVENTS=5\nTHREADS=" << threads << "\n";
    const auto r = run_tool("/usr/bin/env", {asan_options, "taskset", "-c", mask, "strace", "-f", "-qq", "-e",
                                             "trace=clone,clone3", "-o", trace.string(), WFX_BINARY,
                                             "--propertiesFile", p.string()});
    EXPECT_EQ(last_line(r.out), "Extraction script completed") << r.out << r.err;
    std::ifstream in(trace);
    int started = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("CLONE_THREAD") != std::string::npos) ++started;
    return started;
  };
  for (std::size_t n = 1; n <= cpus.size(); ++n) {
    SCOPED_TRACE(std::to_string(n) + " processors");
    EXPECT_EQ(threads_started(n, "0"), threads_started(n, std::to_string(n)));
  }
  // The count sees the workers.
  EXPECT_LT(threads_started(1, "1"), threads_started(1, "2"));
}

TEST_F(Threads, SharesOfARunWriteItsFilesTogether) {
  // Events spread over five bucket folders (event indexes 0 .. 45,000),
  // the empty entries between them counting as indexes.
  RecordingBuilder rb;
  for (int i = 0; i < 10; ++i) {
    rb.add_event(static_cast<std::uint64_t>(i), varied_payload(i));
    for (int k = 0; k < 4999; ++k) rb.add_empty_entry(1u << 20);
  }
  const std::string rec = (dir / "spread.wfm").string();
  rb.write(rec);
  const std::string common = "KPX_FILE=" + rec + "\nNUM_EVENTS=1000\n";
  const auto whole = run("whole", common + "IMAGE_DIR=" + (dir / "whole").string() + "\n");
  ASSERT_EQ(last_line(whole.out), "Extraction script completed");
  ASSERT_EQ(snapshot(dir / "whole").size(), 15u);  // 5 folders, 10 files

  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const fs::path images = dir / ("shared" + std::to_string(threads));
    std::vector<std::future<fixture::ToolRun>> shards;
    for (int i = 0; i < 3; ++i)
      shards.push_back(std::async(std::launch::async, [&, i] {
        // The share is appended last: a later line wins.
        return run("shard" + std::to_string(threads) + std::to_string(i),
                   common + "IMAGE_DIR=" + images.string() + "\nSHARD=0/1\nTHREADS=" + std::to_string(threads) +
                       "\nSHARD=" + std::to_string(i) + "/3\n");
      }));
    std::string progress;
    for (auto& s : shards) {
      const auto r = s.get();
      EXPECT_EQ(last_line(r.out), "Extraction script completed");
      progress += r.out.substr(0, r.out.size() - std::string("Extraction script completed\n").size());
    }
    EXPECT_EQ(snapshot(images), snapshot(dir / "whole"));
    EXPECT_EQ(progress, "Extracted 0\n") << "each share prints the lines of its own positions";
  }
}

// Share i of n is the i-th of n contiguous blocks of the run's positions,
// their sizes differing by one event at most, for any numbers.
TEST(ShareOfPositions, EqualContiguousBlocks) {
  const std::uint64_t big = std::uint64_t{1} << 32;
  struct Case {
    std::uint64_t end, count;
  } cases[] = {{0, 1}, {0, 3}, {1, 1}, {1, 2}, {3, 16}, {16, 16}, {17, 16}, {1100, 2}, {1100, 3},
               {20000, 16}, {20000, 3}, {big, big}, {big, 7}, {big - 1, big}, {12345, big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.end) + " positions in " + std::to_string(c.count) + " shares");
    const std::uint64_t small = c.end / c.count;
    // Very many shares: their first, middle and last ones.
    std::vector<std::uint64_t> shares;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(c.count, 40); ++i) shares.push_back(i);
    for (std::uint64_t i = c.count / 2; i < std::min(c.count, c.count / 2 + 3); ++i) shares.push_back(i);
    for (std::uint64_t i = c.count > 3 ? c.count - 3 : 0; i < c.count; ++i) shares.push_back(i);
    for (const std::uint64_t i : shares) {
      const PositionRange r = share_of_positions(c.end, {i, c.count});
      ASSERT_LE(r.first, r.last) << i;
      EXPECT_TRUE(r.last - r.first == small || r.last - r.first == small + 1) << i;
      EXPECT_EQ(r.first, i == 0 ? 0 : share_of_positions(c.end, {i - 1, c.count}).last) << i << ": contiguous";
      if (i + 1 == c.count) {
        EXPECT_EQ(r.last, c.end) << "the last share ends with the run";
      }
    }
  }
  EXPECT_EQ(share_of_positions(1100, {1, 2}).first, 550u);
}

// With shares by buckets (for outputs with one writer per bucket folder),
// no two shares take events of the same bucket folder, and together they
// take every position once, in order.
TEST(ShareOfPositions, BlocksOfBuckets) {
  TempDir dir;
  RecordingBuilder rb;
  for (int i = 0; i < 12; ++i) {
    rb.add_event(static_cast<std::uint64_t>(i), varied_payload(i));
    for (int k = 0; k < 3999; ++k) rb.add_empty_entry(1u << 20);
  }
  const std::string path = (dir / "spread.wfm").string();
  rb.write(path);
  std::ostringstream messages;
  const Recording rec(path, messages);
  for (const std::uint64_t n : {1u, 2u, 3u, 5u, 16u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> all;
    std::map<std::uint64_t, std::uint64_t> share_of_bucket;
    for (std::uint64_t i = 0; i < n; ++i) {
      ShardPositions positions(rec, 12, {i, n}, ShareBy::buckets);
      while (const auto p = positions.next()) {
        all.push_back(*p);
        const std::uint64_t bucket = rec.index_at(*p) / 10000;
        EXPECT_EQ(share_of_bucket.emplace(bucket, i).first->second, i) << "bucket " << bucket;
      }
    }
    std::vector<std::uint64_t> expected(12);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
  }
}

// Shares of a run over a recording with fewer bucket folders than shares:
// the events are split evenly, two shares write into one bucket folder at
// the same time, and together they write the files and print the progress
// lines of one run. A share without events says so on standard error.
TEST_F(Threads, SharesAreBalancedAndMayShareABucketFolder) {
  // 1,100 events with event indexes 9,500 .. 10,599: two bucket folders.
  RecordingBuilder rb;
  for (int k = 0; k < 9500; ++k) rb.add_empty_entry(1u << 20);
  for (int i = 0; i < 1100; ++i)
    rb.add_event(static_cast<std::uint64_t>(i), varied_payload(i, 12 + static_cast<std::size_t>(i % 3)));
  const std::string rec = (dir / "two-buckets.wfm").string();
  rb.write(rec);
  const std::string common = "KPX_FILE=" + rec + "\nNUM_EVENTS=100000\n";
  const auto whole = run("whole", common + "IMAGE_DIR=" + (dir / "whole").string() + "\n");
  ASSERT_EQ(whole.out, "Extracted 0\nExtracted 1000\nExtraction script completed\n");
  const auto complete = snapshot(dir / "whole");
  ASSERT_EQ(complete.size(), 2u + 1100u);

  for (const std::uint64_t n : {2u, 3u, 16u}) {
    SCOPED_TRACE(std::to_string(n) + " shares");
    // All shares at the same time into one images folder, with two threads each.
    const fs::path together = dir / "together";
    fs::remove_all(together);
    std::vector<std::future<fixture::ToolRun>> shares;
    for (std::uint64_t i = 0; i < n; ++i)
      shares.push_back(std::async(std::launch::async, [&, i] {
        return run("share" + std::to_string(i), common + "IMAGE_DIR=" + together.string() + "\nTHREADS=2\nSHARD=" +
                                                    std::to_string(i) + "/" + std::to_string(n) + "\n");
      }));
    std::string progress;
    for (auto& f : shares) {
      const auto r = f.get();
      EXPECT_EQ(r.err, "");
      ASSERT_EQ(last_line(r.out), "Extraction script completed") << r.out;
      progress += r.out.substr(0, r.out.size() - std::string("Extraction script completed\n").size());
    }
    EXPECT_EQ(progress + "Extraction script completed\n", whole.out) << "the progress lines, in share order";
    EXPECT_EQ(snapshot(together), complete);
    // Each share on its own, single-threaded: 1100 / n events, or one more.
    std::size_t total = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const fs::path own = dir / ("own" + std::to_string(n) + "-" + std::to_string(i));
      const auto r = run("own", common + "IMAGE_DIR=" + own.string() + "\nSHARD=" + std::to_string(i) + "/" +
                                    std::to_string(n) + "\n");
      ASSERT_EQ(last_line(r.out), "Extraction script completed") << r.out;
      std::size_t files = 0;
      for (const auto& [path, content] : snapshot(own)) files += content != "/";
      EXPECT_TRUE(files == 1100 / n || files == 1100 / n + 1) << "share " << i << " wrote " << files << " files";
      total += files;
    }
    EXPECT_EQ(total, 1100u);
  }

  // Three events in sixteen shares: thirteen shares have nothing to do.
  RecordingBuilder small;
  for (int i = 0; i < 3; ++i) small.add_event(static_cast<std::uint64_t>(i), varied_payload(i));
  const std::string three = (dir / "three.wfm").string();
  small.write(three);
  const fs::path images = dir / "three";
  int idle = 0;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const auto r = run("three", "KPX_FILE=" + three + "\nNUM_EVENTS=10\nIMAGE_DIR=" + images.string() +
                                    "\nSHARD=" + std::to_string(i) + "/16\n");
    EXPECT_EQ(last_line(r.out), "Extraction script completed");
    if (!r.err.empty()) {
      ++idle;
      EXPECT_EQ(r.err, "waveform-extract: share " + std::to_string(i) +
                           " of 16 has no events to extract (the run has 3 events)\n");
      EXPECT_EQ(r.out, "Extraction script completed\n");
    }
  }
  EXPECT_EQ(idle, 13);
  std::size_t files = 0;
  for (const auto& [path, content] : snapshot(images)) files += content != "/";
  EXPECT_EQ(files, 3u);
}

// A mistyped optional key or an IS_SORT that is not exactly True: a warning
// on standard error, and the run's output and files those of the same run
// without that line.
TEST_F(Threads, KeyWarningsGoToStandardErrorOnly) {
  const std::string rec = recording();
  const std::string common = "KPX_FILE=" + rec + "\nNUM_EVENTS=100\n";
  const auto plain = run("plain", common + "IMAGE_DIR=" + (dir / "plain").string() + "\n");
  ASSERT_EQ(plain.err, "");
  struct Case {
    const char* line;
    const char* warning;
  } cases[] = {
      {"THREAD=2", "waveform-extract: warning: the key THREAD is not known and is ignored; did you mean THREADS?\n"},
      {"SHARDS=0/2", "waveform-extract: warning: the key SHARDS is not known and is ignored; did you mean SHARD?\n"},
      {"IS_SORT=true",
       "waveform-extract: warning: IS_SORT=true is not sort mode, only the exact value True is; did you mean "
       "IS_SORT=True?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path images = dir / "warned";
    fs::remove_all(images);
    const auto r = run("warned", common + "IMAGE_DIR=" + images.string() + "\n" + c.line + "\n");
    EXPECT_EQ(r.err, c.warning);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(snapshot(images), snapshot(dir / "plain"));
  }
}

// Many threads in a process that may open few files: events in flight must
// not hold so many open files that the naming runs out of descriptors.
TEST_F(Threads, ManyThreadsWithFewDescriptors) {
  RecordingBuilder rb;
  for (int i = 0; i < 400; ++i) rb.add_event(static_cast<std::uint64_t>(i), varied_payload(i));
  const std::string rec = (dir / "many.wfm").string();
  rb.write(rec);
  const auto one = run("one", "KPX_FILE=" + rec + "\nIMAGE_DIR=" + (dir / "one").string() + "\nNUM_EVENTS=400\n");
  ASSERT_EQ(last_line(one.out), "Extraction script completed");

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit few = saved;
  few.rlim_cur = std::min<rlim_t>(200, saved.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);  // the binary inherits it
  const auto many = run("many", "KPX_FILE=" + rec + "\nIMAGE_DIR=" + (dir / "many").string() +
                                    "\nNUM_EVENTS=400\nTHREADS=64\n");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(snapshot(dir / "many"), snapshot(dir / "one"));
}

}  // namespace
}  // namespace wfx
