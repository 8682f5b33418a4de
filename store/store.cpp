#include "store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace wfx::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".wfx-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 12;

// The file system or kernel lacks the feature (EOPNOTSUPP is ENOTSUP on
// Linux). EISDIR is what kernels without O_TMPFILE answer, since the flag
// includes O_DIRECTORY.
bool tmpfile_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }
// A file system without hard links.
bool link_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }
// renameat2 without RENAME_NOREPLACE support.
bool noreplace_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// The ways a file is made and named, in the order tried: the first needs
// the most of the system (and leaves the least to clean up), each one
// after it works where the one before is refused. A way the system refuses
// (the feature is missing, not a call that failed) is passed over for the
// rest of the run, so each refusal is met once.
//  - unnamed_linked: written unnamed (O_TMPFILE) into its folder, linked
//    by its descriptor (linkat with AT_EMPTY_PATH, no path walked);
//  - unnamed_through_proc: unnamed, linked through its entry in
//    /proc/self/fd, where the kernel refuses the link by descriptor;
//  - temporary_linked: written under a hidden locked temporary name (no
//    O_TMPFILE, as on NFS, or no /proc), hard-linked to its name, the
//    temporary name then removed;
//  - temporary_renamed: the temporary renamed with RENAME_NOREPLACE (no
//    hard links, as on FAT);
//  - temporary_looked: a look at the name, then a rename (neither).
// Every way puts a file at its name only where nothing stands.
enum class Way { unnamed_linked, unnamed_through_proc, temporary_linked, temporary_renamed, temporary_looked };
bool unnamed(Way w) { return w <= Way::unnamed_through_proc; }

// How the descriptors the process may open are shared out: the unnamed
// files held outside the queue first, when they fit beside 64 kept for
// everything else and a batch of one file; then the queue's two batches
// (one filling, one syncing), each at most half of what remains, less the
// reserve.
struct DescriptorBudget {
  std::size_t batch_files;
  std::size_t held_files;
};

DescriptorBudget descriptor_budget(std::size_t wanted_batch, std::size_t wanted_held) {
  constexpr std::size_t reserve = 64;
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return {std::max<std::size_t>(wanted_batch, 1), wanted_held};
  const auto open = static_cast<std::size_t>(lim.rlim_cur);
  const std::size_t held = open >= reserve + 2 + wanted_held ? wanted_held : 0;
  const std::size_t rest = open - held;
  const std::size_t batch = rest > 2 * reserve ? (rest - reserve) / 2 : 1;
  return {std::max<std::size_t>(std::min(wanted_batch, batch), 1), held};
}

[[noreturn]] void cannot_write(const fs::path& path, int err) { throw IOError(path.string(), "cannot write", err); }

// An open folder, shared by whoever writes into it or syncs it.
struct OpenFolder {
  std::string path;  // as spelled by the caller ("." for none)
  Descriptor fd;
  dev_t dev = 0;
  ino_t ino = 0;
};
using FolderRef = std::shared_ptr<OpenFolder>;

