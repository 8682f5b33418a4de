// The file system as the kernel offers it: every method is the one system
// call its name says (store/file_system.h). It holds no state; a run makes
// one and hands it down.
#pragma once

#include "store/file_system.h"

namespace wfx::store {

class PosixFileSystem final : public FileSystem {
 public:
  int open(const Descriptor* at, const char* path, int flags, mode_t mode, Descriptor& out) override;
  int close(Descriptor& fd) override;
  int write(const Descriptor& fd, const void* data, std::size_t size, std::size_t& done) override;
  int pwrite(const Descriptor& fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t& done) override;
  int pread(const Descriptor& fd, void* data, std::size_t size, std::uint64_t offset, std::size_t& done) override;
  int truncate(const Descriptor& fd, std::uint64_t size) override;
  int fsync(const Descriptor& fd) override;
  int fdatasync(const Descriptor& fd) override;
  int start_writeback(const Descriptor& fd) override;
  int sync_setup(std::size_t capacity, SyncContext& out) override;
  int sync_submit(SyncContext context, std::span<const SyncRequest> requests, std::size_t& accepted) override;
  int sync_collect(SyncContext context, std::size_t min, std::span<SyncCompletion> out, std::size_t& got) override;
  void sync_destroy(SyncContext context) override;
  int link(const Descriptor* from_at, const char* from, const Descriptor* to_at, const char* to, int flags) override;
  int rename(const Descriptor* from_at, const char* from, const Descriptor* to_at, const char* to,
             unsigned flags) override;
  int unlink(const Descriptor* at, const char* path, int flags) override;
  int mkdir(const Descriptor* at, const char* path, mode_t mode) override;
  int stat(const Descriptor* at, const char* path, int flags, struct stat& out) override;
  int fstat(const Descriptor& fd, struct stat& out) override;
  int list_folder(const Descriptor& folder, std::vector<std::string>& names) override;
  int name_max(const char* path, std::size_t& out) override;
  int flock(const Descriptor& fd, int operation) override;
  int fcntl_lock(const Descriptor& fd, short type) override;
};

}  // namespace wfx::store
