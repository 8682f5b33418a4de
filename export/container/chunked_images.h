// /images of a container being written: the events' pages appended row by
// row into chunks of `chunk_rows` rows of every page (pages x chunk_rows x
// columns), each written whole once its rows are there (the last one,
// partial, at the end, its missing rows zero).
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
//
// The committing thread makes every call of the library and nothing else:
// a chunk is a list of the rows of events' images (no pixel is copied on
// that thread), and the rest is a task of the work queue
// (export/container/chunk_work.h) that a preparing thread runs:
//  - uncompressed, the library is asked for the chunk's place as soon as
//    its rows are known (H5Dwrite_chunk from a buffer the file driver is
//    told not to write: export/container/hdf5_driver.h), and the task
//    gathers the rows into that buffer and writes it there;
//  - deflated, the task gathers, shuffles and deflates the rows (libdeflate,
//    a zlib stream as the library's deflate filter writes one), and the
//    committing thread hands the result to the library in chunk order.
// The library's calls, and so the file's layout, are the same whichever
// thread runs a task. A few chunks wait at most: beyond that the committing
// thread waits for the oldest, running it itself when nobody took it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/descriptor.h"
#include "export/container/chunk_work.h"
#include "export/container/hdf5_driver.h"
#include "formats/hdf5.h"
#include "store/file_system.h"

namespace wfx {

enum class Compression { none, deflate };

class ChunkedImages {
 public:
  // Creates /images in `file`, whose bytes go through `io`, for images of
  // `pages` x `cols`; tasks go to `work`. Writeback of the file is started
  // as its chunks are written (so that the sync before the container is
  // named finds little left to write). Failures are IOError naming
  // `where`; FormatError for a row too large for a chunk.
  ChunkedImages(hid_t file, container::SeamFile& io, std::uint64_t pages, std::uint64_t cols,
                Compression compression, std::string where, container::WorkQueue& work);
  // Waits for the tasks of its chunks that a thread has taken; drops the others.
  ~ChunkedImages();
  ChunkedImages(const ChunkedImages&) = delete;
  ChunkedImages& operator=(const ChunkedImages&) = delete;

  std::uint64_t pages() const { return pages_; }
  std::uint64_t cols() const { return cols_; }
  // Rows appended so far: the first row of the next image.
  std::uint64_t rows() const { return total_rows_; }

  // Appends an image (pages x rows x cols), which the chunks holding its
  // rows keep until they are written. Raises the failure of a chunk before.
  void append(std::shared_ptr<const container::Pixels> image);
  // Writes the last chunk and waits for every chunk to be written.
  void finish();
  // Closes the dataset.
  void close();

 private:
  class Chunk;
  // The chunk being filled has all its rows: asks the library for its
  // place (uncompressed) and queues its task.
  void complete_chunk();
  // Hands the chunks whose tasks are done to the library, in order, and
  // waits for the oldest while more than `waiting` are left.
  void hand_over(std::size_t waiting);

  Hid images_;
  container::SeamFile& io_;
  std::uint64_t pages_, cols_, chunk_rows_ = 0;
  Compression compression_;
  std::string where_;
  container::WorkQueue& work_;
  std::shared_ptr<Chunk> filling_;                // the chunk rows go into
  std::deque<std::shared_ptr<Chunk>> queued_;     // their tasks queued, in order
  std::vector<std::shared_ptr<Chunk>> spare_;     // written: their buffers reused
  std::uint64_t total_rows_ = 0;   // rows appended, the filling chunk's included
  std::uint64_t unsynced_ = 0;     // bytes queued since writeback was last asked for
};

}  // namespace wfx
