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

// Tasks that may wait at most before the committing thread waits for the
// oldest, a bound on the memory they hold (the images whose rows they
// take, and a deflated chunk's buffers). An event's rows are written in a
// fraction of the time the event takes to image, so a few are enough for
// the preparing threads to take them up; a deflated chunk's task takes
// longer than its events (a chunk holds about half an event of the
// demo's), so more wait.
constexpr std::size_t kWaitingWrites = 16;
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

// A task of the queue, with what went wrong in it: the system's error
// number of a write, or another failure.
class ChunkedImages::Work : public container::WorkQueue::Task {
 public:
  explicit Work(bool writes) : Task(writes) {}
  int err = 0;
  std::exception_ptr error;
};

// Uncompressed: rows of one image written at their place in a chunk, page
// by page: page p of the chunk holds its rows of page p of the images,
// contiguous, at the chunk's address plus p times the bytes of a page of
// the chunk.
class ChunkedImages::Rows final : public Work {
 public:
  Rows() : Work(true) {}
  std::shared_ptr<const container::Pixels> image;
  std::uint64_t first_row = 0, rows = 0;  // of the image
  std::uint64_t pages = 0;                // of the chunk
  // Where page p's rows start in the image: its row p * page_rows (the
  // image's rows per page; 0 for rows that every page shares, the zeros).
  std::uint64_t page_rows = 0;
  std::uint64_t address = 0;              // of its first row of page 0
  std::uint64_t page_bytes = 0;           // of a page of the chunk
  store::FileSystem* fs = nullptr;
  const Descriptor* fd = nullptr;
  bool writeback = false;                 // starts the file's writeback afterwards

  void run() noexcept override {
    const std::uint64_t cols = image->cols;
    const auto* data = reinterpret_cast<const std::uint8_t*>(image->data.data());
    const std::size_t bytes = static_cast<std::size_t>(rows * cols * sizeof(float));
    for (std::uint64_t page = 0; page < pages && err == 0; ++page)
      err = fs->pwrite_all(*fd, {data + (page * page_rows + first_row) * cols * sizeof(float), bytes},
                           address + page * page_bytes);
    if (err == 0 && writeback) (void)fs->start_writeback(*fd);  // a hint: nothing rests on it
    image.reset();  // freed once no other task holds it
  }
};

// Deflated: one chunk, where its rows come from, then its bytes.
class ChunkedImages::Chunk final : public Work {
 public:
  struct Piece {
    std::shared_ptr<const container::Pixels> image;
    std::uint64_t first_row = 0, rows = 0;  // of the image
    std::uint64_t at = 0;                   // the chunk's row they go to
  };

  Chunk(std::uint64_t pages, std::uint64_t rows, std::uint64_t cols)
      : Work(false), pages_(pages), rows_(rows), cols_(cols), buffer_(new float[pages * rows * cols]) {}

  std::span<const std::uint8_t> deflated() const { return {deflated_.data(), deflated_size_}; }

  // Set on the committing thread while it is not queued.
  std::vector<Piece> pieces;
  std::uint64_t first = 0, fill = 0;  // its first row in /images, its rows filled

  void run() noexcept override {
    try {
      gather();
      pieces.clear();  // the images are freed once no task holds them
      deflate();
    } catch (...) {
      error = std::current_exception();
    }
  }

