// A container being written (NewContainer, at the end): its file, its
// event table, and its /images, the events' pages appended row by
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
// no pixel is copied or written on that thread. The rest is tasks of the
// work queue (export/container/chunk_work.h) that the preparing threads
// run between events:
//  - uncompressed, the library is asked for a chunk's place as soon as its
//    first row comes (H5Dwrite_chunk from a buffer the file driver is told
//    not to write: export/container/hdf5_driver.h), and each event's rows
//    are written there by a task of their own, straight from the event's
//    image, one write per page; the rows past the last event's in the
//    edge chunk are written as zeros at the end;
//  - deflated, a chunk's task gathers, shuffles and deflates its rows
//    (libdeflate, a zlib stream as the library's deflate filter writes
//    one), and the committing thread hands the result to the library in
//    chunk order.
// The library's calls, and so the file's layout, are the same whichever
// thread runs a task. A few tasks wait at most: beyond that the committing
// thread waits for the oldest, running it itself when nobody took it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/descriptor.h"
#include "export/container/chunk_work.h"
#include "export/container/hdf5_driver.h"
#include "formats/container.h"
#include "formats/container_writer.h"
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
  class Work;
  class Rows;
  class Chunk;
  // Uncompressed: asks the library for the place of a chunk whose first
  // row is the next one, of which `rows` are known.
  void place_chunk(std::uint64_t rows);
  // Uncompressed: queues the task that writes rows of `image` into the
  // chunk being filled, after the rows it holds.
  // (every_page: the image's one page of rows goes into every page.)
  void write_rows(std::shared_ptr<const container::Pixels> image, std::uint64_t first_row, std::uint64_t rows,
                  bool every_page = false);
  // Deflated: the chunk being filled has all its rows; queues its task.
  void complete_chunk();
  // Takes the tasks done off the queue, in order (deflated: hands their
  // chunks to the library), raising the first failure, and waits for the
  // oldest while more than `waiting` are left.
  void hand_over(std::size_t waiting);

  Hid images_;
  container::SeamFile& io_;
  std::uint64_t pages_, cols_, chunk_rows_ = 0;
  Compression compression_;
  std::string where_;
  container::WorkQueue& work_;
  std::deque<std::shared_ptr<Work>> queued_;      // tasks queued, in order
  std::uint64_t total_rows_ = 0;   // rows appended, the filling chunk's included
  std::uint64_t fill_ = 0;         // rows in the chunk being filled (chunk_rows_: none is)
  // Uncompressed: where the chunk being filled starts in the file, and the
  // buffer the library is handed when placing it (never read or written).
  haddr_t address_ = 0;
  bool past_end_ = false;  // it was placed past every byte the file held
  std::unique_ptr<float[]> placeholder_;
  // Deflated: the chunk being filled, and those written, reused.
  std::shared_ptr<Chunk> filling_;
  std::vector<std::shared_ptr<Chunk>> spare_;
  std::uint64_t unsynced_ = 0;     // bytes queued since writeback was last asked for
};

// A container being written: its file, made through the run's file system
// (export/container/hdf5_driver.h) on a descriptor the caller holds open
// (the store's hidden temporary), its /images in chunks as above, and its
// event table, written with the attributes when it is finished. Every
// call of the library on it is the committing thread's.
class NewContainer {
 public:
  // Creates the container in the file `fd` (at `file`, shown only in the
  // library's messages) for images of `pages` x `cols`. Failures are
  // IOError naming `where`.
  NewContainer(store::FileSystem& fs, const Descriptor& fd, const std::string& file, std::string where,
               std::uint64_t pages, std::uint64_t cols, Compression compression, container::WorkQueue& work);
  // Drops what is not written: the tasks of its chunks withdrawn or waited for.
  ~NewContainer();
  NewContainer(const NewContainer&) = delete;
  NewContainer& operator=(const NewContainer&) = delete;

  std::uint64_t pages() const { return images_->pages(); }
  std::uint64_t cols() const { return images_->cols(); }

  // Appends an event: `event`'s row of the table (its row_start set here)
  // and its pixels, which its chunks keep until they are written.
  void append(formats::EventRow event, std::shared_ptr<const container::Pixels> pixels);
  // Writes the rest of /images, the event table with `description`, and
  // closes the file, under the seam's rule for failures: a container any
  // call of which failed is never whole.
  void finish(const formats::Description& description);

 private:
  std::string where_;
  container::SeamFile io_;
  Hid file_;
  std::optional<ChunkedImages> images_;
  formats::EventColumns columns_;
};

}  // namespace wfx
