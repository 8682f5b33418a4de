// waveform-measure: a table of measurements, one row per event, from a
// recording (imaged on the spot, as the extraction images it), from
// containers or from a folder of TIFF files (with the recording they came
// from). cell/cell.h says how each image is measured, measure/writers.h
// what each file format holds.
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/tool.h"
#include "driver/progress.h"
#include "measure/run.h"
#include "reader/choice.h"

namespace {

using wfx::tool::UsageError;

constexpr const char* kAbout = R"(Usage: waveform-measure [options] --output TABLE RECORDING
       waveform-measure [options] --output TABLE CONTAINERS
       waveform-measure [options] --output TABLE --recording REC IMAGES

Measures every event's image: where the cell is (a mask), its shape (area,
perimeter, centroid, axes, eccentricity, aspect ratio, solidity) and each
channel's mean, median, maximum and total inside it, the background around
it and the mean less the background. One row per event, with its event id,
event index, position, well and population; an event without a cell gets a
row with cell_found 0 and no values. TABLE's extension picks the format:
.csv, .fcs (FCS 3.1, for flow cytometry software) or .h5ad (AnnData, for
scanpy). The table is put at its name only once whole.

RECORDING is imaged as the extraction images it; CONTAINERS is a container
or a folder of them (OUTPUT=hdf5), every image checked against its
checksum; IMAGES is an images folder of TIFF files, with --recording.

Options:
)";

wfx::tool::Table options(wfx::measure::Request& r) {
  using V = std::string_view;
  return wfx::tool::Table({
      {"--output", "TABLE", "the table to write (required)", [&r](V v) { r.output = std::string(v); }},
      {"--recording", "REC", "the recording the images were extracted from",
       [&r](V v) { r.recording = std::string(v); }},
      {"--population", "P", "only events of population(s) P (comma-separated, as\nPOPULATIONS of the properties file)",
       [&r](V v) { r.choice.populations = wfx::split_names(v); }},
      {"--well", "W", "only events of well(s) W (as WELLS)", [&r](V v) { r.choice.wells = wfx::split_names(v); }},
      {"--threads", "N", "threads that image and measure (default 1)",
       [&r](V v) { r.threads = static_cast<unsigned>(wfx::tool::parse_uint(v, "--threads", 1, 256)); }},
      {"--pixel-height", "UM", "a pixel's height in µm, for an area in µm² (the\nrecording does not say it)",
       [&r](V v) {
         const double um = wfx::tool::parse_double(v, "--pixel-height", 0.0, 1e9);
         if (um <= 0) throw UsageError("--pixel-height: not a positive number: \"" + std::string(v) + "\"");
         r.pixel_height_um = um;
       }},
      {"--help", "", "show this help", nullptr},
  });
}

// The operands against the options: one input, and the output named.
void take_operands(wfx::measure::Request& r, const std::vector<std::string>& operands) {
  if (operands.size() != 1) throw UsageError("expected one RECORDING, CONTAINERS or IMAGES");
  r.input = operands.front();
  if (r.output.empty()) throw UsageError("--output TABLE is required");
  if (r.recording && r.recording->empty()) throw UsageError("--recording: the recording's name is empty");
}

int run(const wfx::measure::Request& r) {
  std::unique_ptr<wfx::ProgressLine> line;
  std::uint64_t done = 0;
  auto progress = [&](std::uint64_t d, std::uint64_t total) {
    if (!line) line = std::make_unique<wfx::ProgressLine>(std::cerr, total);
    done = d;
    line->update(d, "");
  };
  const bool terminal = isatty(STDERR_FILENO) == 1;
  if (terminal) wfx::say_when_interrupted();
  const wfx::measure::Summary s =
      wfx::measure::measure_to_file(r, terminal ? std::function<void(std::uint64_t, std::uint64_t)>(progress) : nullptr);
  if (line) line->end(done, "");
  std::cout << "Measured " << s.rows << " events (" << s.cells << " with a cell) of " << s.source << " into "
            << r.output.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  wfx::measure::Request r;
  const wfx::tool::Table table = options(r);
  return wfx::tool::main({"waveform-measure", std::string(kAbout) + table.list(22)}, table, argc, argv,
                         [&r](const std::vector<std::string>& operands) {
                           take_operands(r, operands);
                           return run(r);
                         });
}
