// Durability of stored files: the store's queue of waiting files, runs
// that end on a full file-size limit, and temporaries left by killed runs.
// (Every call of the output path failed in turn, and a crash at every sync:
// io_faults_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/errors.h"
#include "fixture/file_systems.h"
#include "fixture/recording_builder.h"
#include "store/posix_file_system.h"
#include "store/store.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::read_text;
using fixture::RecordingBuilder;
using fixture::snapshot;
using fixture::TempDir;
using fixture::TestFileSystem;
using fixture::varied_payload;
using store::Store;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> content(int i, std::size_t size = 3000) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>(static_cast<std::size_t>(i) * 7 + k);
  return b;
}

std::string as_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

bool stands(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

// --- the store's queue ------------------------------------------------------

// Each way of naming files (unnamed files, or hidden temporaries where the
// kernel offers no O_TMPFILE), with syncs run by the kernel while the
// caller goes on, or carried out synchronously (where it offers no
// asynchronous sync).
struct Kernel {
  bool unnamed_files;
  bool async_syncs;
};

class StoreQueue : public ::testing::TestWithParam<Kernel> {
 protected:
  TestFileSystem fs{{GetParam().unnamed_files, GetParam().async_syncs}};
  TempDir dir;
  std::uint64_t next_tag = 0;
  // Puts a file unless its name is taken, as the TIFF sink does.
  bool put(Store& store, const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    if (store.taken(path)) return false;
    store.put(path, bytes, next_tag++);
    return true;
  }
  static std::string reported(Store& store) {
    std::string out;
    for (const store::Stored& s : store.take_stored())
      out += s.path.filename().string() + (s.taken_meanwhile ? " taken\n" : "\n");
    return out;
  }
};

// A second file put at the name of a file still waiting (here through
// another spelling of its folder) is found taken in its turn: the first
// keeps the name and its bytes.
TEST_P(StoreQueue, FilesWaitUnnamedUntilFlushedAndASecondFileAtTheirNameIsFoundTaken) {
  Store store(fs);
  const fs::path a = dir / "a.tiff", b = dir / "b.tiff";
  fs::create_directory(dir / "sub");
  EXPECT_TRUE(put(store, a, content(1)));
  EXPECT_TRUE(put(store, b, content(2)));
  EXPECT_EQ(store.waiting(), 2u);
  EXPECT_EQ(store.unstored(), 0u);
  EXPECT_FALSE(stands(a)) << "named before its bytes were made durable";
  store.put(dir.path() / "sub" / ".." / "a.tiff", content(9), next_tag++);
  EXPECT_EQ(store.waiting(), 3u);
  store.flush();
  EXPECT_EQ(store.waiting(), 0u);
  EXPECT_EQ(store.unstored(), std::nullopt);
  EXPECT_EQ(reported(store), "a.tiff\nb.tiff\na.tiff taken\n");
  EXPECT_EQ(read_text(a), as_text(content(1)));
  EXPECT_EQ(read_text(b), as_text(content(2)));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tiff", "b.tiff", "sub"})) << "no temporaries";
}

// A full batch starts its syncs and the next one fills meanwhile; when
// that one is full, the first is named.
TEST_P(StoreQueue, AFullBatchIsNamedWhenTheNextOneIsFull) {
  Store store(fs, {2});
  const auto f = [&](int i) { return dir / ("f" + std::to_string(i)); };
  for (int i = 0; i < 3; ++i) put(store, f(i), content(i));
  EXPECT_FALSE(stands(f(0)));
  EXPECT_EQ(store.waiting(), 3u);
  for (int i = 3; i < 5; ++i) put(store, f(i), content(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stands(f(i)), i < 2) << i;
  EXPECT_EQ(reported(store), "f0\nf1\n");
  EXPECT_EQ(store.unstored(), 2u);
  store.flush();
  EXPECT_EQ(store.waiting(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_text(f(i)), as_text(content(i))) << i;
  EXPECT_EQ(names_in(dir.path()).size(), 5u) << "no temporaries";
}

// A file whose writing fails (here: the file-size limit) is never put; the
// files put before it, also those of an earlier batch still syncing, are
// named by the flush.
TEST_P(StoreQueue, AFailedWriteLeavesNothingOfItsFileAndTheFilesBeforeItAreNamed) {
  Store store(fs, {2});
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  int code = 0;
  std::string failed;
  for (int i = 0; i < 3; ++i) put(store, dir / ("small" + std::to_string(i)), content(i, 100));
  try {
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    put(store, dir / "big", content(2, 5000));
    ADD_FAILURE() << "no error";
  } catch (const IOError& e) {
    code = e.code();
    failed = e.args().at(0);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(code, EFBIG);
  EXPECT_EQ(failed, (dir / "big").string());
  store.flush();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"small0", "small1", "small2"}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_text(dir / ("small" + std::to_string(i))), as_text(content(i, 100))) << i;
}

// A store that goes away without a flush names nothing, also not the
// files whose syncs were started, and leaves no temporary behind.
TEST_P(StoreQueue, AnAbandonedStoreNamesNothing) {
  {
    Store store(fs, {2});
    for (int i = 0; i < 3; ++i) put(store, dir / ("f" + std::to_string(i)), content(i));
    EXPECT_EQ(store.waiting(), 3u);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// When a file cannot be named (here: its folder is removed while it
// waits), the files before it are named and reported in order, nothing
// after it, and the store says where storing stopped. The failing file is
// in the middle of a batch, first in a batch, and in the last batch.
TEST_P(StoreQueue, ANamingFailureEndsTheQueueAtItsFile) {
  constexpr int kFiles = 10;
  for (const int victim : {2, 4, 9}) {
    SCOPED_TRACE(victim);
    TempDir here;
    const fs::path a = here / "a", b = here / "b";
    fs::create_directory(a);
    fs::create_directory(b);
    Store store(fs, {4});
    next_tag = 0;
    std::string got;
    const auto name = [](int i) { return "f" + std::to_string(i); };
    std::string failed;
    try {
      for (int i = 0; i < kFiles; ++i) {
        put(store, (i == victim ? b : a) / name(i), content(i));
        if (i == victim) fs::remove_all(b);
        got += reported(store);
      }
      store.flush();
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      failed = e.args().at(0);
    }
    got += reported(store);
    EXPECT_EQ(failed, (b / name(victim)).string());
    std::string lines;
    std::vector<std::string> named;
    for (int i = 0; i < victim; ++i) {
      lines += name(i) + "\n";
      named.push_back(name(i));
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(got, lines) << "the files before the failing one are reported in order, none after it";
    EXPECT_EQ(store.unstored(), static_cast<std::uint64_t>(victim));
    EXPECT_EQ(names_in(a), named);
    EXPECT_EQ(store.waiting(), 0u);
  }
}

// A name that something else takes while its file waits is left alone; the
// file's place in the report says so, and the queue goes on.
TEST_P(StoreQueue, ANameTakenWhileWaitingIsReportedInItsPlace) {
  Store store(fs, {2});
  for (int i = 0; i < 5; ++i) {
    const fs::path path = dir / ("f" + std::to_string(i));
    put(store, path, content(i));
    if (i == 1) std::ofstream(path) << "another run";
  }
  store.flush();
  EXPECT_EQ(reported(store), "f0\nf1 taken\nf2\nf3\nf4\n");
  EXPECT_EQ(read_text(dir / "f1"), "another run");
  EXPECT_EQ(read_text(dir / "f4"), as_text(content(4)));
  EXPECT_EQ(names_in(dir.path()).size(), 5u) << "no temporaries";
}

// A file the caller writes itself: handed out as a temporary, put at its
// name once synced; replaced only when asked.
// A file written unnamed beforehand (by a preparing thread) is queued as
// it is: `put` writes nothing more, and its name holds its bytes once
// flushed. One that is dropped leaves nothing. None is written where the
// store allows no held files, where the folder is not there yet or where
// the kernel has no O_TMPFILE: `put` then writes the file itself. One
// whose name is taken by the time it is named is dropped, and the name
// left alone.
TEST_P(StoreQueue, AFileWrittenUnnamedBeforehandIsQueuedAsItIs) {
  struct Case {
    const char* folder;
    std::size_t held_files;
    bool folder_there, put, name_taken = false;
  };
  for (const Case c : {Case{"written", 4, true, true}, Case{"dropped", 4, true, false},
                       Case{"none-held", 0, true, true}, Case{"no-folder-yet", 4, false, true},
                       Case{"name-taken", 4, true, true, true}}) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = dir / c.folder;
    if (c.folder_there) fs::create_directories(folder);
    Store store(fs, Store::Options{Store::kBatchFiles, true, c.held_files});
    store::UnnamedFile file = store.write_unnamed(folder / "f.tiff", content(1));
    const bool written = c.held_files > 0 && c.folder_there && GetParam().unnamed_files;
    EXPECT_EQ(static_cast<bool>(file), written);
    if (c.name_taken) std::ofstream(folder / "f.tiff") << "theirs";
    if (!c.put) {
      file = {};
      EXPECT_TRUE(names_in(folder).empty());
      continue;
    }
    const std::uint64_t writes = fs.calls(fixture::Call::write);
    store.put(folder / "f.tiff", content(1), 0, std::move(file));
    if (written)
      EXPECT_EQ(fs.calls(fixture::Call::write), writes);
    else
      EXPECT_GT(fs.calls(fixture::Call::write), writes);
    store.flush();
    EXPECT_EQ(reported(store), c.name_taken ? "f.tiff taken\n" : "f.tiff\n");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"f.tiff"});
    EXPECT_EQ(read_text(folder / "f.tiff"), c.name_taken ? "theirs" : as_text(content(1)));
  }
}

// Where the kernel refuses to link a file by its descriptor, unnamed files
// are named through /proc/self/fd: the refusal is met once, and every
// file, written beforehand or by `put`, gets its name and its bytes.
TEST(UnnamedFiles, AreNamedThroughProcWhereTheKernelRefusesALinkByDescriptor) {
  TestFileSystem::Options options;
  options.link_by_descriptor = false;
  TestFileSystem fs(options);
  TempDir dir;
  Store store(fs, Store::Options{2, false, 4});
  const auto f = [&](int i) { return dir / ("f" + std::to_string(i)); };
  for (int i = 0; i < 5; ++i) {
    store::UnnamedFile ahead = i % 2 ? store.write_unnamed(f(i), content(i)) : store::UnnamedFile{};
    EXPECT_EQ(static_cast<bool>(ahead), i % 2 == 1);
    store.put(f(i), content(i), static_cast<std::uint64_t>(i), std::move(ahead));
  }
  store.flush();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_text(f(i)), as_text(content(i))) << i;
  EXPECT_EQ(names_in(dir.path()).size(), 5u) << "no temporaries";
  EXPECT_EQ(fs.calls(fixture::Call::link), 6u) << "one refused link, then one per file";
}

// Where the file system has no O_TMPFILE, files go under hidden
// temporary names, and are named by a link, else (no hard links) a rename
// that replaces nothing, else (nor that) a look and a rename. Each refusal
// is met once, by the first file named; every file gets its name and its
// bytes, a name taken meanwhile is left alone, and no temporary remains.
TEST(NamedTemporaries, AreNamedByTheFirstWayTheFileSystemDoesNotRefuse) {
  struct Case {
    const char* what;
    bool hard_links, rename_noreplace;
    std::uint64_t links, renames;  // calls made to name the 5 files
  };
  for (const Case c : {Case{"hard links", true, true, 5, 0}, Case{"no hard links", false, true, 1, 5},
                       Case{"no hard links, no RENAME_NOREPLACE", false, false, 1, 5}}) {
    SCOPED_TRACE(c.what);
    TestFileSystem::Options options;
    options.unnamed_files = false;
    options.hard_links = c.hard_links;
    options.rename_noreplace = c.rename_noreplace;
    TestFileSystem fs(options);
    TempDir dir;
    Store store(fs, {2});
    const auto f = [&](int i) { return dir / ("f" + std::to_string(i)); };
    for (int i = 0; i < 5; ++i) {
      store.put(f(i), content(i), static_cast<std::uint64_t>(i));
      if (i == 3) std::ofstream(f(3)) << "another run";
    }
    store.flush();
    std::string reported;
    for (const store::Stored& s : store.take_stored())
      reported += s.path.filename().string() + (s.taken_meanwhile ? " taken\n" : "\n");
    EXPECT_EQ(reported, "f0\nf1\nf2\nf3 taken\nf4\n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_text(f(i)), i == 3 ? "another run" : as_text(content(i))) << i;
    EXPECT_EQ(names_in(dir.path()).size(), 5u) << "no temporaries";
    EXPECT_EQ(fs.calls(fixture::Call::link), c.links);
    EXPECT_EQ(fs.calls(fixture::Call::rename), c.renames);
  }
}

TEST_P(StoreQueue, AFileTheCallerWritesIsPutInPlaceOrReplacesOnlyWhenAsked) {
  Store store(fs);
  const fs::path at = dir / "c.h5";
  const auto write = [&](const std::string& text) {
    Store::File f = store.create(at);
    EXPECT_TRUE(store::is_temporary_name(f.temporary_path().filename().string()));
    EXPECT_EQ(fs.write_all(f.descriptor(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), 0);
    return f;
  };
  EXPECT_TRUE(store.publish(write("one"), store::Replace::never));
  EXPECT_FALSE(store.publish(write("two"), store::Replace::never));
  EXPECT_EQ(read_text(at), "one");
  EXPECT_TRUE(store.publish(write("three"), store::Replace::allowed));
  EXPECT_EQ(read_text(at), "three");
  { Store::File dropped = write("four"); }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"c.h5"}) << "no temporaries";
}

void PrintTo(const Kernel& k, std::ostream* os) {
  *os << (k.unnamed_files ? "unnamed files" : "named temporaries") << ", "
      << (k.async_syncs ? "asynchronous" : "synchronous") << " syncs";
}
INSTANTIATE_TEST_SUITE_P(Kernels, StoreQueue,
                         ::testing::Values(Kernel{true, true}, Kernel{true, false}, Kernel{false, true},
                                           Kernel{false, false}),
                         [](const auto& info) {
                           return std::string(info.param.unnamed_files ? "Unnamed" : "NamedTemporary") +
                                  (info.param.async_syncs ? "AsyncSync" : "SyncSync");
                         });

// --- temporaries of killed runs (named fallback) --------------------------

// The first write into a folder removes the temporaries that nobody holds
// locked, and leaves a live writer's temporary and other names alone.
// The kernel's asynchronous syncs as the store uses them: more requests
// than the context holds at once, each completed once with its tag, and a
// descriptor that cannot be synced (a pipe) refused or completed with its
// error, never taken for durable.
TEST(AsynchronousSyncs, EveryRequestCompletesOnceWithItsTagAndItsOwnResult) {
  store::PosixFileSystem fs;
  store::SyncContext context = 0;
  if (fs.sync_setup(8, context) != 0) GTEST_SKIP() << "no asynchronous syncs on this kernel";
  TempDir dir;
  std::vector<Descriptor> files(40);
  std::vector<store::SyncRequest> requests;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(fs.open(nullptr, (dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644, files[i]), 0);
    ASSERT_EQ(fs.write_all(files[i], content(static_cast<int>(i))), 0);
    requests.push_back({&files[i], i % 2 == 0, 100 + i});
  }
  std::map<std::uint64_t, int> completed;
  std::size_t next = 0, in_flight = 0;
  std::vector<store::SyncCompletion> done(8);
  while (next < requests.size() || in_flight > 0) {
    std::size_t accepted = 0;
    if (next < requests.size() && in_flight < 8) {
      const std::size_t n = std::min<std::size_t>(8 - in_flight, requests.size() - next);
      (void)fs.sync_submit(context, std::span(requests).subspan(next, n), accepted);
      next += accepted;
      in_flight += accepted;
    }
    if (accepted == 0 && in_flight == 0) FAIL() << "request " << next << " was refused";
    std::size_t got = 0;
    ASSERT_EQ(fs.sync_collect(context, 1, done, got), 0);
    for (std::size_t e = 0; e < got; ++e) {
      EXPECT_TRUE(completed.emplace(done[e].tag, done[e].err).second) << "tag " << done[e].tag << " came twice";
      --in_flight;
    }
  }
  ASSERT_EQ(completed.size(), files.size());
  for (const auto& [tag, err] : completed) EXPECT_EQ(err, 0) << "tag " << tag;

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Descriptor read_end(ends[0]), write_end(ends[1]);
  const store::SyncRequest pipe_sync{&read_end, false, 7};
  std::size_t accepted = 0;
  (void)fs.sync_submit(context, std::span(&pipe_sync, 1), accepted);
  if (accepted == 1) {
    std::size_t got = 0;
    ASSERT_EQ(fs.sync_collect(context, 1, done, got), 0);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(done[0].tag, 7u);
    EXPECT_NE(done[0].err, 0);
  }
  fs.sync_destroy(context);
}

TEST(NamedTemporaries, StaleOnesAreRemovedLiveOnesKept) {
  TempDir dir;
  const fs::path stale = dir / ".wfx-0123456789ab.tmp", live = dir / ".wfx-fedcba987654.tmp",
                 other = dir / ".wfx-notours.tmp";
  for (const fs::path& p : {stale, live, other}) std::ofstream(p) << "x";
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  TestFileSystem fs({false, true});
  Store store(fs);
  store.put(dir / "f.tiff", content(1), 0);
  store.flush();
  ::close(held);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".wfx-fedcba987654.tmp", ".wfx-notours.tmp", "f.tiff"}));
}

