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
// The crash points include one after the run has ended: a run that said it
// completed has every file durable under its name, its folder entries
// synced too, so a power cut then loses nothing. And a file that someone
// else puts at a name just before the run links its own there is never
// replaced.
// The table's rows: TIFF files and containers, THREADS 1 and 2, and a
// kernel without O_TMPFILE or asynchronous syncs or one that refuses to
// link a file by its descriptor, each its own test (ctest
// runs them side by side). (The clean runs and the reruns go through the
// same test file system without a fault, whose syncs do not make the disk
// wait.) Each prints its figure: the calls faulted, the crashes simulated,
// the files lost or half-written (0).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>


#include "driver/run.h"
#include "fixture/file_systems.h"
#include "fixture/recording_builder.h"
#include "store/store.h"

// The leak checker's switches (sanitizer/lsan_interface.h), there when
// the program runs with AddressSanitizer, which instruments the libraries:
// weak, so that this code, built without it, links either way.
extern "C" {
__attribute__((weak)) void __lsan_disable();
__attribute__((weak)) void __lsan_enable();
}

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Call;
using fixture::TestFileSystem;

struct Row {
  const char* name;  // of the test: letters and digits
  const char* label;
  const char* output;
  unsigned threads;
  bool unnamed_files = true;
  bool async_syncs = true;
  bool link_by_descriptor = true;
  bool hard_links = true;
};

// The test file system of a row's kernel, with a fault or a crash.
TestFileSystem::Options kernel(const Row& row, std::optional<Call> fault = std::nullopt, std::uint64_t fault_at = 0,
                               int fault_error = 0, std::uint64_t crash_at_sync = 0) {
  TestFileSystem::Options o;
  o.unnamed_files = row.unnamed_files;
  o.async_syncs = row.async_syncs;
  o.link_by_descriptor = row.link_by_descriptor;
  o.hard_links = row.hard_links;
  o.fault = fault;
  o.fault_at = fault_at;
  o.fault_error = fault_error;
  o.crash_at_sync = crash_at_sync;
  return o;
}

// The run's output: stdout and the files under the images folder.
struct Outcome {
  std::string out;
  std::map<std::string, std::string> files;
};

class IoFaults : public ::testing::TestWithParam<Row> {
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

  std::string run(const Row& row, store::FileSystem& fs, int num_events = 10100) {
    const fs::path props = dir / "run.properties";
    std::ofstream(props) << "KPX_FILE=" << recording_ << "\nIMAGE_DIR=" << images().string()
                         << "\nNUM_EVENTS=" << num_events << "\nOUTPUT=" << row.output << "\nTHREADS=" << row.threads
                         << "\n";
    std::ostringstream out, err;
    // A container whose close failed stays in the HDF5 library's tables:
    // it cannot be closed twice, so the library is told not to tidy up at
    // exit (formats/hdf5.h). What the library keeps of it is
    // not a leak of the run's; TIFF runs are checked for leaks as ever.
    const bool library_may_keep = row.output == std::string("hdf5") && __lsan_disable && __lsan_enable;
    if (library_may_keep) __lsan_disable();
    doMain({"--propertiesFile", props.string()}, out, err, nullptr, fs);
    if (library_may_keep) __lsan_enable();
    return out.str();
  }

  // What a failed or crashed run left: the files at final names that are
  // not the clean run's, plus one when a rerun without the fault does not
  // complete the folder to the clean run's (it leaves no temporary either).
  int after_the_fault(const Row& row, const Outcome& good);

