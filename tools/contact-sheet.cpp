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
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "store/whole_file.h"
#include "common/tool.h"
#include "reader/choice.h"
#include "gallery/gallery.h"

namespace fs = std::filesystem;

namespace {

using wfx::tool::UsageError;

struct Options {
  wfx::gallery::Selection selection;
  wfx::gallery::Style style;
  bool events_given = false;
  fs::path input, output, layout;
  // --recording: the events of a recording, or with an images folder the
  // wells and populations of its TIFF files.
  std::optional<std::string> recording;
};

constexpr const char* kAbout = R"(Usage: contact-sheet [options] IMAGES OUTPUT.png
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
)";

wfx::tool::Table options(Options& o) {
  using wfx::tool::parse_uint;
  using V = std::string_view;
  return wfx::tool::Table({
      {"--output", "P", "the picture to write (instead of the last argument)", [&o](V v) { o.output = v; }},
      {"--events", "K", "events to draw, the first by event index (default 10)",
       [&o](V v) {
         o.selection.events = parse_uint(v, "--events", 1, 1'000'000);
         o.events_given = true;
       }},
      {"--sample", "N", "a random sample of N events instead",
       [&o](V v) { o.selection.sample = parse_uint(v, "--sample", 1, 1'000'000); }},
      {"--seed", "S", "the sample's seed (default 1): the same seed draws the\nsame events",
       [&o](V v) { o.selection.seed = parse_uint(v, "--seed", 0, UINT64_MAX); }},
      {"--population", "P", "only events of population(s) P (comma-separated, as\nPOPULATIONS of the properties file)",
       [&o](V v) { o.selection.populations = wfx::split_names(v); }},
      {"--well", "W", "only events of well(s) W (as WELLS)", [&o](V v) { o.selection.wells = wfx::split_names(v); }},
      {"--by-population", "", "one block per population, with a heading; --events and\n--sample count per block",
       [&o](V) { o.selection.by_population = true; }},
      {"--stretch", "MODE", "shared (default): one range per channel; each: every\ntile stretched to its own range",
       [&o](V v) {
         if (v != "shared" && v != "each") throw UsageError("--stretch: shared or each, not \"" + std::string(v) + "\"");
         o.style.shared_range = v == "shared";
       }},
      {"--scale", "F", "enlarge the tiles F times (the narrower pixel side;\ndefault 2)",
       [&o](V v) { o.style.scale = static_cast<std::uint32_t>(parse_uint(v, "--scale", 1, 64)); }},
      {"--gap", "G", "pixels between tiles (default 4)",
       [&o](V v) { o.style.gap = static_cast<std::uint32_t>(parse_uint(v, "--gap", 0, 1000)); }},
      {"--no-labels", "", "tiles only: no names, numbers or bars", [&o](V) { o.style.labels = false; }},
      {"--layout", "FILE", "also write where everything was drawn, as JSON", [&o](V v) { o.layout = v; }},
      {"--recording", "REC", "draw the events of this recording, or label the TIFF\nfiles of IMAGES with its wells",
       [&o](V v) { o.recording = std::string(v); }},
      {"--help", "", "show this help", nullptr},
  });
}

// The operands against the options: IMAGES is required without
// --recording, optional with it; OUTPUT is the last operand unless
// --output names it.
void take_operands(Options& o, const std::vector<std::string>& operands) {
  if (o.selection.sample && o.events_given) throw UsageError("--events and --sample exclude each other");
  if (o.recording && o.recording->empty()) throw UsageError("--recording: the recording's name is empty");
  const std::size_t given = operands.size();
  const std::size_t output_args = o.output.empty() ? 1 : 0;
  if (given == output_args + 1) {
    o.input = operands.front();
  } else if (!(o.recording && given == output_args)) {
    throw UsageError(o.recording ? "expected [IMAGES] OUTPUT" : output_args ? "expected IMAGES and OUTPUT" : "expected IMAGES");
  }
  if (output_args) o.output = operands.back();
  if (o.output.empty()) throw UsageError("the output name is empty");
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
    wfx::store::write_whole_file(o.layout, picture.layout_json + '\n');
  }
  std::size_t events = 0;
  for (const auto& b : blocks) events += b.rows.size();
  std::cout << "Wrote a contact sheet of " << events << " events x " << picture.pages << " pages (" << picture.width
            << " x " << picture.height << " pixels) to " << o.output.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const wfx::tool::Table table = options(o);
  return wfx::tool::main({"contact-sheet", std::string(kAbout) + table.list(21)}, table, argc, argv,
                         [&o](const std::vector<std::string>& operands) {
                           take_operands(o, operands);
                           return run(o);
                         });
}
