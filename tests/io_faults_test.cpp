// Every call of the output path failed in turn, and a crash at every sync.
//
// The run writes through a test file system (tests/fixture/file_systems.h)
// that fails the k-th call of one kind, for every kind and every k (EIO;
// ENOSPC too for writes and syncs), or that stops the machine at the k-th
// sync and then drops what a power cut would. After each run:
//   - a run that failed ends with the report: an IO error naming a file or
//     folder of the output, in the system's words;
//   - every file at a final name is byte for byte the clean run's (nothing
//     half-written was ever named);
//   - a rerun without the fault completes, and the images folder then
//     equals the clean run's, with no temporary left.
// The table's rows: TIFF files and containers, THREADS 1 and 2, and a
// kernel without O_TMPFILE or asynchronous syncs. (The clean runs and the
// reruns go through the same test file system without a fault, whose syncs
// do not make the disk wait.) The test prints its
// figure: the calls faulted, the crashes simulated, the files lost or
// half-written (0).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "driver/run.h"
#include "fixture/file_systems.h"
#include "fixture/recording_builder.h"
#include "store/store.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Call;
using fixture::TestFileSystem;

struct Row {
  const char* label;
  const char* output;
  unsigned threads;
  bool unnamed_files = true;
  bool async_syncs = true;
};

// The run's output: stdout and the files under the images folder.
struct Outcome {
  std::string out;
  std::map<std::string, std::string> files;
};

class IoFaults : public ::testing::Test {
 protected:
  fixture::TempDir dir;
  std::string recording_;
  rlimit saved_{};

  // 14 events over two buckets (7 at indexes 0-6, 7 from index 10,007).
  // The process may open 84 descriptors while the test runs, so that the
  // store's batches hold 10 files: two stages of syncs.
  void SetUp() override {
    fixture::RecordingBuilder rb;
    for (int i = 0; i < 14; ++i) {
      if (i == 7)
        for (int e = 0; e < 10000; ++e) rb.add_empty_entry(900000);
      rb.add_event(static_cast<std::uint64_t>(100 + i), fixture::varied_payload(i, 12));
    }
    recording_ = (dir / "rec.wfm").string();
    rb.write(recording_);
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(84, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  fs::path images() const { return dir / "images"; }

  std::string run(const Row& row, store::FileSystem& fs) {
    const fs::path props = dir / "run.properties";
    std::ofstream(props) << "KPX_FILE=" << recording_ << "\nIMAGE_DIR=" << images().string()
                         << "\nNUM_EVENTS=10100\nOUTPUT=" << row.output << "\nTHREADS=" << row.threads << "\n";
    std::ostringstream out, err;
#if defined(__SANITIZE_ADDRESS__)
    // A container whose close failed stays in the HDF5 library's tables:
    // it cannot be closed twice, so the library is told not to tidy up at
    // exit (export/container/sink.cpp). What the library keeps of it is
    // not a leak of the run's; TIFF runs are checked for leaks as ever.
    const bool library_may_keep = row.output == std::string("hdf5");
    if (library_may_keep) __lsan_disable();
#endif
    doMain({"--propertiesFile", props.string()}, out, err, nullptr, fs);
#if defined(__SANITIZE_ADDRESS__)
    if (library_may_keep) __lsan_enable();
#endif
    return out.str();
  }

  Outcome clean(const Row& row) {
    fs::remove_all(images());
    TestFileSystem plain({row.unnamed_files, row.async_syncs});
    Outcome o;
    o.out = run(row, plain);
    o.files = fixture::snapshot(images());
    return o;
  }
};

const std::string kCompleted = "Extraction script completed\n";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool has_temporary(const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files)
    if (store::is_temporary_name(fs::path(name).filename().string())) return true;
  return false;
}

// Files at final names that are not the clean run's, byte for byte.
int half_written(const std::map<std::string, std::string>& files, const Outcome& clean) {
  int bad = 0;
  for (const auto& [name, bytes] : files) {
    if (store::is_temporary_name(fs::path(name).filename().string())) continue;
    const auto it = clean.files.find(name);
    if (it == clean.files.end() || it->second != bytes) {
      ADD_FAILURE() << name << " stands at its name but is not the clean run's file";
      ++bad;
    }
  }
  return bad;
}

// The report of an IO error on the output: its value names the images
// folder, a path in it, or the folder it was made in; its message has the
// system's words for `err`.
void expect_report(const std::string& out, const fs::path& images, int err) {
  const std::size_t at = out.find("Exception in extraction script\n");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream lines(out.substr(at));
  std::string title, kind, args, message;
  std::getline(lines, title);
  std::getline(lines, kind);
  std::getline(lines, args);
  std::getline(lines, message);
  EXPECT_EQ(kind, "IO") << out;
  const bool ours = args.rfind("(\"" + images.string(), 0) == 0 || args == "(\"" + images.parent_path().string() + "\")";
  EXPECT_TRUE(ours) << args;
  EXPECT_NE(message.find(std::strerror(err)), std::string::npos) << message;
}

const Row kRows[] = {
    {"TIFF, one thread", "tiff", 1},
    {"TIFF, two threads", "tiff", 2},
    {"TIFF, no O_TMPFILE and no asynchronous syncs", "tiff", 2, false, false},
    {"containers, one thread", "hdf5", 1},
    {"containers, two threads", "hdf5", 2},
};

TEST_F(IoFaults, EveryCallFailedInTurnLeavesWholeFilesAndARerunCompletesThem) {
  std::uint64_t faulted = 0;
  int lost_or_half_written = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.label);
    const Outcome good = clean(row);
    ASSERT_TRUE(ends_with(good.out, kCompleted)) << good.out;
    // The calls a clean run makes of each kind.
    fs::remove_all(images());
    TestFileSystem counting({row.unnamed_files, row.async_syncs});
    ASSERT_EQ(run(row, counting), good.out);
    for (std::size_t kind = 0; kind < fixture::kCallKinds; ++kind) {
      const Call call = static_cast<Call>(kind);
      std::vector<int> errors = {EIO};
      if (call == Call::write || call == Call::sync) errors.push_back(ENOSPC);
      for (const int err : errors)
        for (std::uint64_t k = 1; k <= counting.calls(call); ++k) {
          SCOPED_TRACE(std::string(fixture::call_name(call)) + " #" + std::to_string(k) + ": " + std::strerror(err));
          fs::remove_all(images());
          TestFileSystem failing({row.unnamed_files, row.async_syncs, call, k, err});
          const std::string out = run(row, failing);
          if (!failing.faulted()) continue;  // a run with threads made fewer calls
          ++faulted;
          if (!ends_with(out, kCompleted)) {
            expect_report(out, images(), err);
          } else {
            // The failure changed nothing a user sees (a hint, a sweep, a
            // fallback): the run is the clean one.
            EXPECT_EQ(out, good.out);
          }
          lost_or_half_written += half_written(fixture::snapshot(images()), good);
          TestFileSystem plain({row.unnamed_files, row.async_syncs});
          const std::string again = run(row, plain);
          EXPECT_TRUE(ends_with(again, kCompleted)) << again;
          const auto files = fixture::snapshot(images());
          EXPECT_FALSE(has_temporary(files));
          if (files != good.files) {
            ADD_FAILURE() << "the rerun did not give the clean run's folder";
            ++lost_or_half_written;
          }
        }
    }
  }
  std::cout << "[ figure   ] I/O faults: " << faulted << " calls faulted, " << lost_or_half_written
            << " files lost or half-written\n";
  EXPECT_GT(faulted, 0u);
  EXPECT_EQ(lost_or_half_written, 0);
}

