// waveform-measure: a table of measurements, one row per event, from a
// recording (imaged on the spot, as the extraction images it), from
// containers or from a folder of TIFF files (with the recording they came
// from). measure/cell.h says how each image is measured, measure/writers.h
// what each file format holds.
#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/checked_stdout.h"
#include "common/errors.h"
#include "driver/progress.h"
#include "measure/run.h"
#include "reader/choice.h"
#include "tools/command_line.h"

namespace {

using wfx::tools::parse_uint;
using wfx::tools::UsageError;

constexpr const char* kUsage = R"(Usage: waveform-measure [options] --output TABLE RECORDING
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
  --output TABLE      the table to write (required)
  --recording REC     the recording the images were extracted from
  --population P      only events of population(s) P (comma-separated, as
                      POPULATIONS of the properties file)
  --well W            only events of well(s) W (as WELLS)
  --threads N         threads that image and measure (default 1)
  --pixel-height UM   a pixel's height in µm, for an area in µm² (the
                      recording does not say it)
  --help              show this help
)";

std::optional<wfx::measure::Request> parse_options(int argc, char** argv) {
  enum Id { kOutput = 1000, kRecording, kPopulation, kWell, kThreads, kPixelHeight, kHelp };
  static const option longopts[] = {
      {"output", required_argument, nullptr, kOutput},         {"recording", required_argument, nullptr, kRecording},
      {"population", required_argument, nullptr, kPopulation}, {"well", required_argument, nullptr, kWell},
      {"threads", required_argument, nullptr, kThreads},       {"pixel-height", required_argument, nullptr, kPixelHeight},
      {"help", no_argument, nullptr, kHelp},                   {nullptr, 0, nullptr, 0},
  };
  wfx::measure::Request r;
  opterr = 0;
  int id;
  while ((id = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    const std::string_view arg = optarg ? optarg : "";
    switch (id) {
      case kOutput: r.output = std::string(arg); break;
      case kRecording: r.recording = std::string(arg); break;
      case kPopulation: r.choice.populations = wfx::split_names(arg); break;
      case kWell: r.choice.wells = wfx::split_names(arg); break;
      case kThreads: r.threads = static_cast<unsigned>(parse_uint(arg, "--threads", 1, 256)); break;
      case kPixelHeight: {
        double v = 0;
        const auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
        if (arg.empty() || ec != std::errc() || p != arg.data() + arg.size() || !std::isfinite(v) || v <= 0)
          throw UsageError("--pixel-height: not a positive number: \"" + std::string(arg) + "\"");
        r.pixel_height_um = v;
        break;
      }
      case kHelp: std::cout << kUsage; return std::nullopt;
      default: throw UsageError(std::string("unknown option or missing value: ") + argv[optind - 1]);
    }
  }
  if (argc - optind != 1) throw UsageError("expected one RECORDING, CONTAINERS or IMAGES");
  r.input = argv[optind];
  if (r.output.empty()) throw UsageError("--output TABLE is required");
  if (r.recording && r.recording->empty()) throw UsageError("--recording: the recording's name is empty");
  return r;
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

static int tool_main(int argc, char** argv) {
  try {
    const std::optional<wfx::measure::Request> r = parse_options(argc, argv);
    if (!r) return 0;
    return run(*r);
  } catch (const UsageError& e) {
    std::cerr << "waveform-measure: " << e.what() << "\n(see waveform-measure --help)\n";
    return 2;
  } catch (const wfx::Error& e) {
    std::cerr << "waveform-measure: " << e.kind() << ": " << e.message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "waveform-measure: " << e.what() << "\n";
    return 1;
  }
}

int main(int argc, char** argv) { return wfx::checked_main(tool_main, argc, argv, "waveform-measure"); }