// A writer on the named fallback is killed inside its batches, at a sync
// chosen at random (its batch's temporaries then stand written and not yet
// named); a rerun in the same folder completes the set, and afterwards only
// whole files stand there and no temporary is left.
TEST(NamedTemporaries, ARunKilledInItsBatchesLeavesNothingAfterTheRerun) {
  constexpr int kFiles = 120;
  const auto write_all = [](const fs::path& folder, std::size_t batch_files, std::uint64_t kill_at_sync = 0) {
    TestFileSystem::Options options{false, true};
    if (kill_at_sync != 0) {
      options.fault = fixture::Call::sync;
      options.fault_at = kill_at_sync;
      options.kill_at_fault = true;
    }
    TestFileSystem fs(options);
    Store store(fs, {batch_files});
    for (int i = 0; i < kFiles; ++i) {
      const fs::path path = folder / ("f" + std::to_string(i));
      if (!store.taken(path)) store.put(path, content(i, 20000), static_cast<std::uint64_t>(i));
    }
    store.flush();
  };
  // The syncs of a whole run, to choose from.
  std::uint64_t syncs = 0;
  {
    TempDir dir;
    TestFileSystem fs({false, true});
    Store store(fs, {8});
    for (int i = 0; i < kFiles; ++i) store.put(dir / ("f" + std::to_string(i)), content(i, 20000), 0);
    store.flush();
    syncs = fs.calls(fixture::Call::sync);
  }
  ASSERT_GT(syncs, 0u);
  std::mt19937 random(12345);
  int leftovers_seen = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        write_all(dir.path(), 8, 1 + random() % syncs);
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was to be killed at a sync";

    int temporaries = 0;
    for (const std::string& name : names_in(dir.path())) {
      if (name.starts_with(".wfx-")) {
        ++temporaries;
        continue;
      }
      const int i = std::stoi(name.substr(1));
      EXPECT_EQ(read_text(dir / name), as_text(content(i, 20000))) << name << " stands torn";
    }
    leftovers_seen += temporaries > 0;

    write_all(dir.path(), 8);
    std::vector<std::string> expected;
    for (int i = 0; i < kFiles; ++i) expected.push_back("f" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_text(dir / ("f" + std::to_string(i))), as_text(content(i, 20000)));
  }
  EXPECT_GT(leftovers_seen, 0) << "no kill left a temporary behind; the rerun's clean-up was not exercised";
}

