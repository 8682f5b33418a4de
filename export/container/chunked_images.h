// /images of a container being written: the events' pages appended row by
// row into a buffer of one chunk, which is written whole when it is full
// (and the last one, partial, at the end). One chunk holds `chunk_rows`
// rows of every page: pages x chunk_rows x columns.
//
// About kChunkBytes per chunk. Uncompressed, a chunk larger than a
// reader's chunk cache (1 MiB by default) is not cached: reading one event
// then reads only its rows of each page, straight from the file, where a
// cached chunk would be read whole for a fraction of it. Deflated, a chunk
// must be read and inflated whole, so small chunks keep reading one event
// cheap (the ratio hardly changes with the chunk size). An uncompressed
// chunk is stored whole even when the rows end within it, so the rows per
// chunk are bounded too: a container of a few small events does not take
// megabytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/hdf5.h"

namespace wfx {

enum class Compression { none, deflate };

class ChunkedImages {
 public:
  // Creates /images in `file` for images of `pages` x `cols`; `writeback`
  // is called every few tens of megabytes written, to start writing them
  // back (so that the sync before the container is named finds little left
  // to write). Failures are IOError naming `where`; FormatError for a row
  // too large for a chunk.
  ChunkedImages(hid_t file, std::uint64_t pages, std::uint64_t cols, Compression compression, std::string where,
                std::function<void()> writeback);

  std::uint64_t pages() const { return pages_; }
  std::uint64_t cols() const { return cols_; }
  // Rows appended so far: the first row of the next image.
  std::uint64_t rows() const { return total_rows_; }

  // Appends an image of `rows` rows, pages x rows x cols in memory.
  void append(const float* data, std::uint64_t rows);
  // Writes the last chunk.
  void finish() { write_chunk(); }
  // Closes the dataset.
  void close();

 private:
  void write_chunk();

  Hid images_;
  std::uint64_t pages_, cols_, chunk_rows_ = 0;
  Compression compression_;
  std::string where_;
  std::function<void()> writeback_;
  std::vector<float> chunk_;       // pages x chunk_rows x cols
  std::uint64_t chunk_fill_ = 0;   // rows of the chunk filled
  std::uint64_t total_rows_ = 0;   // rows appended, the chunk's included
  std::uint64_t unsynced_ = 0;     // bytes written since writeback was last started
};

}  // namespace wfx
