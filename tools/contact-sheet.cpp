// contact-sheet: a labelled gallery of events as one picture: from an
// images folder (TIFF files, or the containers of OUTPUT=hdf5) or from a
// recording (--recording, imaged on the spot with the extraction's own
// reconstruction, so the picture is the one its files would give).
//
// One row per event, one column per image channel; the channel names over
// the columns, the event index, well and population on each row; one
// display range per channel, shared by all the events drawn, with a bar
// that shows it (gallery/gallery.h says how everything is drawn). The picture
// is written as PNG, or as binary PGM when the output name ends in ".pgm"
// (handy for scripts and tests that want the pixels back).
#include <getopt.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/checked_stdout.h"
#include "common/errors.h"
#include "reader/choice.h"
#include "tools/command_line.h"
#include "gallery/gallery.h"

namespace fs = std::filesystem;

namespace {

using wfx::tools::parse_uint;
using wfx::tools::UsageError;

struct Options {
  wfx::gallery::Selection selection;
  wfx::gallery::Style style;
  bool events_given = false;
  fs::path input, output, layout;
  // --recording: the events of a recording, or with an images folder the
  // wells and populations of its TIFF files.
  std::optional<std::string> recording;
};

constexpr const char* kUsage = R"(Usage: contact-sheet [options] IMAGES OUTPUT.png
       contact-sheet [options] --output OUTPUT.png IMAGES
       contact-sheet [options] --recording REC OUTPUT.png
       contact-sheet [options] --recording REC IMAGES OUTPUT.png

Draws events as one labelled gallery: one row per event (its event index,
well and population at the left), one column per image channel (its name
on top). IMAGES is an images folder of TIFF files, a folder of containers
(OUTPUT=hdf5) or one container. With --recording alone, the events are
imaged from the recording itself, as the extraction images them: the same
picture as from the files the extraction writes. With --recording and an
images folder of TIFF files, the recording gives the files' wells and
populations (their names in the file names lose "/").

The events are the first ones by event index (the number at the end of a
file name), or a random sample. Each channel has one display range for all
the events drawn (0.5th to 99.5th percentile), shown by a bar under its
name, so that cells can be compared; pixels are drawn as wide as the
recording's pixel aspect ratio makes them. Writes PNG, or binary PGM when
OUTPUT ends in .pgm.

Options:
  --output P         the picture to write (instead of the last argument)
  --events K         events to draw, the first by event index (default 10)
  --sample N         a random sample of N events instead
  --seed S           the sample's seed (default 1): the same seed draws the
                     same events
  --population P     only events of population(s) P (comma-separated, as
                     POPULATIONS of the properties file)
  --well W           only events of well(s) W (as WELLS)
  --by-population    one block per population, with a heading; --events and
                     --sample count per block
  --stretch MODE     shared (default): one range per channel; each: every
                     tile stretched to its own range
  --scale F          enlarge the tiles F times (the narrower pixel side;
                     default 2)
  --gap G            pixels between tiles (default 4)
  --no-labels        tiles only: no names, numbers or bars
  --layout FILE      also write where everything was drawn, as JSON
  --recording REC    draw the events of this recording, or label the TIFF
                     files of IMAGES with its wells
  --help             show this help
)";

