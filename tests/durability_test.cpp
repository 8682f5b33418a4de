// Durability of the published files: batches of waiting files, the order
// of the system calls that make a file durable before it is named, runs
// that end on a full file-size limit, and temporaries left by killed runs.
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

#include "export/publish.h"
#include "fixture/recording_builder.h"
#include "common/errors.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::read_text;
using fixture::varied_payload;
using fixture::RecordingBuilder;
using fixture::snapshot;
using fixture::TempDir;
using publish::FilePublisher;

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

// --- batches of the publisher ---------------------------------------------

// Each way of naming files (unnamed files, or hidden temporaries where the
// file system offers no unnamed ones), with syncs run by the kernel while
// the caller goes on, or carried out synchronously (the fallback where the
// kernel offers no asynchronous sync).
struct BatchMode {
  FilePublisher::Strategy strategy;
  bool asynchronous_sync;
};

class BatchTest : public ::testing::TestWithParam<BatchMode> {
 protected:
  FilePublisher make(std::size_t batch_files = FilePublisher::kBatchFiles) const {
    return FilePublisher(GetParam().strategy, batch_files, GetParam().asynchronous_sync);
  }
  TempDir dir;
};

TEST_P(BatchTest, FilesWaitUnnamedUntilTheBatchEndsAndTheirNamesCountAsTaken) {
  FilePublisher publisher = make();
  const fs::path a = dir / "a.tiff", b = dir / "b.tiff";
  fs::create_directory(dir / "sub");
  {
    FilePublisher::Batch batch(publisher);
    EXPECT_EQ(publisher.publish(a, content(1)), publish::Outcome::written);
    EXPECT_EQ(publisher.publish(b, content(2)), publish::Outcome::written);
    EXPECT_EQ(publisher.waiting(), 2u);
    EXPECT_FALSE(publish::exists_at(a)) << "named before the batch was made durable";
    EXPECT_TRUE(publisher.taken(a));
    // Another spelling of the same folder names the same waiting file.
    const fs::path other = dir.path() / "sub" / ".." / "a.tiff";
    EXPECT_TRUE(publisher.taken(other));
    EXPECT_EQ(publisher.publish(other, content(9)), publish::Outcome::existing);
    EXPECT_FALSE(publisher.taken(dir / "c.tiff"));
    batch.finish();
  }
  EXPECT_EQ(publisher.waiting(), 0u);
  EXPECT_EQ(read_text(a), as_text(content(1)));
  EXPECT_EQ(read_text(b), as_text(content(2)));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tiff", "b.tiff", "sub"})) << "no temporaries";
}