TEST_F(IoFaults, ACrashAtEverySyncLeavesWholeFilesAndARerunCompletesThem) {
  std::uint64_t crashes = 0;
  int lost_or_half_written = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.label);
    const Outcome good = clean(row);
    fs::remove_all(images());
    TestFileSystem counting({row.unnamed_files, row.async_syncs});
    ASSERT_EQ(run(row, counting), good.out);
    for (std::uint64_t k = 1; k <= counting.calls(Call::sync); ++k) {
      SCOPED_TRACE("crash at sync #" + std::to_string(k));
      fs::remove_all(images());
      TestFileSystem crashing({row.unnamed_files, row.async_syncs, std::nullopt, 0, 0, k});
      run(row, crashing);
      if (!crashing.crashed()) continue;
      crashing.crash();
      ++crashes;
      lost_or_half_written += half_written(fixture::snapshot(images()), good);
      TestFileSystem plain({row.unnamed_files, row.async_syncs});
      const std::string again = run(row, plain);
      EXPECT_TRUE(ends_with(again, kCompleted)) << again;
      const auto files = fixture::snapshot(images());
      EXPECT_FALSE(has_temporary(files));
      if (files != good.files) {
        ADD_FAILURE() << "the rerun did not give the clean run's folder";
        ++lost_or_half_written;
      }
    }
  }
  std::cout << "[ figure   ] crashes: " << crashes << " simulated, " << lost_or_half_written
            << " files lost or half-written\n";
  EXPECT_GT(crashes, 0u);
  EXPECT_EQ(lost_or_half_written, 0);
}

}  // namespace
}  // namespace wfx
