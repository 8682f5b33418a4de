// The HDF5 library's file I/O through the file-system seam.
//
// The library reads and writes a file through a "virtual file driver": a
// table of functions for open, read, write, the end of the file and
// truncation. Its own driver calls the system directly; this one calls
// store::FileSystem instead, on a descriptor that the caller opened (a
// temporary that the durable store handed out, or a container found at its
// name). So every byte a container moves goes through the same seam as the
// TIFF files do, and a test's file system that fails the k-th call reaches
// the containers too.
//
// The driver asks the library for the same allocation strategy as its
// default driver (metadata and small raw data aggregated, metadata
// accumulated, data sieving), so that a container's bytes are the same
// whichever of the two wrote it.
//
// Nothing is synced here: the library's flush only hands bytes to the
// file; the sink syncs the file through the store before naming it.
//
// The library is kept from printing its errors and from tidying up at
// exit (formats/hdf5.h) before its first call through the seam.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/descriptor.h"
#include "formats/hdf5.h"
#include "store/file_system.h"

namespace wfx::container {

// What the driver writes through. Owned by the caller; it must outlive the
// library's file (from H5Fcreate or H5Fopen to H5Fclose).
struct SeamFile {
  store::FileSystem* fs = nullptr;
  const Descriptor* fd = nullptr;
  // The error number of the first call that failed, 0 while none did: the
  // library reports failures in its own words, the run in the system's.
  int err = 0;
  // The one rule of a container's failures: a failed call of the seam is
  // the error, whatever the library made of it (it fails in its own words,
  // or passes over a metadata write it retried). Raises IOError "`what`
  // `where`" with the system's words when a call failed.
  void raise_failure(const std::string& where, const char* what) const;
  // Runs `work` (calls of the library on this file) under that rule: when
  // a call of the seam failed, before or meanwhile, its IOError is raised
  // instead of what `work` raised or returned. The library's error stack
  // is left empty (what a failure passed over left there would otherwise
  // be read as the words of the next one).
  template <class Work>
  auto guarded(const std::string& where, const char* what, Work&& work) -> decltype(work()) {
    const auto done = [&] {
      H5Eclear2(H5E_DEFAULT);
      raise_failure(where, what);
    };
    if constexpr (std::is_void_v<decltype(work())>) {
      try {
        work();
      } catch (...) {
        done();
        throw;
      }
      done();
    } else {
      std::optional<decltype(work())> result;
      try {
        result.emplace(work());
      } catch (...) {
        done();
        throw;
      }
      done();
      return std::move(*result);
    }
  }
  // A file-access property list (closed with the returned handle) under
  // which H5Fcreate and H5Fopen use this file, without the library's own
  // file locks: the caller locks what needs locking (the store's lock on a
  // temporary tells a sweeping run that its writer lives). IOError naming
  // `where` when the library fails.
  Hid file_access(const std::string& where);
  // When set, the next write of raw data from exactly this buffer is not
  // made: the library has only allocated its bytes, whose address is put
  // in `deferred_address`, and the caller writes them there itself, later
  // and from another thread (export/container/chunked_images.h), before
  // the file is closed. The library reads back no raw data it wrote.
  const void* deferred = nullptr;
  haddr_t deferred_address = HADDR_UNDEF;
  // Whether those bytes lie past every byte the file held before they were
  // placed, so that what the caller leaves unwritten of them reads as zeros.
  bool deferred_past_end = false;
};


}  // namespace wfx::container