std::optional<Options> parse_options(int argc, char** argv) {
  enum Id {
    kEvents = 1000, kScale, kGap, kOutput, kHelp, kRecording, kPopulation, kWell, kSample, kSeed, kByPopulation,
    kStretch, kNoLabels, kLayout
  };
  static const option longopts[] = {
      {"events", required_argument, nullptr, kEvents},         {"scale", required_argument, nullptr, kScale},
      {"gap", required_argument, nullptr, kGap},               {"output", required_argument, nullptr, kOutput},
      {"help", no_argument, nullptr, kHelp},                   {"recording", required_argument, nullptr, kRecording},
      {"population", required_argument, nullptr, kPopulation}, {"well", required_argument, nullptr, kWell},
      {"sample", required_argument, nullptr, kSample},         {"seed", required_argument, nullptr, kSeed},
      {"by-population", no_argument, nullptr, kByPopulation},  {"stretch", required_argument, nullptr, kStretch},
      {"no-labels", no_argument, nullptr, kNoLabels},          {"layout", required_argument, nullptr, kLayout},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  opterr = 0;
  int id;
  while ((id = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    const std::string_view arg = optarg ? optarg : "";
    switch (id) {
      case kEvents:
        o.selection.events = parse_uint(arg, "--events", 1, 1'000'000);
        o.events_given = true;
        break;
      case kSample: o.selection.sample = parse_uint(arg, "--sample", 1, 1'000'000); break;
      case kSeed: o.selection.seed = parse_uint(arg, "--seed", 0, UINT64_MAX); break;
      case kScale: o.style.scale = static_cast<std::uint32_t>(parse_uint(arg, "--scale", 1, 64)); break;
      case kGap: o.style.gap = static_cast<std::uint32_t>(parse_uint(arg, "--gap", 0, 1000)); break;
      case kOutput: o.output = std::string(arg); break;
      case kLayout: o.layout = std::string(arg); break;
      case kRecording: o.recording = std::string(arg); break;
      case kPopulation: o.selection.populations = wfx::split_names(arg); break;
      case kWell: o.selection.wells = wfx::split_names(arg); break;
      case kByPopulation: o.selection.by_population = true; break;
      case kNoLabels: o.style.labels = false; break;
      case kStretch:
        if (arg != "shared" && arg != "each") throw UsageError("--stretch: shared or each, not \"" + std::string(arg) + "\"");
        o.style.shared_range = arg == "shared";
        break;
      case kHelp: std::cout << kUsage; return std::nullopt;
      default: throw UsageError(std::string("unknown option or missing value: ") + argv[optind - 1]);
    }
  }
  if (o.selection.sample && o.events_given) throw UsageError("--events and --sample exclude each other");
  if (o.recording && o.recording->empty()) throw UsageError("--recording: the recording's name is empty");
  const int given = argc - optind;
  const int output_args = o.output.empty() ? 1 : 0;
  // IMAGES is required without --recording, optional with it.
  if (given == output_args + 1) {
    o.input = argv[optind];
  } else if (!(o.recording && given == output_args)) {
    throw UsageError(o.recording ? "expected [IMAGES] OUTPUT" : output_args ? "expected IMAGES and OUTPUT" : "expected IMAGES");
  }
  if (output_args) o.output = argv[argc - 1];
  if (o.output.empty()) throw UsageError("the output name is empty");
  return o;
}

int run(const Options& o) {
  std::unique_ptr<wfx::gallery::Source> source =
      o.input.empty() ? wfx::gallery::recording_source(*o.recording)
                      : wfx::gallery::images_source(o.input, o.recording.value_or(""));
  const wfx::gallery::Selection& sel = o.selection;
  if (source->wells().empty() && (!sel.populations.empty() || !sel.wells.empty() || sel.by_population))
    throw UsageError("--population and --well need --recording with TIFF files (their names do not hold the wells "
                     "exactly), as does --by-population");
  const std::vector<wfx::gallery::Block> blocks = wfx::gallery::select(*source, sel);
  const wfx::gallery::Picture picture = wfx::gallery::draw(*source, blocks, o.style);
  wfx::gallery::write_picture(o.output, picture);
  if (!o.layout.empty()) {
    std::ofstream f(o.layout, std::ios::binary);
    f << picture.layout_json << '\n';
    if (!f.flush()) throw std::runtime_error("cannot write " + o.layout.string());
  }
  std::size_t events = 0;
  for (const auto& b : blocks) events += b.rows.size();
  std::cout << "Wrote a contact sheet of " << events << " events x " << picture.pages << " pages (" << picture.width
            << " x " << picture.height << " pixels) to " << o.output.string() << "\n";
  return 0;
}

}  // namespace

static int tool_main(int argc, char** argv) {
  try {
    const std::optional<Options> o = parse_options(argc, argv);
    if (!o) return 0;
    return run(*o);
  } catch (const UsageError& e) {
    std::cerr << "contact-sheet: " << e.what() << "\n(see contact-sheet --help)\n";
    return 2;
  } catch (const wfx::Error& e) {
    // A recording that does not open, or a name it does not have: the kind
    // and message that the extraction's report would show.
    std::cerr << "contact-sheet: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "contact-sheet: " << e.what() << "\n";
    return 1;
  }
}

// What the tool says on standard output (its help, the line naming what it
// wrote) is its answer: a run whose answer was lost does not end as a success.
int main(int argc, char** argv) { return wfx::checked_main(tool_main, argc, argv, "contact-sheet"); }
