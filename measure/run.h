// Measuring the events of a source into a table writer, in the source's
// order, with THREADS as the extraction runs them: the same ordered ring
// (common/ordered_ring.h), each thread with its own reader (a
// reconstructor, for a recording) and measurer, one thread handing the
// rows to the writer in order. The table does not depend on the number of
// threads, and the memory is that of the jobs in flight.
#pragma once

#include <cstdint>
#include <functional>

#include "measure/sources.h"
#include "measure/writers.h"

namespace wfx::measure {

struct RunOptions {
  unsigned threads = 1;
  // Called on the writing thread after each row, with the rows written.
  std::function<void(std::uint64_t)> progress;
};

// Raises the first event's error, naming the event, after the rows before
// it were handed to the writer (which is then dropped, not finished).
void measure_all(EventSource& source, const TableInfo& info, TableWriter& writer, const RunOptions& options);

// The table's description: the source's, with the measurement columns.
TableInfo table_info(const EventSource& source, std::optional<double> pixel_height_um);

}  // namespace wfx::measure

#include <filesystem>
#include <optional>
#include <string>

namespace wfx::measure {

// What waveform-measure is asked.
struct Request {
  std::string input;                      // a recording, or containers / a TIFF folder
  std::optional<std::string> recording;   // with containers or TIFF files
  std::filesystem::path output;           // .csv, .fcs or .h5ad
  Choice choice;
  unsigned threads = 1;
  std::optional<double> pixel_height_um;
};

struct Summary {
  std::uint64_t rows = 0, cells = 0;  // events measured, and of those with a cell found
  std::string source;
};

// Measures the events the request chooses into its output, put at its name
// only once whole. `progress(done, total)` is called on the writing thread.
// Raises before anything is written for an unknown extension, a source that
// cannot be read, a name the wells lack or a choice of no event; IOError
// when the output's folder cannot take it.
Summary measure_to_file(const Request& request,
                        const std::function<void(std::uint64_t, std::uint64_t)>& progress = {});

}  // namespace wfx::measure
