#include "export/container/chunked_images.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <span>
#include <utility>

#include "common/errors.h"
#include "formats/container_writer.h"

namespace wfx {

namespace {

constexpr std::uint64_t kChunkBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kDeflatedChunkBytes = std::uint64_t{64} << 10;
constexpr std::uint64_t kMaxChunkRows = 4096;

// Writeback of a container being written is started every this many bytes.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

// Chunks whose tasks may wait at most before the committing thread waits
// for the oldest, a bound on the memory they hold (their buffers and the
// images whose rows they take: about 8 MiB per uncompressed chunk). An
// uncompressed chunk's task (a copy and a write) takes a fraction of the
// time its events take to image, so two are enough for a preparing thread
// to take them up; a deflated chunk's task takes longer than its events
// (a chunk holds about half an event of the demo's), so more wait.
constexpr std::size_t kWaitingChunks = 2;
constexpr std::size_t kWaitingDeflatedChunks = 32;

// Deflate level 1: most of what deflate can take from float32 images after
// shuffling, at a fraction of the time of the higher levels.
constexpr int kDeflateLevel = 1;

// Each thread that deflates chunks has a compressor of its own.
struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
libdeflate_compressor& compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(kDeflateLevel));
  if (!c) throw std::bad_alloc();
  return *c;
}

}  // namespace

// One chunk: where its rows come from, then its bytes.
class ChunkedImages::Chunk final : public container::WorkQueue::Task {
 public:
  struct Piece {
    std::shared_ptr<const container::Pixels> image;
    std::uint64_t first_row = 0, rows = 0;  // of the image
    std::uint64_t at = 0;                   // the chunk's row they go to
  };

  Chunk(std::uint64_t pages, std::uint64_t rows, std::uint64_t cols, Compression compression)
      : pages_(pages), rows_(rows), cols_(cols), compression_(compression),
        buffer_(new float[pages * rows * cols]) {}

  std::size_t bytes() const { return static_cast<std::size_t>(pages_ * rows_ * cols_ * sizeof(float)); }
  const float* buffer() const { return buffer_.get(); }
  std::span<const std::uint8_t> deflated() const { return {deflated_.data(), deflated_size_}; }

  // Set on the committing thread while it is not queued.
  std::vector<Piece> pieces;
  std::uint64_t first = 0, fill = 0;  // its first row in /images, its rows filled
  // Uncompressed: the file and the address to write it at, and whether to
  // start the file's writeback afterwards.
  store::FileSystem* fs = nullptr;
  const Descriptor* fd = nullptr;
  std::uint64_t address = 0;
  bool writeback = false;
  // Whether its place in the file was never written (SeamFile::deferred_fresh):
  // then the zero rows of an edge chunk are not written, they read as zeros.
  bool fresh = false;
  // What went wrong: the system's error number of the write, or another failure.
  int err = 0;
  std::exception_ptr error;

  void run() noexcept override {
    try {
      const bool sparse = compression_ == Compression::none && fresh && fill < rows_;
      gather(!sparse);
      pieces.clear();  // the images go back to their pool
      if (compression_ == Compression::none) {
        if (sparse) {
          write_filled_rows();
        } else {
          const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(buffer_.get()), bytes());
          err = fs->pwrite_all(*fd, all, address);
        }
        if (err == 0 && writeback) (void)fs->start_writeback(*fd);  // a hint: nothing rests on it
      } else {
        deflate();
      }
    } catch (...) {
      error = std::current_exception();
    }
  }

 private:
  // The rows into the chunk, page after page; rows past the last event's
  // are zero when `zero_tail` (an edge chunk holds no stale rows), else left
  // as they are and not written.
  void gather(bool zero_tail) {
    float* const out = buffer_.get();
    for (const Piece& p : pieces)
      for (std::uint64_t page = 0; page < pages_; ++page)
        std::memcpy(out + (page * rows_ + p.at) * cols_, p.image->data.data() + (page * p.image->rows + p.first_row) * cols_,
                    p.rows * cols_ * sizeof(float));
    if (zero_tail && fill < rows_)
      for (std::uint64_t page = 0; page < pages_; ++page)
        std::fill(out + (page * rows_ + fill) * cols_, out + (page + 1) * rows_ * cols_, 0.0f);
  }

  // An edge chunk in a place never written: each page's filled rows, and
  // the chunk's last float (a zero), so that the file's size covers the
  // whole chunk whatever is written after it. The rows between are holes of
  // the file, which read as zeros: the same bytes as the whole chunk
  // written, at a fraction of the writes and of the sync (a one-event
  // container's chunk is 4 MiB, its rows a few hundred KiB).
  void write_filled_rows() {
    const auto* all = reinterpret_cast<const std::uint8_t*>(buffer_.get());
    const std::size_t page_bytes = static_cast<std::size_t>(rows_ * cols_ * sizeof(float));
    const std::size_t filled = static_cast<std::size_t>(fill * cols_ * sizeof(float));
    for (std::uint64_t page = 0; page < pages_ && err == 0 && filled > 0; ++page)
      err = fs->pwrite_all(*fd, std::span<const std::uint8_t>(all + page * page_bytes, filled),
                           address + page * page_bytes);
    static constexpr float kZero = 0.0f;
    const std::span<const std::uint8_t> zero(reinterpret_cast<const std::uint8_t*>(&kZero), sizeof kZero);
    if (err == 0) err = fs->pwrite_all(*fd, zero, address + bytes() - sizeof kZero);
  }

  // The library's two filters, as its readers undo them: shuffle (byte k
  // of every float, for k = 0..3, one plane after the other), then deflate
  // in a zlib stream.
  void deflate() {
    const std::size_t n = static_cast<std::size_t>(pages_ * rows_ * cols_);
    const auto* in = reinterpret_cast<const std::uint8_t*>(buffer_.get());
    shuffled_.resize(n * sizeof(float));
    for (std::size_t k = 0; k < sizeof(float); ++k) {
      std::uint8_t* plane = shuffled_.data() + k * n;
      for (std::size_t i = 0; i < n; ++i) plane[i] = in[i * sizeof(float) + k];
    }
    libdeflate_compressor& c = compressor();
    deflated_.resize(libdeflate_zlib_compress_bound(&c, shuffled_.size()));
    deflated_size_ = libdeflate_zlib_compress(&c, shuffled_.data(), shuffled_.size(), deflated_.data(), deflated_.size());
    if (deflated_size_ == 0) throw InternalError("a chunk could not be deflated within its bound");
  }

  std::uint64_t pages_, rows_, cols_;
  Compression compression_;
  std::unique_ptr<float[]> buffer_;  // pages x rows x cols, not zeroed: every byte written is gathered
  std::vector<std::uint8_t> shuffled_, deflated_;
  std::size_t deflated_size_ = 0;
};

