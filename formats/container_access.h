#pragma once

// The seam between the container reader (formats/container.h), which every
// program links, and the HDF5 library, which only the containers' module
// (common/module.h) links: the module opens a container's file, reads its
// attributes and table and the rows of one event, and computes the CRC-32
// of pixels; everything else the reader does (what a file that is not a
// container is, the checks of the events against /images, the checksum's
// verdict) stays on this side.
//
// Errors cross the seam as the reader's own exceptions (ContainerError,
// IOError), with the messages the reader has always given.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "formats/container.h"

namespace wfx::formats {

// One open container file.
class OpenContainer {
 public:
  virtual ~OpenContainer() = default;
  // The columns of /events as rows (checksums 0 without them); the columns
  // are checked for their type, length and storage.
  virtual std::vector<EventRow> read_table(bool has_checksums) = 0;
  // Whether /images stores what `bytes` of pixels need (filtered: at least
  // the share that the strongest filter could leave).
  virtual bool stores_images(std::uint64_t bytes) = 0;
  // The pages x e.rows x cols pixels of `e` into `out`, sized by the caller.
  virtual void read_pixels(const EventRow& e, std::span<float> out) = 0;
};

class ContainerAccess {
 public:
  // Opens the container at `path` through the file access property list
  // `file_access` (an hid_t; negative: the library's own file driver,
  // without file locks) and reads its attributes into `out`.
  virtual std::unique_ptr<OpenContainer> open(const std::string& path, std::int64_t file_access,
                                              ContainerAttributes& out) const = 0;
  // The CRC-32 of the pixels' little-endian bytes.
  virtual std::uint32_t checksum(std::span<const float> pixels) const = 0;

 protected:
  ~ContainerAccess() = default;
};

// The module's, loaded on first use.
const ContainerAccess& container_access();

// The implementation, in the module (formats/container_hdf5.cpp).
const ContainerAccess& hdf5_container_access();

}  // namespace wfx::formats

// The module's entry that container_access() looks up.
extern "C" const wfx::formats::ContainerAccess* wfx_container_access();