 private:
  // The rows into the chunk, page after page; rows past the last event's
  // are zero.
  void gather() {
    float* const out = buffer_.get();
    for (const Piece& p : pieces)
      for (std::uint64_t page = 0; page < pages_; ++page)
        std::memcpy(out + (page * rows_ + p.at) * cols_, p.image->data.data() + (page * p.image->rows + p.first_row) * cols_,
                    p.rows * cols_ * sizeof(float));
    if (fill < rows_)
      for (std::uint64_t page = 0; page < pages_; ++page)
        std::fill(out + (page * rows_ + fill) * cols_, out + (page + 1) * rows_ * cols_, 0.0f);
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
  fill_ = chunk_rows_;
  images_ = formats::create_images(file, pages, cols, chunk_rows_,
                                   compression == Compression::deflate ? static_cast<unsigned>(kDeflateLevel) : 0,
                                   where_);
}

ChunkedImages::~ChunkedImages() {
  for (const std::shared_ptr<Work>& w : queued_) work_.withdraw(*w);
}

void ChunkedImages::append(std::shared_ptr<const container::Pixels> image) {
  hand_over(compression_ == Compression::none ? kWaitingWrites : kWaitingDeflatedChunks);
  for (std::uint64_t done = 0; done < image->rows;) {
    const std::uint64_t take = std::min(image->rows - done, fill_ == chunk_rows_ ? chunk_rows_ : chunk_rows_ - fill_);
    if (compression_ == Compression::none) {
      if (fill_ == chunk_rows_) place_chunk(take);
      write_rows(image, done, take);
    } else {
      if (!filling_) {
        if (!spare_.empty()) {
          filling_ = std::move(spare_.back());
          spare_.pop_back();
        } else {
          filling_ = std::make_shared<Chunk>(pages_, chunk_rows_, cols_);
        }
        filling_->first = total_rows_;
        filling_->fill = 0;
        fill_ = 0;
      }
      filling_->pieces.push_back({image, done, take, fill_});
      filling_->fill = fill_ + take;
    }
    fill_ += take;
    total_rows_ += take;
    done += take;
    if (compression_ == Compression::deflate && fill_ == chunk_rows_) complete_chunk();
  }
}

void ChunkedImages::finish() {
  if (compression_ == Compression::none) {
    // The edge chunk's rows past the last event's are zeros. Placed past
    // every byte the file held (as at the end of a new file), the rows
    // left unwritten read as zeros: only its last float is written, so
    // that the file reaches its end. A container of one event then writes
    // its image, not the 4 MiB chunk around it. Otherwise they are
    // written: one page of zeros, written into every page (a run of few
    // events would otherwise set aside, zero and free most of a chunk's
    // 4 MiB for them).
    if (fill_ < chunk_rows_ && past_end_) {
      static const float zero = 0.0f;
      const std::uint64_t end = address_ + pages_ * chunk_rows_ * cols_ * sizeof(float);
      if (const int err = io_.fs->pwrite_all(*io_.fd, {reinterpret_cast<const std::uint8_t*>(&zero), sizeof zero},
                                             end - sizeof zero);
          err != 0)
        throw IOError(where_, "cannot write", err);
    } else if (fill_ < chunk_rows_) {
      auto zeros = std::make_shared<container::Pixels>();
      zeros->pages = 1;
      zeros->rows = chunk_rows_ - fill_;
      zeros->cols = cols_;
      zeros->data.assign(zeros->rows * cols_, 0.0f);
      write_rows(std::move(zeros), 0, chunk_rows_ - fill_, true);
    }
    fill_ = chunk_rows_;
    const hsize_t extent[3] = {pages_, total_rows_, cols_};
    check(H5Dset_extent(images_.get(), extent), where_, "cannot write");
  } else if (filling_) {
    complete_chunk();
  }
  hand_over(0);
}

void ChunkedImages::close() {
  if (!images_.close()) fail(where_, "cannot write");
}

void ChunkedImages::place_chunk(std::uint64_t rows) {
  // Its place in the file now, in the order of the chunks; its bytes from
  // the tasks. The library writes no byte of it.
  const hsize_t extent[3] = {pages_, total_rows_ + rows, cols_};
  check(H5Dset_extent(images_.get(), extent), where_, "cannot write");
  const std::size_t bytes = static_cast<std::size_t>(pages_ * chunk_rows_ * cols_ * sizeof(float));
  if (!placeholder_) placeholder_.reset(new float[pages_ * chunk_rows_ * cols_]);
  const hsize_t offset[3] = {0, total_rows_, 0};
  io_.deferred = placeholder_.get();
  const herr_t written = H5Dwrite_chunk(images_.get(), H5P_DEFAULT, 0, offset, bytes, placeholder_.get());
  const bool deferred = io_.deferred == nullptr;
  io_.deferred = nullptr;
  check(written, where_, "cannot write");
  if (!deferred) throw InternalError({where_}, "the HDF5 library did not write a chunk in one piece");
  address_ = io_.deferred_address;
  past_end_ = io_.deferred_past_end;
  fill_ = 0;
}

void ChunkedImages::write_rows(std::shared_ptr<const container::Pixels> image, std::uint64_t first_row,
                               std::uint64_t rows, bool every_page) {
  auto w = std::make_shared<Rows>();
  w->page_rows = every_page ? 0 : image->rows;
  w->image = std::move(image);
  w->first_row = first_row;
  w->rows = rows;
  w->pages = pages_;
  w->page_bytes = chunk_rows_ * cols_ * sizeof(float);
  w->address = address_ + fill_ * cols_ * sizeof(float);
  w->fs = io_.fs;
  w->fd = io_.fd;
  unsynced_ += pages_ * rows * cols_ * sizeof(float);
  w->writeback = unsynced_ >= kWritebackBytes;
  if (w->writeback) unsynced_ = 0;
  work_.post(w);
  queued_.push_back(std::move(w));
}

void ChunkedImages::complete_chunk() {
  std::shared_ptr<Chunk> c = std::move(filling_);
  c->err = 0;
  c->error = nullptr;
  work_.post(c);
  queued_.push_back(std::move(c));
}

void ChunkedImages::hand_over(std::size_t waiting) {
  while (!queued_.empty()) {
    Work& w = *queued_.front();
    if (queued_.size() > waiting)
      work_.wait(w);
    else if (!work_.done(w))
      break;
    if (w.error) std::rethrow_exception(w.error);
    if (w.err != 0) throw IOError(where_, "cannot write", w.err);
    if (compression_ == Compression::deflate) {
      auto& c = static_cast<Chunk&>(w);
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
      spare_.push_back(std::static_pointer_cast<Chunk>(std::move(queued_.front())));
    }
    queued_.pop_front();
  }
}

NewContainer::NewContainer(store::FileSystem& fs, const Descriptor& fd, const std::string& file, std::string where,
                           std::uint64_t pages, std::uint64_t cols, Compression compression,
                           container::WorkQueue& work)
    : where_(std::move(where)), io_{&fs, &fd, 0} {
  Hid fapl = io_.file_access(file);
  file_ = formats::create_container(file, fapl.get(), where_);
  images_.emplace(file_.get(), io_, pages, cols, compression, where_, work);
}

NewContainer::~NewContainer() {
  images_.reset();
  file_.reset();
}

void NewContainer::append(formats::EventRow e, std::shared_ptr<const container::Pixels> pixels) {
  formats::EventColumns& c = columns_;
  c.ids.push_back(e.event_id);
  c.indexes.push_back(e.event_index);
  c.positions.push_back(e.position);
  c.row_starts.push_back(images_->rows());
  c.rows.push_back(e.rows);
  c.wells.push_back(e.well);
  c.checksums.push_back(e.checksum);
  images_->append(std::move(pixels));
}

void NewContainer::finish(const formats::Description& description) {
  io_.guarded(where_, "cannot write", [&] {
    images_->finish();
    formats::write_tables(file_.get(), columns_, description, where_);
    // Everything to the file (the sink syncs it before naming it).
    images_->close();
    check(H5Fflush(file_.get(), H5F_SCOPE_GLOBAL), where_, "cannot write");
    if (!file_.close()) fail(where_, "cannot write");
  });
}

}  // namespace wfx