ChunkedImages::ChunkedImages(hid_t file, container::SeamFile& io, std::uint64_t pages, std::uint64_t cols,
                             Compression compression, std::string where, container::WorkQueue& work)
    : io_(io), pages_(pages), cols_(cols), compression_(compression), where_(std::move(where)), work_(work) {
  const std::uint64_t row_bytes = pages * cols * sizeof(float);
  if (row_bytes > std::numeric_limits<std::uint32_t>::max())
    throw FormatError({std::to_string(pages), std::to_string(cols)}, "an image row too large for a container chunk");
  const std::uint64_t chunk_bytes = compression == Compression::deflate ? kDeflatedChunkBytes : kChunkBytes;
  chunk_rows_ = std::clamp<std::uint64_t>(chunk_bytes / row_bytes, 1, kMaxChunkRows);
  images_ = formats::create_images(file, pages, cols, chunk_rows_,
                                   compression == Compression::deflate ? static_cast<unsigned>(kDeflateLevel) : 0,
                                   where_);
}

ChunkedImages::~ChunkedImages() {
  for (const std::shared_ptr<Chunk>& c : queued_) work_.withdraw(*c);
}

void ChunkedImages::append(std::shared_ptr<const container::Pixels> image) {
  hand_over(compression_ == Compression::none ? kWaitingChunks : kWaitingDeflatedChunks);
  for (std::uint64_t done = 0; done < image->rows;) {
    if (!filling_) {
      if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        filling_ = std::make_shared<Chunk>(pages_, chunk_rows_, cols_, compression_);
      }
      filling_->first = total_rows_;
      filling_->fill = 0;
    }
    Chunk& c = *filling_;
    const std::uint64_t take = std::min(image->rows - done, chunk_rows_ - c.fill);
    c.pieces.push_back({image, done, take, c.fill});
    c.fill += take;
    total_rows_ += take;
    done += take;
    if (c.fill == chunk_rows_) complete_chunk();
  }
}

void ChunkedImages::finish() {
  if (filling_) complete_chunk();
  hand_over(0);
}

void ChunkedImages::close() {
  if (!images_.close()) fail(where_, "cannot write");
}

void ChunkedImages::complete_chunk() {
  std::shared_ptr<Chunk> c = std::move(filling_);
  if (compression_ == Compression::none) {
    // Its place in the file now, in the order of the chunks; its bytes from
    // the task. The library writes no byte of it.
    const hsize_t extent[3] = {pages_, total_rows_, cols_};
    check(H5Dset_extent(images_.get(), extent), where_, "cannot write");
    const hsize_t offset[3] = {0, c->first, 0};
    io_.deferred = c->buffer();
    const herr_t written = H5Dwrite_chunk(images_.get(), H5P_DEFAULT, 0, offset, c->bytes(), c->buffer());
    const bool deferred = io_.deferred == nullptr;
    io_.deferred = nullptr;
    check(written, where_, "cannot write");
    if (!deferred) throw InternalError({where_}, "the HDF5 library did not write a chunk in one piece");
    c->fs = io_.fs;
    c->fd = io_.fd;
    c->address = io_.deferred_address;
    c->fresh = io_.deferred_fresh;
    unsynced_ += c->bytes();
    c->writeback = unsynced_ >= kWritebackBytes;
    if (c->writeback) unsynced_ = 0;
  }
  c->err = 0;
  c->error = nullptr;
  work_.post(c);
  queued_.push_back(std::move(c));
}

void ChunkedImages::hand_over(std::size_t waiting) {
  while (!queued_.empty()) {
    Chunk& c = *queued_.front();
    if (queued_.size() > waiting)
      work_.wait(c);
    else if (!work_.done(c))
      break;
    if (c.error) std::rethrow_exception(c.error);
    if (c.err != 0) throw IOError(where_, "cannot write", c.err);
    if (compression_ == Compression::deflate) {
      const hsize_t extent[3] = {pages_, c.first + c.fill, cols_};
      check(H5Dset_extent(images_.get(), extent), where_, "cannot write");
      const hsize_t offset[3] = {0, c.first, 0};
      const std::span<const std::uint8_t> bytes = c.deflated();
      check(H5Dwrite_chunk(images_.get(), H5P_DEFAULT, 0, offset, bytes.size(), bytes.data()), where_, "cannot write");
      unsynced_ += bytes.size();
      if (unsynced_ >= kWritebackBytes) {
        (void)io_.fs->start_writeback(*io_.fd);  // a hint: nothing rests on it
        unsynced_ = 0;
      }
    }
    spare_.push_back(std::move(queued_.front()));
    queued_.pop_front();
  }
}

}  // namespace wfx