  Outcome clean(const Row& row) {
    fs::remove_all(images());
    TestFileSystem plain(kernel(row));
    Outcome o;
    o.out = run(row, plain);
    o.files = fixture::snapshot(images());
    return o;
  }
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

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

int IoFaults::after_the_fault(const Row& row, const Outcome& good) {
  int bad = half_written(fixture::snapshot(images()), good);
  TestFileSystem plain(kernel(row));
  const std::string again = run(row, plain);
  EXPECT_TRUE(ends_with(again, kCompleted)) << again;
  const auto files = fixture::snapshot(images());
  EXPECT_FALSE(has_temporary(files));
  if (files != good.files) {
    ADD_FAILURE() << "the rerun did not give the clean run's folder";
    ++bad;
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

TEST_P(IoFaults, EveryCallFailedInTurnLeavesWholeFilesAndARerunCompletesThem) {
  const Row& row = GetParam();
  std::uint64_t faulted = 0;
  int lost_or_half_written = 0;
  const Outcome good = clean(row);
  ASSERT_TRUE(ends_with(good.out, kCompleted)) << good.out;
  // The calls a clean run makes of each kind.
  fs::remove_all(images());
  TestFileSystem counting(kernel(row));
  ASSERT_EQ(run(row, counting), good.out);
  for (std::size_t kind = 0; kind < fixture::kCallKinds; ++kind) {
    const Call call = static_cast<Call>(kind);
    std::vector<int> errors = {EIO};
    if (call == Call::write || call == Call::sync) errors.push_back(ENOSPC);
    for (const int err : errors)
      for (std::uint64_t k = 1; k <= counting.calls(call); ++k) {
        SCOPED_TRACE(std::string(fixture::call_name(call)) + " #" + std::to_string(k) + ": " + std::strerror(err));
        fs::remove_all(images());
        TestFileSystem failing(kernel(row, call, k, err));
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
        lost_or_half_written += after_the_fault(row, good);
      }
  }
  std::cout << "[ figure   ] I/O faults: " << faulted << " calls faulted, " << lost_or_half_written
            << " files lost or half-written\n";
  EXPECT_GT(faulted, 0u);
  EXPECT_EQ(lost_or_half_written, 0);
}

TEST_P(IoFaults, ACrashAtEverySyncLeavesWholeFilesAndARerunCompletesThem) {
  const Row& row = GetParam();
  std::uint64_t crashes = 0;
  int lost_or_half_written = 0;
  const Outcome good = clean(row);
  fs::remove_all(images());
  TestFileSystem counting(kernel(row));
  ASSERT_EQ(run(row, counting), good.out);
  for (std::uint64_t k = 1; k <= counting.calls(Call::sync); ++k) {
    SCOPED_TRACE("crash at sync #" + std::to_string(k));
    fs::remove_all(images());
    TestFileSystem crashing(kernel(row, std::nullopt, 0, 0, k));
    run(row, crashing);
    if (!crashing.crashed()) continue;
    crashing.crash();
    ++crashes;
    lost_or_half_written += after_the_fault(row, good);
  }
  EXPECT_GT(crashes, 0u);
  // The machine stops once the run has said it completed: every file of
  // the clean run is there, at its name, without a rerun.
  {
    SCOPED_TRACE("crash after the run ended");
    fs::remove_all(images());
    TestFileSystem crashing(kernel(row, std::nullopt, 0, 0, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(run(row, crashing), good.out);
    ASSERT_FALSE(crashing.crashed());
    crashing.crash();
    ++crashes;
    const auto files = fixture::snapshot(images());
    lost_or_half_written += half_written(files, good);
    for (const auto& [name, bytes] : good.files)
      if (!files.count(name)) {
        ADD_FAILURE() << name << " was lost: the run said it completed before its name was durable";
        ++lost_or_half_written;
      }
  }
  std::cout << "[ figure   ] crashes: " << crashes << " simulated, " << lost_or_half_written
            << " files lost or half-written\n";
  EXPECT_EQ(lost_or_half_written, 0);
}

// Someone else (another run, a user copying files) puts a file at an
// output's name after the run found the name free and before it links its
// own file there: that file is never replaced. The run finds it existing
// in its place and completes; every other file is the clean run's.
TEST_P(IoFaults, AFileThatAppearsAtANameBeforeItIsLinkedIsLeftAlone) {
  const Row& row = GetParam();
  const Outcome good = clean(row);
  fs::remove_all(images());
  const std::string theirs = "someone else's file\n";
  fs::path taken;
  TestFileSystem racing(kernel(row));
  racing.before_naming([&](const fs::path& target) {
    if (!taken.empty() || store::is_temporary_name(target.filename().string())) return;
    taken = target;
    std::ofstream(target, std::ios::binary) << theirs;
  });
  const std::string out = run(row, racing);
  ASSERT_FALSE(taken.empty()) << "the run named no file";
  EXPECT_TRUE(ends_with(out, kCompleted)) << out;
  // A TIFF file's line names the file, a container's its path.
  const std::string found = "Found existing image file " +
                            (row.output == std::string("tiff") ? taken.filename() : taken).string() + "\n";
  EXPECT_NE(out.find(found), std::string::npos) << out;
  auto expected = good.files;
  const std::string name = taken.lexically_relative(images()).string();
  ASSERT_TRUE(expected.count(name)) << name;
  expected[name] = theirs;
  EXPECT_TRUE(fixture::snapshot(images()) == expected) << name << " replaced, or another file not the clean run's";
}

// A rerun reads the container it finds at its name: to judge it, and to
// copy its events into the container that replaces it when it lacks one.
// Every such read failed in turn: the run ends in the report of an IO
// error in the system's words (or, when the failure changed nothing a
// user sees, is the clean rerun), the container at the name is the one
// found there or the clean rerun's, never one with a gap, and a rerun
// without the fault completes it.
class FoundContainerFaults : public IoFaults {
 protected:
  // One block of 7 events with images of 65 columns: a container's chunks
  // (4096 rows of 260 bytes) are more than the library's chunk cache
  // holds, so it reads a found container's pixels from the file again
  // when it copies them. `grown_` holds an eighth event.
  void SetUp() override {
    IoFaults::SetUp();
    for (const int events : {7, 8}) {
      fixture::RecordingBuilder rb;
      rb.samples_per_row(256).band(1, 66);
      for (int i = 0; i < events; ++i)
        rb.add_event(static_cast<std::uint64_t>(100 + i), fixture::varied_payload(i, 256 * 4));
      rb.write(events == 7 ? recording_ : grown_);
    }
  }

  // The images folder made to hold exactly `files` (as fixture::snapshot
  // gives them, containers straight in the folder).
  void restore(const std::map<std::string, std::string>& files) {
    fs::remove_all(images());
    fs::create_directories(images());
    for (const auto& [name, bytes] : files) std::ofstream(images() / name, std::ios::binary) << bytes;
  }

  std::string grown_ = (dir / "grown.wfm").string();
};

TEST_P(FoundContainerFaults, EveryReadOfAFoundContainerFailedInTurnLeavesItOrItsWholeSuccessor) {
  const Row& row = GetParam();
  fs::remove_all(images());
  TestFileSystem first(kernel(row));
  ASSERT_TRUE(ends_with(run(row, first), kCompleted));
  const auto found = fixture::snapshot(images());
  ASSERT_EQ(found.size(), 1u);
  // The rerun over the recording with one event more rebuilds the
  // container: its seven events copied, one added.
  recording_ = grown_;
  TestFileSystem counting(kernel(row));
  const std::string rerun = run(row, counting);
  ASSERT_TRUE(ends_with(rerun, kCompleted)) << rerun;
  const auto grown = fixture::snapshot(images());
  ASSERT_NE(grown, found);
  std::uint64_t faulted = 0;
  for (std::uint64_t k = 1; k <= counting.calls(Call::read); ++k) {
    SCOPED_TRACE("read #" + std::to_string(k));
    restore(found);
    TestFileSystem failing(kernel(row, Call::read, k, EIO));
    const std::string out = run(row, failing);
    if (!failing.faulted()) continue;
    ++faulted;
    if (!ends_with(out, kCompleted))
      expect_report(out, images(), EIO);
    else
      EXPECT_EQ(out, rerun);
    for (const auto& [name, bytes] : fixture::snapshot(images())) {
      const auto was = found.find(name), now = grown.find(name);
      EXPECT_TRUE((was != found.end() && was->second == bytes) || (now != grown.end() && now->second == bytes))
          << name << " is neither the container found there nor the clean rerun's";
    }
    TestFileSystem plain(kernel(row));
    EXPECT_TRUE(ends_with(run(row, plain), kCompleted));
    EXPECT_EQ(fixture::snapshot(images()), grown);
  }
  std::cout << "[ figure   ] reads of found containers: " << faulted << " faulted\n";
  EXPECT_GT(faulted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Containers, FoundContainerFaults,
                         ::testing::Values(Row{"OneThread", "containers, one thread", "hdf5", 1},
                                           Row{"TwoThreads", "containers, two threads", "hdf5", 2}),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// One test per row: TIFF files and containers, THREADS 1 and 2, a kernel
// without O_TMPFILE or asynchronous syncs, and one that refuses to link a
// file by its descriptor (the files are linked through /proc/self/fd).
INSTANTIATE_TEST_SUITE_P(Outputs, IoFaults,
                         ::testing::Values(Row{"TiffOneThread", "TIFF, one thread", "tiff", 1},
                                           Row{"TiffTwoThreads", "TIFF, two threads", "tiff", 2},
                                           Row{"TiffNoTmpfileNoAsyncSyncs",
                                               "TIFF, no O_TMPFILE and no asynchronous syncs", "tiff", 2, false,
                                               false},
                                           Row{"TiffTwoThreadsLinkedThroughProc",
                                               "TIFF, two threads, files linked through /proc", "tiff", 2, true, true,
                                               false},
                                           Row{"TiffNoTmpfileNoHardLinks",
                                               "TIFF, two threads, no O_TMPFILE and no hard links", "tiff", 2, false,
                                               true, true, false},
                                           Row{"ContainersOneThread", "containers, one thread", "hdf5", 1},
                                           Row{"ContainersTwoThreads", "containers, two threads", "hdf5", 2}),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace wfx
