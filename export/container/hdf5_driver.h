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
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>

#include "common/descriptor.h"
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
  // When set, the next write of raw data from exactly this buffer is not
  // made: the library has only allocated its bytes, whose address is put
  // in `deferred_address`, and the caller writes them there itself, later
  // and from another thread (export/container/chunked_images.h), before
  // the file is closed. The library reads back no raw data it wrote.
  const void* deferred = nullptr;
  haddr_t deferred_address = HADDR_UNDEF;
};

// A file-access property list (closed by the caller with H5Pclose) under
// which H5Fcreate and H5Fopen use `file`; the name they are given is only
// shown in the library's messages. H5Fcreate with H5F_ACC_TRUNC empties the
// file first. Negative when the library fails.
hid_t seam_file_access(SeamFile& file);

}  // namespace wfx::container