// A complete file on its way to its name: unnamed (empty `temporary`) or
// under a hidden temporary name in its folder.
struct Pending {
  Descriptor fd;
  std::string temporary;
  FolderRef folder;
  std::string name;  // final name within the folder
  fs::path path;     // for messages and the report
  std::uint64_t tag = 0;
};

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view digits = name.substr(kTempPrefix.size(), kTempDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

struct Store::File::State {
  FileSystem* fs = nullptr;
  FolderRef folder;
  Descriptor fd;
  std::string temporary;
  fs::path temporary_path;
  fs::path path;
  ~State() {
    // Never published: the temporary goes (on a failure path, whose error
    // is the one reported; a temporary left behind is swept by a later run).
    if (!temporary.empty()) (void)fs->unlink(&folder->fd, temporary.c_str(), 0);
  }
};

Store::File::File() = default;
Store::File::~File() = default;
Store::File::File(File&&) noexcept = default;
Store::File& Store::File::operator=(File&&) noexcept = default;
Store::File::operator bool() const { return state_ && state_->fd; }
const Descriptor& Store::File::descriptor() const { return state_->fd; }
const fs::path& Store::File::temporary_path() const { return state_->temporary_path; }
const fs::path& Store::File::path() const { return state_->path; }

struct Store::Impl {
  Impl(FileSystem& f, Options options) : fs(f), make_missing(options.make_folders), random(std::random_device{}()) {
    const DescriptorBudget budget = descriptor_budget(options.batch_files, options.held_files);
    batch_files = budget.batch_files;
    held_files = budget.held_files;
    // One start holds a stage's files and the folders they went into.
    sync_capacity = 2 * batch_files + 64;
  }
  ~Impl() { abandon(); }

  FileSystem& fs;
  std::size_t batch_files = kBatchFiles;
  std::size_t held_files = 0;  // unnamed files written beforehand that may be held at once
  bool make_missing;           // put makes a file's missing folder
  // How far down the list of ways (Way) the system's refusals have taken
  // the run; read by write_unnamed on any thread, moved on by the
  // committing one.
  std::atomic<Way> way = Way::unnamed_linked;
  Descriptor proc_fds;  // /proc/self/fd, opened with the first unnamed file
  std::set<std::pair<dev_t, ino_t>> swept;  // folders cleared of stale temporaries
  std::mt19937_64 random;

  // Folders opened once, found again by their spelling.
  std::vector<FolderRef> folders;

  // The one queue: written, syncs not started; syncs started.
  std::vector<Pending> filling, syncing;
  std::vector<FolderRef> unsynced, folder_syncs;  // entries changed; their fsync started
  std::vector<Stored> stored;
  std::optional<std::uint64_t> failed;  // the tag of the first file a failure dropped

  // Asynchronous syncs.
  std::size_t sync_capacity = 0;
  SyncContext context = 0;
  bool want_context = true;  // the context not yet set up
  std::size_t in_flight = 0;
  std::vector<int> results;

  // --- Folders ----------------------------------------------------------
  const FolderRef* cached(std::string_view folder) const {
    for (const FolderRef& f : folders)
      if (f->path == folder) return &f;
    return nullptr;
  }
  const FolderRef* cached(const fs::path& folder) const { return cached(std::string_view(folder.native())); }
  // The error of a folder that cannot be made or opened for `path`. When a
  // part of the folder that exists is not a folder (IMAGE_DIR names a
  // file), the message says which, instead of the system's "Not a
  // directory".
  IOError folder_error(const fs::path& path, const fs::path& folder, const char* what, int err) {
    fs::path p = folder;
    struct stat st;
    while (fs.stat(nullptr, p.c_str(), 0, st) != 0 && p.has_relative_path()) p = p.parent_path();
    if ((err == ENOTDIR || err == EEXIST) && !p.empty() && fs.stat(nullptr, p.c_str(), 0, st) == 0 &&
        !S_ISDIR(st.st_mode))
      return IOError::with_code(path.string(), std::string(what) + " \"" + path.string() + "\": \"" + p.string() +
                                                   "\" is not a folder", err);
    return IOError(path.string(), what, err);
  }
  FolderRef open_folder(const fs::path& folder, const fs::path& path, const char* what) {
    if (const FolderRef* f = cached(folder)) return *f;
    auto f = std::make_shared<OpenFolder>();
    f->path = folder.native();
    if (const int err = fs.open(nullptr, folder.c_str(), O_RDONLY | O_DIRECTORY, 0, f->fd))
      throw folder_error(path, folder, what, err);
    struct stat st;
    if (const int err = fs.fstat(f->fd, st)) throw IOError(path.string(), what, err);
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    folders.push_back(f);
    return f;
  }
  void forget_unused() {
    std::erase_if(folders, [](const FolderRef& f) { return f.use_count() == 1; });
  }
  void folder_changed(const FolderRef& folder) {
    for (const FolderRef& u : unsynced)
      if (u->dev == folder->dev && u->ino == folder->ino) return;
    unsynced.push_back(folder);
  }

  // Makes `folder` with its missing ancestors (nothing when it stands);
  // their entries become durable with the next stage.
  void make_folders(const fs::path& folder) {
    if (fs.exists(nullptr, folder.c_str())) return;
    std::vector<fs::path> missing;  // innermost first
    for (fs::path p = folder; !p.empty() && !fs.exists(nullptr, p.c_str());) {
      missing.push_back(p);
      fs::path up = p.parent_path();
      if (up == p) break;
      p = std::move(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const fs::path& made = *it;
      int err = fs.mkdir(nullptr, made.c_str(), 0777);
      if (err == EEXIST) {
        // Made by another process meanwhile; it must be a folder.
        struct stat st;
        if (fs.stat(nullptr, made.c_str(), 0, st) == 0 && S_ISDIR(st.st_mode)) continue;
        err = ENOTDIR;
      }
      if (err != 0) throw folder_error(folder, folder, "cannot create folder", err);
      // Its entry in its parent becomes durable with the next stage.
      const fs::path parent = folder_of(made);
      folder_changed(open_folder(parent, parent, "cannot sync folder"));
    }
  }

  // The folder a whole file is put into: opened once while files wait in
  // it, made first when missing (with Options::make_folders).
  FolderRef folder_to_write(std::string_view spelling, const fs::path& path) {
    if (const FolderRef* f = cached(spelling)) return *f;
    const fs::path folder(spelling);
    if (make_missing) make_folders(folder);
    return open_folder(folder, path, "cannot write");
  }

  // --- Files --------------------------------------------------------------
  std::string temporary_name() {
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t v = random();
    std::string name(kTempPrefix);
    for (std::size_t i = 0; i < kTempDigits; ++i, v >>= 4) name += hex[v & 15];
    return name += kTempSuffix;
  }

  // Removes temporaries that a killed run left in the folder. A temporary
  // whose lock can be taken has no live writer: the lock goes with the
  // last descriptor, also when its process is killed. Failures leave the
  // temporary where it is: a later run sweeps it.
  void sweep(const OpenFolder& folder) {
    if (!swept.insert({folder.dev, folder.ino}).second) return;
    std::vector<std::string> names;
    if (fs.list_folder(folder.fd, names) != 0) return;
    for (const std::string& name : names) {
      if (!is_temporary_name(name)) continue;
      Descriptor fd;
      if (fs.open(&folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, fd) != 0) continue;
      struct stat held, named;
      if (fs.fstat(fd, held) != 0 || !S_ISREG(held.st_mode)) continue;
      if (fs.flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
      if (fs.stat(&folder.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, named) == 0 && named.st_ino == held.st_ino &&
          named.st_dev == held.st_dev)
        (void)fs.unlink(&folder.fd, name.c_str(), 0);
    }
  }

  // A new file under a hidden temporary name in `folder`, locked, holding
  // `bytes`: its name and descriptor. Another name is tried on a clash.
  std::pair<std::string, Descriptor> temporary(const FolderRef& folder, std::span<const std::uint8_t> bytes,
                                               const fs::path& path, int access) {
    sweep(*folder);
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name();
      Descriptor fd;
      if (const int err = fs.open(&folder->fd, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, fd)) {
        if (err == EEXIST && attempt < 100) continue;
        cannot_write(path, err);
      }
      // The lock tells a sweeping run that this temporary is alive. Between
      // the open and the lock another run may have taken the unlocked file
      // for stale and removed it: then the name no longer leads to this
      // file, and another name is tried.
      struct stat mine, named;
      const int lock = fs.flock(fd, LOCK_EX | LOCK_NB);
      if (lock == EWOULDBLOCK || (lock == 0 && (fs.fstat(fd, mine) != 0 ||
                                                fs.stat(&folder->fd, name.c_str(), AT_SYMLINK_NOFOLLOW, named) != 0 ||
                                                mine.st_ino != named.st_ino || mine.st_dev != named.st_dev))) {
        if (attempt < 100) continue;  // the name is not (or no longer) ours to remove
        cannot_write(path, EAGAIN);
      }
      int err = lock;
      if (err == 0 && !bytes.empty()) err = fs.write_all(fd, bytes);
      if (err != 0) {
        (void)fs.unlink(&folder->fd, name.c_str(), 0);
        cannot_write(path, err);
      }
      return {std::move(name), std::move(fd)};
    }
  }

  // Makes the file `p` names, holding `bytes`, by the first way the run
  // has not found refused: unnamed in its folder (or `written`, the same
  // bytes written so beforehand, in this folder by its path: on the same
  // file system, short of a folder mounted over meanwhile, which its link
  // would report), else under a hidden temporary name. An unnamed file
  // needs /proc, the way to name it should the link by descriptor be
  // refused: without /proc, or where O_TMPFILE is refused, the unnamed
  // ways are passed.
  void make(Pending& p, std::span<const std::uint8_t> bytes, Descriptor written) {
    if (unnamed(way.load())) {
      const bool has_bytes = static_cast<bool>(written);
      if (has_bytes) {
        p.fd = std::move(written);
      } else if (const int err = fs.open(&p.folder->fd, ".", O_TMPFILE | O_WRONLY, 0666, p.fd);
                 err != 0 && !tmpfile_unsupported(err)) {
        cannot_write(p.path, err);
      }
      if (p.fd && !proc_fds && fs.open(nullptr, "/proc/self/fd", O_RDONLY | O_DIRECTORY, 0, proc_fds) != 0)
        p.fd.reset();
      if (!p.fd) {
        pass(Way::unnamed_through_proc);
      } else if (!has_bytes) {
        if (const int err = fs.write_all(p.fd, bytes)) cannot_write(p.path, err);  // the unnamed file just vanishes
      }
    }
    if (!p.fd) std::tie(p.temporary, p.fd) = temporary(p.folder, bytes, p.path, O_WRONLY);
  }

  // Drops a waiting file: its temporary name goes, the file with its
  // descriptor. (On failure paths only; a temporary left behind is swept.)
  void drop(Pending& p) {
    if (!p.temporary.empty()) (void)fs.unlink(&p.folder->fd, p.temporary.c_str(), 0);
    p.temporary.clear();
    p.fd.reset();
  }

  // Every way from `w` on is refused for the rest of the run.
  void pass(Way w) {
    const Way after = static_cast<Way>(static_cast<int>(w) + 1);
    if (way.load() < after) way.store(after);
  }

  // Puts the file under its name without replacing anything: 0, EEXIST
  // when something stands there (anything at all, a file of this run named
  // first included), or another error. The file is named by the first way
  // of its kind (unnamed, or a temporary) that the run has not found
  // refused; a refusal passes on to the next way, for good. An unnamed file
  // has a way left whatever the run found since it was made: /proc was
  // opened before it.
  int link(Pending& p) {
    Way w = p.temporary.empty() ? std::min(way.load(), Way::unnamed_through_proc)
                                : std::max(way.load(), Way::temporary_linked);
    for (;; w = static_cast<Way>(static_cast<int>(w) + 1)) {
      const int err = name_by(w, p);
      if (!refused(w, err)) return err;
      pass(w);
    }
  }

  // Whether `err`, from naming a file by way `w`, is the system saying it
  // does not do that at all (rather than that this call failed). Kernels
  // before Linux 6.10 refuse a link by descriptor to an unprivileged
  // process with ENOENT (which a folder removed meanwhile also gives: the
  // link through /proc then says so again).
  static bool refused(Way w, int err) {
    switch (w) {
      case Way::unnamed_linked: return err == ENOENT;
      case Way::temporary_linked: return link_unsupported(err);
      case Way::temporary_renamed: return noreplace_unsupported(err);
      default: return false;
    }
  }

  int name_by(Way w, Pending& p) {
    const Descriptor& dir = p.folder->fd;
    const char* name = p.name.c_str();
    const char* temporary = p.temporary.c_str();
    int err = 0;
    switch (w) {
      case Way::unnamed_linked: return fs.link(&p.fd, "", &dir, name, AT_EMPTY_PATH);
      case Way::unnamed_through_proc: {
        char number[16];
        *std::to_chars(number, number + sizeof number - 1, p.fd.get()).ptr = '\0';
        return fs.link(&proc_fds, number, &dir, name, AT_SYMLINK_FOLLOW);
      }
      case Way::temporary_linked:
        err = fs.link(&dir, temporary, &dir, name, 0);
        // The file stands at its name; should the temporary name stay
        // (unlink failed), it is a second name of a whole file, swept later.
        if (err == 0) (void)fs.unlink(&dir, temporary, 0);
        break;
      case Way::temporary_renamed: err = fs.rename(&dir, temporary, &dir, name, RENAME_NOREPLACE); break;
      case Way::temporary_looked:
        // A short window in which something that appears at the name would
        // be replaced.
        err = fs.exists(&dir, name) ? EEXIST : fs.rename(&dir, temporary, &dir, name, 0);
        break;
    }
    if (err == 0) p.temporary.clear();
    return err;
  }

  // --- Syncs ----------------------------------------------------------------
  // A context is set up by the first start of more than this many syncs
  // (an AIO context's release waits for the kernel, 30 to 90 ms, at
  // io_destroy or, without it, at exit): a run of a few files, or of
  // containers (which only sync their folder here), never sets one up. For
  // more, it is worth it: the kernel works on them together while the next
  // batch is computed.
  static constexpr std::size_t kFewSyncs = 16;
  static constexpr int kPending = -1;

  // Starts the syncs of the filling stage and of the folders whose entries
  // changed; they become `syncing` and `folder_syncs`. Each request goes
  // to the kernel's asynchronous context; one it does not take (there is
  // none, none was worth setting up, it is full, or it refuses this file)
  // is carried out here and now, its result waiting to be collected with
  // the others'.
  void begin_syncs() {
    if (filling.empty() && unsynced.empty()) return;
    std::vector<SyncRequest> requests;
    requests.reserve(filling.size() + unsynced.size());
    for (std::size_t i = 0; i < filling.size(); ++i) requests.push_back({&filling[i].fd, false, i});
    for (const FolderRef& f : unsynced) requests.push_back({&f->fd, true, requests.size()});
    syncing = std::move(filling);
    filling.clear();
    folder_syncs = std::move(unsynced);
    unsynced.clear();
    results.assign(requests.size(), 0);
    in_flight = 0;

    if (want_context && requests.size() > kFewSyncs) {
      want_context = false;
      SyncContext c = 0;
      if (fs.sync_setup(sync_capacity, c) == 0) context = c;
    }
    for (std::size_t next = 0; next < requests.size(); ++next) {
      if (context != 0 && in_flight < sync_capacity) {
        std::size_t accepted = 0;
        const std::size_t n = std::min(sync_capacity - in_flight, requests.size() - next);
        (void)fs.sync_submit(context, std::span(requests).subspan(next, n), accepted);
        for (std::size_t i = next; i < next + accepted; ++i) results[i] = kPending;
        in_flight += accepted;
        next += accepted;
        if (next == requests.size()) break;
      }
      const SyncRequest& r = requests[next];
      results[next] = r.everything ? fs.fsync(*r.file) : fs.fdatasync(*r.file);
    }
  }

  // Waits for every request of the last start: 0 for each one now durable,
  // an error number for each one that is not.
  void wait_syncs() {
    std::vector<SyncCompletion> done(std::min<std::size_t>(in_flight, 1024));
    while (in_flight > 0) {
      const std::size_t want = std::min(in_flight, done.size());
      std::size_t got = 0;
      if (const int err = fs.sync_collect(context, want, std::span(done).first(want), got)) {
        // The results can no longer be collected: none of them counts as
        // durable. (Releasing the context still waits for the requests.)
        for (int& r : results)
          if (r == kPending) r = err;
        in_flight = 0;
        break;
      }
      for (std::size_t e = 0; e < got; ++e) {
        const std::size_t i = done[e].tag;
        if (i >= results.size() || results[i] != kPending) continue;
        results[i] = done[e].err;
        --in_flight;
      }
    }
  }

  // The first error of a stage, raised once everything possible is done.
  struct FirstError {
    int code = 0;
    std::string path;
    void note(int err, const std::string& p) {
      if (code != 0) return;
      code = err;
      path = p;
    }
    void raise() const {
      if (code != 0) throw IOError(path, "cannot write", code);
    }
  };

  // Collects the syncs started last and names every file now durable, in
  // the order put; the first that cannot be made durable or named ends the
  // naming.
  void complete_syncs(FirstError& error) {
    if (syncing.empty() && folder_syncs.empty()) return;
    wait_syncs();
    results.resize(syncing.size() + folder_syncs.size(), EIO);  // none missing, but never trust a count

    // The folders first: their syncs cover the names given before they were
    // started. A folder that could not be synced leaves the names in it in
    // doubt: nothing more is named.
    for (std::size_t j = 0; j < folder_syncs.size(); ++j)
      if (const int err = results[syncing.size() + j]) error.note(err, folder_syncs[j]->path);
    folder_syncs.clear();
    if (error.code != 0) {
      drop_waiting(0);
      return;
    }
    for (std::size_t i = 0; i < syncing.size(); ++i) {
      Pending& p = syncing[i];
      int err = results[i];  // a failed sync: its data may not be on disk, never named
      if (err == 0) err = link(p);
      if (err == 0) {
        folder_changed(p.folder);
        if (const int close_err = fs.close(p.fd)) {
          // The name was ours a moment ago; do not leave a doubtful file there.
          error.note(close_err, p.path.string());
          (void)fs.unlink(&p.folder->fd, p.name.c_str(), 0);
          if (!failed) failed = p.tag;
          drop_waiting(i + 1);
          return;
        }
        stored.push_back({p.tag, std::move(p.path), false});
      } else if (err == EEXIST) {
        // Something appeared at the name since the file was put; it is left
        // alone, as if it had stood there when the file was asked for.
        drop(p);
        stored.push_back({p.tag, std::move(p.path), true});
      } else {
        error.note(err, p.path.string());
        drop_waiting(i);
        return;
      }
    }
    syncing.clear();
  }

  void drop_waiting(std::size_t first_syncing) {
    note_failed(first_syncing);
    for (std::size_t i = first_syncing; i < syncing.size(); ++i) drop(syncing[i]);
    for (Pending& p : filling) drop(p);
    syncing.clear();
    filling.clear();
  }

  void note_failed(std::size_t first_syncing) {
    if (failed) return;
    if (first_syncing < syncing.size())
      failed = syncing[first_syncing].tag;
    else if (!filling.empty())
      failed = filling.front().tag;
  }

  void abandon() {
    if (in_flight > 0) wait_syncs();
    note_failed(0);
    for (Pending& p : syncing) drop(p);
    for (Pending& p : filling) drop(p);
    syncing.clear();
    filling.clear();
    folder_syncs.clear();
    if (context != 0) {
      fs.sync_destroy(context);
      context = 0;
    }
  }

  template <class Step>
  void stage(Step step) {
    FirstError error;
    try {
      step(error);
    } catch (...) {
      abandon();
      forget_unused();
      throw;
    }
    forget_unused();
    error.raise();
  }
};

Store::Store(FileSystem& fs, Options options) : impl_(std::make_unique<Impl>(fs, options)) {}

Store::~Store() = default;

FileSystem& Store::fs() const { return impl_->fs; }

void Store::make_folders(const fs::path& folder) { impl_->make_folders(folder); }

IOError Store::folder_error(const fs::path& path, const fs::path& folder, const char* what, int err) const {
  return impl_->folder_error(path, folder, what, err);
}

void Store::sweep(const fs::path& folder) {
  Impl& s = *impl_;
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  FolderRef f;
  try {
    f = s.open_folder(where, where, "cannot write");
  } catch (const IOError&) {
    return;  // no such folder: nothing to sweep; writing into it says why
  }
  s.sweep(*f);
  s.forget_unused();
}

bool Store::taken(const fs::path& path) const { return impl_->fs.exists(nullptr, path.c_str()); }

std::size_t Store::name_max(const fs::path& path) const {
  // The limit of the file system that holds the folder, or the nearest
  // folder above it that exists (folders are made there).
  fs::path p = path.empty() ? fs::path(".") : path;
  for (int depth = 0; depth < 4096; ++depth) {
    std::size_t limit = 0;
    if (impl_->fs.name_max(p.c_str(), limit) == 0) return limit;
    fs::path up = p.parent_path();
    if (up.empty()) up = ".";
    if (up == p) break;
    p = std::move(up);
  }
  return 255;
}

UnnamedFile Store::write_unnamed(const fs::path& path, std::span<const std::uint8_t> bytes) const {
  const Impl& s = *impl_;
  UnnamedFile file;
  if (s.held_files == 0 || !unnamed(s.way.load())) return file;
  Descriptor fd;
  if (s.fs.open(nullptr, folder_of(path).c_str(), O_TMPFILE | O_WRONLY, 0666, fd) != 0) return file;
  if (s.fs.write_all(fd, bytes) != 0) return file;  // the unnamed file vanishes with its descriptor
  file.fd_ = std::move(fd);
  return file;
}

void Store::put(fs::path path, std::span<const std::uint8_t> bytes, std::uint64_t tag, UnnamedFile written) {
  Impl& s = *impl_;
  // A NUL would end the path early at the system call and name another file.
  if (holds_nul(path.native())) throw FormatError({path.string()}, "file path contains a NUL character");
  try {
    // The folder's spelling and the name, as folder_of and filename() give
    // them, found in the path's text for the usual "folder/name" (a file
    // is put for each event: its path is not taken apart into components).
    Pending p;
    const std::string_view native = path.native();
    const std::size_t slash = native.rfind('/');
    fs::path parsed;
    std::string_view spelling;
    if (slash != std::string_view::npos && slash > 0 && native[slash - 1] != '/') {
      spelling = native.substr(0, slash);
      p.name = native.substr(slash + 1);
    } else {
      parsed = folder_of(path);
      spelling = parsed.native();
      p.name = path.filename().string();
    }
    p.folder = s.folder_to_write(spelling, path);
    p.path = std::move(path);
    p.tag = tag;
    s.make(p, bytes, std::move(written.fd_));
    try {
      s.filling.push_back(std::move(p));
    } catch (...) {
      s.drop(p);  // still here: a failed push_back moves nothing
      throw;
    }
  } catch (...) {
    s.forget_unused();
    throw;
  }
  if (s.filling.size() >= s.batch_files)
    s.stage([&](Impl::FirstError& error) {
      s.complete_syncs(error);
      if (error.code == 0) s.begin_syncs();
    });
}

std::vector<Stored> Store::take_stored() { return std::exchange(impl_->stored, {}); }

std::size_t Store::waiting() const { return impl_->filling.size() + impl_->syncing.size(); }

std::optional<std::uint64_t> Store::unstored() const {
  const Impl& s = *impl_;
  if (s.failed) return s.failed;
  if (!s.syncing.empty()) return s.syncing.front().tag;
  if (!s.filling.empty()) return s.filling.front().tag;
  return std::nullopt;
}

void Store::flush() {
  Impl& s = *impl_;
  // At most three rounds: the files already syncing are named and the
  // filling ones start; those are named and their folders start; the
  // folders are done.
  s.stage([&](Impl::FirstError& error) {
    for (;;) {
      s.complete_syncs(error);
      if (s.filling.empty() && s.unsynced.empty()) break;
      s.begin_syncs();
    }
  });
}

Store::File Store::create(const fs::path& path) {
  Impl& s = *impl_;
  File file;
  file.state_ = std::make_unique<File::State>();
  File::State& f = *file.state_;
  f.fs = &s.fs;
  f.path = path;
  f.folder = s.open_folder(folder_of(path), path, "cannot write");
  std::tie(f.temporary, f.fd) = s.temporary(f.folder, {}, path, O_RDWR);
  f.temporary_path = path.parent_path() / f.temporary;
  return file;
}

bool Store::publish(File file, Replace replace) {
  Impl& s = *impl_;
  File::State& f = *file.state_;
  const std::string where = f.path.string();
  check(s.fs.fsync(f.fd), where, "cannot write");
  bool put_in_place = true;
  if (replace == Replace::allowed) {
    check(s.fs.rename(&f.folder->fd, f.temporary.c_str(), &f.folder->fd, f.path.filename().c_str(), 0), where,
          "cannot write");
    f.temporary.clear();
  } else {
    Pending p;
    p.fd = std::move(f.fd);
    p.temporary = std::exchange(f.temporary, {});
    p.folder = f.folder;
    p.name = f.path.filename().string();
    const int err = s.link(p);
    if (err == EEXIST) {
      s.drop(p);
      put_in_place = false;
    } else if (err != 0) {
      s.drop(p);
      throw IOError(where, "cannot write", err);
    } else {
      f.fd = std::move(p.fd);
    }
  }
  if (put_in_place) {
    if (const int err = s.fs.close(f.fd)) {
      // The name was ours a moment ago; do not leave a doubtful file there.
      (void)s.fs.unlink(&f.folder->fd, f.path.filename().c_str(), 0);
      throw IOError(where, "cannot write", err);
    }
  }
  // The folders made before it, then its own entry.
  flush();
  check(s.fs.fsync(f.folder->fd), f.folder->path, "cannot sync folder");
  return put_in_place;
}

}  // namespace wfx::store