// A full batch starts its syncs and the next one fills meanwhile; when
// that one is full, the first is named. Names of syncing files count as
// taken too.
TEST_P(BatchTest, AFullBatchIsNamedWhenTheNextOneIsFull) {
  FilePublisher publisher = make(2);
  FilePublisher::Batch batch(publisher);
  const auto f = [&](int i) { return dir / ("f" + std::to_string(i)); };
  for (int i = 0; i < 3; ++i) publisher.publish(f(i), content(i));
  EXPECT_FALSE(publish::exists_at(f(0)));
  EXPECT_TRUE(publisher.taken(f(0)));
  EXPECT_EQ(publisher.publish(f(1), content(9)), publish::Outcome::existing);
  EXPECT_EQ(publisher.waiting(), 3u);
  for (int i = 3; i < 5; ++i) publisher.publish(f(i), content(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(publish::exists_at(f(i)), i < 2) << i;
  EXPECT_EQ(publisher.waiting(), 3u);
  batch.finish();
  EXPECT_EQ(publisher.waiting(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_text(f(i)), as_text(content(i))) << i;
  EXPECT_EQ(names_in(dir.path()).size(), 5u) << "no temporaries";
}

// A batch that an error leaves publishes the files completed before it,
// also those of an earlier batch still syncing; the file whose writing
// failed is never added (here: the file-size limit).
TEST_P(BatchTest, ABatchLeftByAnErrorPublishesTheCompletedFilesOnly) {
  FilePublisher publisher = make(2);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  int code = 0;
  try {
    FilePublisher::Batch batch(publisher);
    for (int i = 0; i < 3; ++i) publisher.publish(dir / ("small" + std::to_string(i)), content(i, 100));
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    publisher.publish(dir / "big", content(2, 5000));
    ADD_FAILURE() << "no error";
  } catch (const IOError& e) {
    code = e.code();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(code, EFBIG);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"small0", "small1", "small2"}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_text(dir / ("small" + std::to_string(i))), as_text(content(i, 100))) << i;
}

// A publisher that goes away without a flush names nothing, also not the
// files whose syncs were started, and leaves no temporary behind.
TEST_P(BatchTest, AnAbandonedPublisherNamesNothing) {
  {
    FilePublisher publisher = make(2);
    // A batch whose end never comes: the publisher goes away inside it.
    alignas(FilePublisher::Batch) unsigned char storage[sizeof(FilePublisher::Batch)];
    new (storage) FilePublisher::Batch(publisher);
    for (int i = 0; i < 3; ++i) publisher.publish(dir / ("f" + std::to_string(i)), content(i));
    EXPECT_EQ(publisher.waiting(), 3u);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Lines said after a file wait with it. When a file cannot be named (here:
// its folder is removed while it waits), the output and the names stop
// exactly where a run that named every file at once would have stopped:
// the files before it named and their lines printed, nothing after it. The
// failing file is in the middle of a batch, first in a batch, and in the
// last batch.
TEST_P(BatchTest, ANamingFailureEndsTheOutputAtItsFile) {
  constexpr int kFiles = 10;
  for (const int victim : {2, 4, 9}) {
    SCOPED_TRACE(victim);
    TempDir here;
    const fs::path a = here / "a", b = here / "b";
    fs::create_directory(a);
    fs::create_directory(b);
    FilePublisher publisher = make(4);
    std::string reported;
    const auto report = [&] {
      for (const publish::Named& n : publisher.take_named())
        reported += n.path.filename().string() + (n.taken_meanwhile ? " taken\n" : "\n");
    };
    const auto name = [](int i) { return "f" + std::to_string(i); };
    std::string failed;
    try {
      FilePublisher::Batch batch(publisher);
      for (int i = 0; i < kFiles; ++i) {
        publisher.publish((i == victim ? b : a) / name(i), content(i));
        if (i == victim) fs::remove_all(b);
        report();
      }
      batch.finish();
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      failed = e.args().at(0);
    }
    report();
    EXPECT_EQ(failed, (b / name(victim)).string());
    std::string lines;
    std::vector<std::string> named;
    for (int i = 0; i < victim; ++i) {
      lines += name(i) + "\n";
      named.push_back(name(i));
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(reported, lines) << "the files before the failing one are reported in order, none after it";
    EXPECT_EQ(names_in(a), named);
    EXPECT_EQ(publisher.waiting(), 0u);
  }
}

// A name that something else takes while its file waits is left alone; the
// file's place in the output says so, and the run goes on.
TEST_P(BatchTest, ANameTakenWhileWaitingIsReportedInItsPlace) {
  FilePublisher publisher = make(2);
  std::string reported;
  {
    FilePublisher::Batch batch(publisher);
    for (int i = 0; i < 5; ++i) {
      const fs::path path = dir / ("f" + std::to_string(i));
      publisher.publish_new(path, content(i));
      if (i == 1) std::ofstream(path) << "another run";
    }
    batch.finish();
  }
  for (const publish::Named& n : publisher.take_named())
    reported += n.path.filename().string() + (n.taken_meanwhile ? " taken\n" : "\n");
  EXPECT_EQ(reported, "f0\nf1 taken\nf2\nf3\nf4\n");
  EXPECT_EQ(read_text(dir / "f1"), "another run");
  EXPECT_EQ(read_text(dir / "f4"), as_text(content(4)));
  EXPECT_EQ(names_in(dir.path()).size(), 5u) << "no temporaries";
}

// Printed by GoogleTest instead of the value's bytes.
void PrintTo(const BatchMode& m, std::ostream* os) {
  *os << (m.strategy == FilePublisher::Strategy::automatic ? "unnamed files" : "named temporaries") << ", "
      << (m.asynchronous_sync ? "asynchronous" : "synchronous") << " syncs";
}
INSTANTIATE_TEST_SUITE_P(Modes, BatchTest,
                         ::testing::Values(BatchMode{FilePublisher::Strategy::automatic, true},
                                           BatchMode{FilePublisher::Strategy::automatic, false},
                                           BatchMode{FilePublisher::Strategy::named_temporary, true},
                                           BatchMode{FilePublisher::Strategy::named_temporary, false}),
                         [](const auto& param_info) {
                           const BatchMode m = param_info.param;
                           return std::string(m.strategy == FilePublisher::Strategy::automatic ? "Unnamed"
                                                                                              : "NamedTemporary") +
                                  (m.asynchronous_sync ? "AsyncSync" : "SyncSync");
                         });

// --- temporaries of killed runs (named fallback) --------------------------

// The first write into a folder removes the temporaries that nobody holds
// locked, and leaves a live writer's temporary and other names alone.
TEST(NamedTemporaries, StaleOnesAreRemovedLiveOnesKept) {
  TempDir dir;
  const fs::path stale = dir / ".wfx-0123456789ab.tmp", live = dir / ".wfx-fedcba987654.tmp",
                 other = dir / ".wfx-notours.tmp";
  for (const fs::path& p : {stale, live, other}) std::ofstream(p) << "x";
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  FilePublisher publisher(FilePublisher::Strategy::named_temporary);
  publisher.publish(dir / "f.tiff", content(1));
  ::close(held);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".wfx-fedcba987654.tmp", ".wfx-notours.tmp", "f.tiff"}));
}

// A writer on the named fallback is killed at random moments inside its
// batches; a rerun in the same folder completes the set, and afterwards
// only whole files stand there and no temporary is left.
TEST(NamedTemporaries, ARunKilledInItsBatchesLeavesNothingAfterTheRerun) {
  constexpr int kFiles = 120;
  const auto write_all = [](const fs::path& folder, std::size_t batch_files) {
    FilePublisher publisher(FilePublisher::Strategy::named_temporary, batch_files);
    FilePublisher::Batch batch(publisher);
    for (int i = 0; i < kFiles; ++i) publisher.publish(folder / ("f" + std::to_string(i)), content(i, 20000));
    batch.finish();
  };
  std::mt19937 random(12345);
  int leftovers_seen = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        write_all(dir.path(), 8);
      } catch (...) {
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 150));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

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

// What a system-call trace shows about one run, checked as it is read:
// every file linked to its name had its data synced after its last write,
// and every folder that received a name (or a new folder) was fsynced
// before `marker` went to standard output.
struct TraceCheck {
  std::size_t links = 0;
  bool marker_seen = false;
  std::vector<std::string> faults;
};

// One line of `strace -f -y`: "<pid> <call>(<arguments>) = <result>", where
// a descriptor shows as N<path>.
struct TraceLine {
  std::string call, args, result;
};

std::optional<TraceLine> parse_trace_line(const std::string& line) {
  // strace pads the process id to a fixed width, and short calls with
  // blanks before " = ".
  const std::size_t space = line.find(' ');
  const std::size_t call = line.find_first_not_of(' ', space);
  const std::size_t open = line.find('('), equals = line.rfind(" = ");
  if (space == std::string::npos || call == std::string::npos || open == std::string::npos ||
      equals == std::string::npos || open < call)
    return std::nullopt;
  const std::size_t close = line.find_last_not_of(' ', equals);
  if (close == std::string::npos || close <= open || line[close] != ')') return std::nullopt;
  return TraceLine{line.substr(call, open - call), line.substr(open + 1, close - open - 1),
                   line.substr(equals + 3)};
}

// "N<path>" at the start of `text`, from `at`: the descriptor and the path.
std::optional<std::pair<int, std::string>> descriptor_at(const std::string& text, std::size_t at = 0) {
  std::size_t i = at;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == at || i >= text.size() || text[i] != '<') return std::nullopt;
  const std::size_t close = text.find('>', i);
  if (close == std::string::npos) return std::nullopt;
  return std::pair{std::stoi(text.substr(at, i - at)), text.substr(i + 1, close - i - 1)};
}

// The first quoted string of `text` from `at` (strace escapes no quote in
// the names this test uses).
std::string quoted_at(const std::string& text, std::size_t at) {
  const std::size_t open = text.find('"', at);
  const std::size_t close = text.find('"', open + 1);
  return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// The number after `key` in `text`, from `at` (decimal, or hexadecimal
// after "0x", as strace prints them).
std::optional<long long> number_after(const std::string& text, const std::string& key, std::size_t at) {
  const std::size_t k = text.find(key, at);
  if (k == std::string::npos) return std::nullopt;
  try {
    return std::stoll(text.substr(k + key.size()), nullptr, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TraceCheck check_trace(const std::string& trace, const std::string& marker) {
  TraceCheck c;
  std::map<int, bool> unsynced;  // descriptor -> written since its last sync
  std::set<std::string> folders_to_sync;
  // Asynchronous syncs in flight, by their request number: the descriptor,
  // its path and whether the request was a full fsync.
  struct Request {
    int fd;
    std::string path;
    bool full;
  };
  std::map<long long, Request> requests;
  std::istringstream lines(trace);
  for (std::string text; std::getline(lines, text);) {
    const std::optional<TraceLine> line = parse_trace_line(text);
    if (!line) continue;
    const std::string& call = line->call;
    if (call == "io_submit") {
      // io_submit(ctx, n, [{aio_data=D, aio_lio_opcode=IOCB_CMD_FDSYNC, aio_fildes=N<path>}, ...]) = accepted
      long long accepted = 0;
      try {
        accepted = std::stoll(line->result);
      } catch (const std::exception&) {
        continue;
      }
      if (line->args.find("...]") != std::string::npos) c.faults.push_back("strace cut the list short: " + text);
      std::size_t at = 0;
      for (long long k = 0; k < accepted; ++k) {
        at = line->args.find("{aio_data=", at);
        if (at == std::string::npos) {
          c.faults.push_back("cannot read: " + text);
          break;
        }
        const auto data = number_after(line->args, "aio_data=", at);
        const std::size_t fildes = line->args.find("aio_fildes=", at);
        const auto fd = fildes == std::string::npos ? std::nullopt
                                                    : descriptor_at(line->args, fildes + std::strlen("aio_fildes="));
        const std::size_t end = line->args.find('}', at);
        const std::string block = line->args.substr(at, end - at);
        if (!data || !fd) {
          c.faults.push_back("cannot read: " + text);
          break;
        }
        if (block.find("IOCB_CMD_FSYNC") == std::string::npos && block.find("IOCB_CMD_FDSYNC") == std::string::npos)
          c.faults.push_back("an asynchronous request that is no sync: " + text);
        requests[*data] = Request{fd->first, fd->second, block.find("IOCB_CMD_FSYNC") != std::string::npos};
        at = end;
      }
      continue;
    }
    if (call == "io_getevents") {
      // io_getevents(ctx, min, max, [{data=D, obj=0x..., res=R, res2=0}, ...], NULL) = n
      for (std::size_t at = line->args.find("{data="); at != std::string::npos;
           at = line->args.find("{data=", at + 1)) {
        const auto data = number_after(line->args, "{data=", at);
        const auto res = number_after(line->args, "res=", at);
        const auto it = data ? requests.find(*data) : requests.end();
        if (it == requests.end() || !res) {
          c.faults.push_back("a result of no known request: " + text);
          continue;
        }
        if (*res == 0) {
          unsynced[it->second.fd] = false;
          if (it->second.full) folders_to_sync.erase(it->second.path);
        }
        requests.erase(it);
      }
      continue;
    }
    if (call == "write" || call == "fsync" || call == "fdatasync" || call == "syncfs") {
      const auto fd = descriptor_at(line->args);
      if (!fd) continue;
      if (call == "write" && fd->first == 1) {
        if (line->args.find(marker) != std::string::npos) {
          c.marker_seen = true;
          for (const std::string& f : folders_to_sync) c.faults.push_back("folder not synced before the report: " + f);
        }
      } else if (call == "write") {
        unsynced[fd->first] = true;
      } else if (call == "syncfs") {
        // One file system in this test: syncfs makes every file's data and
        // every folder entry made so far durable.
        for (auto& entry : unsynced) entry.second = false;
        folders_to_sync.clear();
      } else {
        unsynced[fd->first] = false;
        folders_to_sync.erase(fd->second);
      }
    } else if (call == "open" || call == "openat") {
      if (const auto fd = descriptor_at(line->result)) unsynced[fd->first] = false;
    } else if (line->result != "0") {
      continue;  // a call that failed named nothing
    } else if (call == "linkat" && line->args.find("\"/proc/self/fd/") != std::string::npos) {
      // linkat(AT_FDCWD<cwd>, "/proc/self/fd/N", D<folder>, "name", AT_SYMLINK_FOLLOW)
      const std::string proc = quoted_at(line->args, 0);
      const int fd = std::stoi(proc.substr(std::strlen("/proc/self/fd/")));
      const std::size_t folder_at = line->args.find(", ", line->args.find(proc) + proc.size() + 1) + 2;
      const auto folder = descriptor_at(line->args, folder_at);
      const std::string name = quoted_at(line->args, folder_at);
      ++c.links;
      if (unsynced[fd]) c.faults.push_back("linked before its data was synced: " + name);
      if (folder) folders_to_sync.insert(folder->second);
      else c.faults.push_back("cannot read the folder of: " + text);
    } else if (call == "link" || call == "linkat" || call == "rename" || call == "renameat" || call == "renameat2") {
      c.faults.push_back("named otherwise than by linking an unnamed file: " + text);
    } else if (call == "mkdir") {
      folders_to_sync.insert(fs::path(quoted_at(line->args, 0)).parent_path().string());
    }
  }
  return c;
}

bool strace_works() { return run({"strace", "-o", "/dev/null", "true"}).status == 0; }

// The order of the system calls, for a run that completes and for one that
// ends with an error after two batches have begun: data synced before each
// link, and the folders (the new folder chain included) synced before the
// run report goes out.
TEST(DurabilityOrder, DataIsSyncedBeforeTheLinkAndFoldersBeforeTheReport) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace not permitted)";
  // More than two batches: one is named while the next is synced and the
  // one after it written, and the last ones only at the end.
  constexpr int kEvents = 2 * static_cast<int>(FilePublisher::kBatchFiles) + 44;
  const struct {
    const char* label;
    std::optional<int> broken;  // position of an event that cannot be imaged
    const char* marker;  // a line of the run report
    int links;
  } cases[] = {
      {"completed run", std::nullopt, "Extraction script completed", kEvents},
      {"run ending in an error", kEvents - 40, "Exception in extraction script", kEvents - 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    RecordingBuilder rb;
    for (int i = 0; i < kEvents; ++i) {
      Bytes p = varied_payload(i);
      if (c.broken == i) p.push_back(0);  // not a whole number of sample rows
      rb.add_event(static_cast<std::uint64_t>(100 + i), p);
    }
    rb.write(dir / "rec.wfm");
    const fs::path images = dir / "new" / "images";  // two missing folders above the bucket folder
    const fs::path props = write_properties(dir.path(), dir / "rec.wfm", images, kEvents);
    const fs::path trace = dir / "trace";
    const RunResult r = run({"strace", "-f", "-y", "-s", "4096", "-o", trace.string(), "-e",
                             "trace=write,fsync,fdatasync,syncfs,open,openat,link,linkat,rename,renameat,renameat2,"
                             "mkdir,io_submit,io_getevents",
                             WFX_BINARY, "--propertiesFile", props.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(r.out.find(c.marker), std::string::npos) << r.out;
    const TraceCheck check = check_trace(read_text(trace), c.marker);
    EXPECT_TRUE(check.marker_seen);
    EXPECT_EQ(check.links, static_cast<std::size_t>(c.links));
    for (const std::string& f : check.faults) ADD_FAILURE() << f;
    EXPECT_EQ(snapshot(images / "00000000").size(), static_cast<std::size_t>(c.links));
  }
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