// --- runs of the built tool -----------------------------------------------

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs `argv` with standard output captured through a pipe (a file-size
// limit must not cut the report short), an optional file-size limit with
// SIGXFSZ ignored, and the leak check off (it cannot work under ptrace).
RunResult run(const std::vector<std::string>& argv, std::optional<rlim_t> fsize_limit = std::nullopt) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(fds[0]);
    ::close(fds[1]);
    if (fsize_limit) {
      ::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
      struct rlimit lim {};
      ::getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = *fsize_limit;
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  RunResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

fs::path write_properties(const fs::path& dir, const fs::path& recording, const fs::path& images, int num_events) {
  const fs::path props = dir / "run.properties";
  std::ofstream(props) << "KPX_FILE=" << recording.string() << "\nIMAGE_DIR=" << images.string()
                       << "\nNUM_EVENTS=" << num_events << "\n";
  return props;
}

// A file-size limit hit in the middle of a run: the exception report, the
// files before it intact, nothing of the failing file; a rerun with room
// completes the set, equal to an uninterrupted run's.
TEST(DurabilityLimits, AFileSizeLimitEndsTheRunCleanlyAndARerunCompletesIt) {
  TempDir dir;
  RecordingBuilder rb;
  constexpr int kEvents = 8, kBig = 5;
  for (int i = 0; i < kEvents; ++i) rb.add_event(static_cast<std::uint64_t>(100 + i), varied_payload(i, i == kBig ? 2000 : 12));
  rb.write(dir / "rec.wfm");
  const std::vector<std::string> cmd = {WFX_BINARY, "--propertiesFile",
                                        write_properties(dir.path(), dir / "rec.wfm", dir / "ref", kEvents).string()};
  ASSERT_EQ(run(cmd).out, "Extracted 0\nExtraction script completed\n");
  const auto reference = snapshot(dir / "ref");
  ASSERT_EQ(reference.size(), kEvents + 1u);
  std::uintmax_t small_max = 0, big = 0;
  std::string big_name;
  for (const auto& e : fs::directory_iterator(dir / "ref" / "00000000")) {
    const std::uintmax_t size = e.file_size();
    if (e.path().filename().string().ends_with("_00000005.tiff")) {
      big = size;
      big_name = e.path().filename().string();
    } else {
      small_max = std::max(small_max, size);
    }
  }
  ASSERT_GT(big, small_max + 1) << "the big event must give the biggest file";

  const fs::path images = dir / "images";
  const std::vector<std::string> run_cmd = {
      WFX_BINARY, "--propertiesFile", write_properties(dir.path(), dir / "rec.wfm", images, kEvents).string()};
  const RunResult limited = run(run_cmd, (small_max + big) / 2);
  EXPECT_EQ(limited.status, 0);
  std::istringstream lines(limited.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 5u) << limited.out;
  EXPECT_EQ(got[0], "Extracted 0");
  EXPECT_EQ(got[1], "Exception in extraction script");
  EXPECT_EQ(got[2], "IO");
  EXPECT_NE(got[4].find(big_name), std::string::npos) << got[4];
  EXPECT_NE(got[4].find(std::strerror(EFBIG)), std::string::npos) << got[4];

  // The files before the failing one, whole; nothing else.
  auto expected = reference;
  for (auto it = expected.begin(); it != expected.end();) {
    const bool later = it->first.ends_with("_00000005.tiff") || it->first.ends_with("_00000006.tiff") ||
                       it->first.ends_with("_00000007.tiff");
    it = later ? expected.erase(it) : std::next(it);
  }
  EXPECT_EQ(snapshot(images), expected);

  const RunResult rerun = run(run_cmd);
  EXPECT_EQ(rerun.out.substr(rerun.out.size() - 28), "Extraction script completed\n") << rerun.out;
  EXPECT_EQ(snapshot(images), reference);
}

}  // namespace
}  // namespace wfx
