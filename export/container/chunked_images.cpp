/*
 * Gathers images of any height into a buffer of one chunk and writes it to a growing HDF5 dataset
 * each time it fills. The constructor fixes the chunk's shape, append splits images across chunks,
 * and finish writes the partial remainder before close. Uncompressed chunks go to the file
 * directly, deflated ones through the library's filters. The row total gives both the dataset's
 * extent and each chunk's offset.
 */
#include "export/container/chunked_images.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "formats/container_writer.h"

namespace wfx {

namespace {

constexpr std::uint64_t kChunkBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kDeflatedChunkBytes = std::uint64_t{64} << 10;
constexpr std::uint64_t kMaxChunkRows = 4096;

// Writeback of a container being written is started every this many bytes.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{32} << 20;

// Deflate level 1: most of what deflate can take from float32 images after
// shuffling, at a fraction of the time of the higher levels.
constexpr unsigned kDeflateLevel = 1;

}  // namespace

ChunkedImages::ChunkedImages(hid_t file, std::uint64_t pages, std::uint64_t cols, Compression compression,
                             std::string where, std::function<void()> writeback)
    : pages_(pages), cols_(cols), compression_(compression), where_(std::move(where)),
      writeback_(std::move(writeback)) {
  const std::uint64_t row_bytes = pages * cols * sizeof(float);
  if (row_bytes > std::numeric_limits<std::uint32_t>::max())
    throw FormatError({std::to_string(pages), std::to_string(cols)}, "an image row too large for a container chunk");
  const std::uint64_t chunk_bytes = compression == Compression::deflate ? kDeflatedChunkBytes : kChunkBytes;
  // For 2 pages of 512 columns a row takes 4096 bytes, giving 1024 rows uncompressed and 16
  // deflated. A row larger than the target size divides to 0 and is raised to 1.
  chunk_rows_ = std::clamp<std::uint64_t>(chunk_bytes / row_bytes, 1, kMaxChunkRows);
  chunk_.assign(pages * chunk_rows_ * cols, 0.0f);
  images_ = formats::create_images(file, pages, cols, chunk_rows_,
                                   compression == Compression::deflate ? kDeflateLevel : 0, where_);
}

void ChunkedImages::append(const float* data, std::uint64_t rows) {
  for (std::uint64_t done = 0; done < rows;) {
    // With 1024 rows per chunk and 1000 filled, an image of 50 rows puts 24 here and 26 in the
    // next chunk. A full chunk is written at once, so there is room on each pass.
    const std::uint64_t take = std::min(rows - done, chunk_rows_ - chunk_fill_);
    // Pages lie rows apart in the image but chunk_rows_ apart in the buffer, so each page is
    // copied separately.
    for (std::uint64_t p = 0; p < pages_; ++p)
      std::memcpy(chunk_.data() + (p * chunk_rows_ + chunk_fill_) * cols_, data + (p * rows + done) * cols_,
                  take * cols_ * sizeof(float));
    chunk_fill_ += take;
    total_rows_ += take;
    done += take;
    if (chunk_fill_ == chunk_rows_) write_chunk();
  }
}

void ChunkedImages::close() {
  if (!images_.close()) fail(where_, "cannot write");
}

void ChunkedImages::write_chunk() {
  if (chunk_fill_ == 0) return;
  // After 1050 rows in chunks of 1024, the last 26 start at row 1024. A partial chunk must be the
  // last one: rows appended after it would start off a chunk boundary.
  const std::uint64_t first = total_rows_ - chunk_fill_;  // a multiple of chunk_rows
  const hsize_t extent[3] = {pages_, total_rows_, cols_};
  // The dataset has to cover the new rows before they can be written.
  check(H5Dset_extent(images_.get(), extent), where_, "cannot write");
  const hsize_t offset[3] = {0, first, 0};
  if (compression_ == Compression::none) {
    if (chunk_fill_ < chunk_rows_)  // the edge chunk is stored whole: no stale rows in it
      for (std::uint64_t p = 0; p < pages_; ++p)
        std::fill(chunk_.begin() + static_cast<std::ptrdiff_t>((p * chunk_rows_ + chunk_fill_) * cols_),
                  chunk_.begin() + static_cast<std::ptrdiff_t>((p + 1) * chunk_rows_ * cols_), 0.0f);
    // This call bypasses the library's filters and type conversion, so the buffer must already be
    // the exact bytes of a whole chunk.
    check(H5Dwrite_chunk(images_.get(), H5P_DEFAULT, 0, offset, chunk_.size() * sizeof(float), chunk_.data()),
          where_, "cannot write");
  } else {
    // The library shuffles and deflates the chunk as it writes it.
    const hsize_t whole[3] = {pages_, chunk_rows_, cols_};
    const hsize_t count[3] = {pages_, chunk_fill_, cols_};
    const hsize_t zero[3] = {0, 0, 0};
    // The memory space has the whole buffer's shape, so that the selection of filled rows steps
    // correctly from page to page.
    Hid memory = checked(H5Screate_simple(3, whole, nullptr), H5Sclose, where_, "cannot write");
    check(H5Sselect_hyperslab(memory.get(), H5S_SELECT_SET, zero, nullptr, count, nullptr), where_, "cannot write");
    Hid file_space = checked(H5Dget_space(images_.get()), H5Sclose, where_, "cannot write");
    check(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr), where_,
          "cannot write");
    check(H5Dwrite(images_.get(), H5T_NATIVE_FLOAT, memory.get(), file_space.get(), H5P_DEFAULT, chunk_.data()),
          where_, "cannot write");
  }
  chunk_fill_ = 0;
  // Counts the buffer's full size, even for a partial or deflated chunk. At 4 MiB a chunk,
  // writeback starts after every eighth.
  unsynced_ += chunk_.size() * sizeof(float);
  if (unsynced_ >= kWritebackBytes) {
    writeback_();
    unsynced_ = 0;
  }
}

}  // namespace wfx
