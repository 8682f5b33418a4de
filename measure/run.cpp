#include "measure/run.h"

#include <exception>
#include <memory>

#include "common/errors.h"
#include "common/ordered_ring.h"
#include "formats/container.h"

namespace wfx::measure {

namespace {

// An event's row on its way to the writer. Its pages are not part of it:
// they are read and measured within one call of the ring's prepare, so a
// thread's one buffer (its context's) holds them, which stays in the
// core's cache from one event to the next where a buffer per job in
// flight would not.
struct Job {
  Identity identity;
  std::vector<double> values;
  cell::Measurement measurement;
  std::exception_ptr error;
  std::uint64_t item = 0;
};

struct Context {
  std::unique_ptr<EventSource::Reader> reader;
  std::unique_ptr<cell::CellMeasurer> measurer;
  std::vector<float> pixels;
};

// The error of an event, of the same kind, with the event named in its
// message.
[[noreturn]] void raise_for(const Job& job) {
  try {
    std::rethrow_exception(job.error);
  } catch (const Error& e) {
    if (job.identity.position < 0) throw;
    const std::string message = "event at position " + std::to_string(job.identity.position) + ": " + e.message();
    const std::string first = e.args().empty() ? "" : e.args()[0];
    const std::string& kind = e.kind();
    if (kind == "Format") throw FormatError(e.args(), message);
    if (kind == "IO") {
      const auto* io = dynamic_cast<const IOError*>(&e);
      throw IOError::with_code(std::string(first), message, io ? io->code() : 0);
    }
    if (kind == "MissingKey") throw MissingKeyError(first, message);
    if (kind == "Conversion") throw ConversionError(first, message);
    if (kind == "Type") throw TypeError(first, message);
    if (kind == "DivisionByZero") throw DivisionByZeroError(message);
    if (kind == "Internal") throw InternalError(e.args(), message);
    throw Error(kind, e.args(), message);
  }
}

}  // namespace

TableInfo table_info(const EventSource& source, std::optional<double> pixel_height_um) {
  TableInfo info = source.info();
  info.pixel_height_um = pixel_height_um;
  info.columns = measurement_columns(info.channel_names, pixel_height_um.has_value());
  return info;
}

void measure_all(EventSource& source, const TableInfo& info, TableWriter& writer, const RunOptions& options) {
  const unsigned workers = options.threads > 1 ? options.threads - 1 : 0;
  const std::size_t capacity = 2 * static_cast<std::size_t>(workers) + 2;
  OrderedRing<Job, Context> ring(
      capacity, workers, [&] { return source.next(); },
      [&](Context& context, std::uint64_t item, Job& job) {
        job.item = item;
        job.error = nullptr;
        job.identity = Identity{};
        try {
          if (!context.reader) context.reader = source.reader();
          if (!context.measurer) context.measurer = std::make_unique<cell::CellMeasurer>(info.pixel_aspect);
          cell::ImageView view;
          context.reader->read(item, job.identity, context.pixels, view);
          context.measurer->measure(view, job.measurement);
          measurement_values(job.measurement, info, job.values);
        } catch (...) {
          job.error = std::current_exception();
        }
      });
  std::uint64_t rows = 0;
  Job job;
  while (ring.next(job)) {
    if (job.error) {
      ring.stop();
      raise_for(job);
    }
    writer.add(job.identity, job.values);
    ++rows;
    if (options.progress) options.progress(rows);
  }
}

}  // namespace wfx::measure

#include "store/posix_file_system.h"
#include "store/store.h"

namespace wfx::measure {

namespace {

// Counts the cells of the rows that go through it.
class CountingWriter final : public TableWriter {
 public:
  explicit CountingWriter(TableWriter& inner) : inner_(inner) {}
  void add(const Identity& identity, std::span<const double> values) override {
    if (!values.empty() && values[0] == 1.0) ++cells;
    inner_.add(identity, values);
  }
  void finish() override { inner_.finish(); }
  std::uint64_t cells = 0;

 private:
  TableWriter& inner_;
};

}  // namespace

Summary measure_to_file(const Request& r, const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  table_format(r.output);
  const bool is_recording = !r.recording && !std::filesystem::is_directory(r.input) &&
                            !formats::has_hdf5_signature(r.input);
  std::unique_ptr<EventSource> source = is_recording ? recording_events(r.input, r.choice)
                                                     : image_events(r.input, r.recording.value_or(""), r.choice);
  const TableInfo info = table_info(*source, r.pixel_height_um);
  if (info.rows == 0 && (!r.choice.populations.empty() || !r.choice.wells.empty()))
    throw MissingKeyError(r.choice.populations.empty() ? "--well" : "--population",
                          "the choice of --population and --well holds no event of " + info.source);
  store::PosixFileSystem fs;
  store::Store store(fs);
  std::unique_ptr<TableWriter> file = make_table_writer(r.output, info, store);
  CountingWriter writer(*file);
  RunOptions options;
  options.threads = r.threads;
  if (progress) options.progress = [&](std::uint64_t done) { progress(done, info.rows); };
  measure_all(*source, info, writer, options);
  writer.finish();
  return {info.rows, writer.cells, info.source};
}

}  // namespace wfx::measure
