// waveform-info, run as a program: the facts it prints about a recording
// with wells, empty entries and a recurring id, as JSON and as text; the
// error report for files that do not open; the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"

namespace {

using namespace wfx;
using fixture::run_tool;
using nlohmann::json;

const std::string kInfo = WFX_BUILD_DIR "/waveform-info";

// Entries: id 100, empty, 101, 102, empty, id 100 again (it keeps position
// 0 and takes event index 5). Well A01 lists indexes 0 (the replaced entry),
// 2 and 5: two events. Well B02 lists 1 and 4 (empty), 3 and 99 (no entry):
// one event.
fixture::RecordingBuilder sample() {
  fixture::RecordingBuilder b;
  b.add_event(100, fixture::varied_payload(1))
      .add_empty_entry(7)
      .add_event(101, fixture::varied_payload(2))
      .add_event(102, fixture::varied_payload(3))
      .add_empty_entry(8)
      .add_event(100, fixture::varied_payload(4));
  Json& m = b.metadata();
  m["wells"] = Json::array({Json{{"wellId", "A01"}, {"populationName", "P1"}, {"events", {0, 2, 5}}},
                            Json{{"wellId", "B02"}, {"populationName", "P2"}, {"events", {1, 3, 4, 99}}}});
  m["lasers"][0]["pixelAspectRatio"] = 0.5;
  m["lasers"][0]["intrinsicPhasors"] = Json{{"1", fixture::phasor_list({{1, 0}, {0, 1}, {1, 1}})}};
  m["namesForImageChannels"] = Json{{"1", "SSC"}, {"0", "BF"}};
  return b;
}

TEST(WaveformInfo, JsonFields) {
  fixture::TempDir dir;
  const auto path = dir / "rec.wfm";
  const fixture::Bytes bytes = sample().bytes();
  fixture::write_file(path, bytes);
  const auto run = run_tool(kInfo, {path.string(), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json j = json::parse(run.out);
  const struct {
    const char* pointer;
    json expected;
  } cases[] = {
      {"/file_size", bytes.size()},
      {"/recording_name", "R1"},
      {"/channels", 2},
      {"/samples_per_row", 8},
      {"/stride", 2},
      {"/band", {{"min", 1}, {"max", 4}, {"bins", 3}}},
      {"/pixel_aspect_ratio", 0.5},
      {"/resolution", {{"x", 44.0}, {"y", 88.0}}},
      {"/entries_read", 6},
      {"/empty_entries", 2},
      {"/events", 3},
      {"/event_index_min", 2},
      {"/event_index_max", 5},
      {"/image_channels/0", {{"page", 0}, {"channel", "0"}, {"name", "BF"}, {"intrinsic_phasors", nullptr}}},
      {"/image_channels/1", {{"page", 1}, {"channel", "1"}, {"name", "SSC"}, {"intrinsic_phasors", 3}}},
      {"/rows_per_event", {{"min", 3}, {"max", 3}}},  // 12 sample rows: windows of 8 every 2
      {"/events_not_imageable", 0},
      {"/wells/0", {{"well_id", "A01"}, {"population_name", "P1"}, {"events", 2}}},
      {"/wells/1", {{"well_id", "B02"}, {"population_name", "P2"}, {"events", 1}}},
      {"/populations",
       json::array({{{"population_name", "P1"}, {"wells", 1}, {"events", 2}, {"well_ids", {"A01"}}},
                    {{"population_name", "P2"}, {"wells", 1}, {"events", 1}, {"well_ids", {"B02"}}}})},
  };
  for (const auto& c : cases) EXPECT_EQ(j.at(json::json_pointer(c.pointer)), c.expected) << c.pointer;
  EXPECT_EQ(j["image_channels"].size(), 2u);
  EXPECT_EQ(j["wells"].size(), 2u);
}

TEST(WaveformInfo, TextKeyLines) {
  fixture::TempDir dir;
  const auto path = dir / "rec.wfm";
  sample().write(path);
  const auto run = run_tool(kInfo, {path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* line : {"recording name: \"R1\"\n", "band: 1..4 (3 bins)\n", "resolution: X 44, Y 88\n",
                           "entries read: 6\n", "empty entries: 2\n", "events: 3\n", "event indexes: 2..5\n",
                           "rows per event: 3..3\n",
                           "  page 0: channel 0 \"BF\", light loss, no intrinsic phasors\n",
                           "  page 1: channel 1 \"SSC\", 3 intrinsic phasors\n", "  \"A01\" \"P1\": 2 events\n",
                           "  \"B02\" \"P2\": 1 event\n", "populations: 2\n",
                           "  \"P1\": 2 events in 1 well: \"A01\"\n", "  \"P2\": 1 event in 1 well: \"B02\"\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin:\n" << run.out;
}

// A recording without a name, without wells and whose table holds only an
// empty entry still opens: nothing is imaged.
TEST(WaveformInfo, NoNameNoEvents) {
  fixture::TempDir dir;
  const auto path = dir / "rec.wfm";
  fixture::RecordingBuilder b;
  b.add_empty_entry(1);
  b.metadata().erase("recordingName");
  b.metadata()["wells"] = nullptr;
  b.write(path);
  const auto run = run_tool(kInfo, {path.string(), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["recording_name"], nullptr);
  EXPECT_EQ(j["events"], 0);
  EXPECT_EQ(j["event_index_min"], nullptr);
  EXPECT_EQ(j["wells"], json::array());
  const auto text = run_tool(kInfo, {path.string()});
  EXPECT_NE(text.out.find("recording name: (none)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("event indexes: (no events)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("rows per event: (no events)\n"), std::string::npos) << text.out;
  EXPECT_EQ(j["rows_per_event"], nullptr);
}

// Past 20 wells the text shows the populations with their events and wells
// instead of every well, and --wells lists every well; the JSON holds both.
// Rows per event come from the payload lengths; a payload that cannot be
// imaged is counted apart.
TEST(WaveformInfo, ManyWellsByPopulationAndRowsPerEvent) {
  fixture::TempDir dir;
  for (const int wells : {20, 21, 64}) {
    SCOPED_TRACE(wells);
    fixture::RecordingBuilder b;
    Json list = Json::array();
    for (int w = 0; w < wells; ++w) {
      // Event w has 8 + 2w sample rows: 1 + w windows of 8 every 2.
      b.add_event(static_cast<std::uint64_t>(w), fixture::varied_payload(w, 8 + 2 * static_cast<std::size_t>(w)));
      list.push_back(Json{{"wellId", "W" + std::to_string(w)},
                          {"populationName", w % 3 == 0 ? "Live" : "Dead"},
                          {"events", {w}}});
    }
    fixture::Bytes broken = fixture::varied_payload(99);
    broken.push_back(0);  // not a whole number of sample rows
    b.add_event(1000, broken);
    b.metadata()["wells"] = list;
    const auto path = dir / ("wells" + std::to_string(wells) + ".wfm");
    b.write(path);
    const int live = (wells + 2) / 3, dead = wells - live;

    const auto text = run_tool(kInfo, {path.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("rows per event: 1.." + std::to_string(wells) + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("events that cannot be imaged: 1 "), std::string::npos) << text.out;
    const bool listed = wells <= 20;
    EXPECT_EQ(text.out.find("  \"W0\" \"Live\": 1 event\n") != std::string::npos, listed) << text.out;
    // The populations, each with its wells in order: at most 20 named.
    std::string live_wells, dead_wells;
    int live_named = 0, dead_named = 0;
    for (int w = 0; w < wells; ++w) {
      std::string& names = w % 3 == 0 ? live_wells : dead_wells;
      if (++(w % 3 == 0 ? live_named : dead_named) > 20) continue;
      names += (names.empty() ? "\"W" : ", \"W") + std::to_string(w) + "\"";
    }
    if (live > 20) live_wells += " and " + std::to_string(live - 20) + " more";
    if (dead > 20) dead_wells += " and " + std::to_string(dead - 20) + " more";
    const std::string groups = "populations: 2\n  \"Live\": " + std::to_string(live) + " events in " +
                               std::to_string(live) + " wells: " + live_wells + "\n  \"Dead\": " +
                               std::to_string(dead) + " events in " + std::to_string(dead) + " wells: " + dead_wells +
                               "\n";
    EXPECT_NE(text.out.find(groups), std::string::npos) << groups << "\nin:\n" << text.out;

    const auto all = run_tool(kInfo, {path.string(), "--wells"});
    ASSERT_EQ(all.status, 0) << all.err;
    for (int w = 0; w < wells; ++w) {
      const std::string line =
          "  \"W" + std::to_string(w) + "\" \"" + (w % 3 == 0 ? "Live" : "Dead") + "\": 1 event\n";
      EXPECT_NE(all.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(all.out.find(" more\n"), std::string::npos) << all.out;  // every well of each population named

    const json j = json::parse(run_tool(kInfo, {path.string(), "--json"}).out);
    EXPECT_EQ(j["wells"].size(), static_cast<std::size_t>(wells));
    EXPECT_EQ(j["rows_per_event"], json({{"min", 1}, {"max", wells}}));
    EXPECT_EQ(j["events_not_imageable"], 1);
    EXPECT_EQ(j["populations"][0]["events"], live);
    EXPECT_EQ(j["populations"][1]["population_name"], "Dead");
    EXPECT_EQ(j["populations"][1]["well_ids"].size(), static_cast<std::size_t>(dead));
  }
}

// A file that does not open: the kind and message of the extraction's
// report, on stderr, status 1.
TEST(WaveformInfo, BadFileReportsLikeTheExtraction) {
  fixture::TempDir dir;
  const struct {
    const char* name;
    const char* kind;
    std::string metadata;  // replaces the metadata; empty: the file is missing
    bool named;            // the extraction's message names the file itself
  } cases[] = {
      {"bad-json.wfm", "Format", "{\"wells\": ]}", false},
      {"no-lasers.wfm", "MissingKey", "{\"wells\": null}", false},
      {"missing.wfm", "IO", "", true},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    if (!c.metadata.empty()) {
      fixture::Bytes b = sample().bytes();
      fixture::replace_metadata(b, c.metadata);
      fixture::write_file(path, b);
    }
    const auto props = dir / (std::string(c.name) + ".properties");
    fixture::write_file(props, [&] {
      const std::string text = "KPX_FILE=" + path.string() + "\nIMAGE_DIR=" + (dir / "images").string() +
                               "\nNUM_EVENTS=1\n";
      return fixture::Bytes(text.begin(), text.end());
    }());
    const auto extraction = run_tool(WFX_BINARY, {"--propertiesFile", props.string()});
    // "Exception in extraction script", kind, values, message.
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = extraction.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(extraction.out.substr(at, nl - at));
    ASSERT_GE(lines.size(), 4u) << extraction.out;
    ASSERT_EQ(lines[lines.size() - 3], c.kind) << extraction.out;
    const std::string message = lines.back();

    const auto run = run_tool(kInfo, {path.string()});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    // The same message, and the file's name, which the report gives on a
    // line of its own.
    EXPECT_EQ(message.find(path.string()) != std::string::npos, c.named) << message;
    EXPECT_EQ(run.err, "waveform-info: " + std::string(c.kind) + ": " + (c.named ? "" : "\"" + path.string() + "\": ") +
                           message + "\n")
        << c.name;
  }
}

// The containers of a run with OUTPUT=hdf5 over three blocks of event
// indexes: each file, the events in all, the populations; against the
// recording, a block without container and blocks whose containers lack
// events. A container given as a recording is named for what it is.
TEST(WaveformInfo, Containers) {
  fixture::TempDir dir;
  // Events at indexes 0, 1, 3 (2 is empty), 10000, 10001 and 20000.
  fixture::RecordingBuilder b;
  b.add_event(1, fixture::varied_payload(1)).add_event(2, fixture::varied_payload(2)).add_empty_entry(9);
  b.add_event(3, fixture::varied_payload(3));
  for (int i = 4; i < 10000; ++i) b.add_empty_entry(9);
  b.add_event(4, fixture::varied_payload(4)).add_event(5, fixture::varied_payload(5));
  for (int i = 10002; i < 20000; ++i) b.add_empty_entry(9);
  b.add_event(6, fixture::varied_payload(6));
  b.metadata()["wells"] = Json::array({Json{{"wellId", "A01"}, {"populationName", "P1"}, {"events", {0, 3, 10001}}},
                                       Json{{"wellId", "B02"}, {"populationName", "P2"}, {"events", {1}}}});
  b.metadata()["namesForImageChannels"] = Json{{"1", "SSC"}, {"0", "BF"}};
  const auto rec = dir / "rec.wfm";
  b.write(rec);
  const auto extract = [&](const std::string& folder, const std::string& keys) {
    const auto props = dir / (folder + ".properties");
    const std::string text = "KPX_FILE=" + rec.string() + "\nIMAGE_DIR=" + (dir / folder).string() +
                             "\nNUM_EVENTS=100\nOUTPUT=hdf5\n" + keys;
    fixture::write_file(props, fixture::Bytes(text.begin(), text.end()));
    const auto run = run_tool(WFX_BINARY, {"--propertiesFile", props.string()});
    ASSERT_NE(run.out.find("Extraction script completed"), std::string::npos) << run.out;
  };
  extract("all", "");
  const auto all = run_tool(kInfo, {(dir / "all").string(), "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  const json j = json::parse(all.out);
  const struct {
    const char* pointer;
    json expected;
  } cases[] = {
      {"/format_version", 1},
      {"/recording_name", "R1"},
      {"/channel_names", {"BF", "SSC"}},
      {"/events", 6},
      {"/event_index_min", 0},
      {"/event_index_max", 20000},
      {"/files/0/events", 3},
      {"/files/0/event_index_max", 3},
      {"/files/1/event_index_min", 10000},
      {"/files/1/events", 2},
      {"/files/2/events", 1},
      {"/populations", json::array({{{"population_name", "P1"}, {"events", 3}},
                                    {{"population_name", "P2"}, {"events", 1}}})},
      {"/events_without_well", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(j.at(json::json_pointer(c.pointer)), c.expected) << c.pointer;
  EXPECT_EQ(j["files"].size(), 3u);
  EXPECT_EQ(j["files"][2]["file"], (dir / "all" / "R1_00020000.h5").string());
  EXPECT_FALSE(j.contains("recording"));

  // One container alone, and the text.
  const auto one = run_tool(kInfo, {(dir / "all" / "R1_00010000.h5").string()});
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char* line : {"format version: 1\n", "files: 1\n", "  R1_00010000.h5: 2 events, event indexes 10000..10001\n",
                           "events: 2\n", "  page 0: \"BF\", light loss\n", "  \"P1\": 1 event\n",
                           "events that no well lists: 1\n"})
    EXPECT_NE(one.out.find(line), std::string::npos) << line << "\nin:\n" << one.out;

  // Only well A01's events, then the last block's container removed.
  extract("chosen", "WELLS=A01\n");
  std::filesystem::remove(dir / "chosen" / "R1_00020000.h5");
  const auto against = run_tool(kInfo, {(dir / "chosen").string(), "--recording", rec.string(), "--json"});
  ASSERT_EQ(against.status, 0) << against.err;
  const json r = json::parse(against.out)["recording"];
  EXPECT_EQ(r["events"], 6);
  EXPECT_EQ(r["missing_blocks"], json::array({{{"block", 20000}, {"events", 0}, {"recording_events", 1}}}));
  EXPECT_EQ(r["incomplete_blocks"], json::array({{{"block", 0}, {"events", 2}, {"recording_events", 3}},
                                                 {{"block", 10000}, {"events", 1}, {"recording_events", 2}}}));
  EXPECT_EQ(r["events_not_in_recording"], 0);
  const auto text = run_tool(kInfo, {(dir / "chosen").string(), "--recording=" + rec.string()});
  for (const char* line : {"blocks missing: 1\n", "  20000..29999: the recording's 1 event, no container\n",
                           "blocks incomplete: 2\n", "  0..9999: 2 of the recording's 3 events\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin:\n" << text.out;
  // Every block whole: none listed.
  const auto whole = run_tool(kInfo, {(dir / "all").string(), "--recording", rec.string()});
  EXPECT_NE(whole.out.find("blocks missing: 0\nblocks incomplete: 0\n"), std::string::npos) << whole.out;

  // --recording for a recording; a folder without containers.
  const auto wrong = run_tool(kInfo, {rec.string(), "--recording", rec.string()});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--recording is for containers"), std::string::npos) << wrong.err;
  std::filesystem::create_directory(dir / "nothing");
  const auto nothing = run_tool(kInfo, {(dir / "nothing").string()});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.err.find("waveform-info: IO: \"" + (dir / "nothing").string() + "\" holds no containers"),
            std::string::npos)
      << nothing.err;

  // A container where a recording belongs: the extraction's report says
  // what it is, with the same kind and message as waveform_extract.Recording.
  const std::string container = (dir / "all" / "R1_00000000.h5").string();
  const auto props = dir / "container.properties";
  const std::string text2 = "KPX_FILE=" + container + "\nIMAGE_DIR=" + (dir / "out").string() + "\nNUM_EVENTS=1\n";
  fixture::write_file(props, fixture::Bytes(text2.begin(), text2.end()));
  const auto report = run_tool(WFX_BINARY, {"--propertiesFile", props.string()});
  EXPECT_NE(report.out.find("Exception in extraction script\nFormat\n(\"" + container + "\")\n\"" + container +
                            "\" is an HDF5 container written by waveform-extract (OUTPUT=hdf5), not a waveform "
                            "recording: summarise it with waveform-info, read it in Python with "
                            "waveform_extract.Containers or h5py\n"),
            std::string::npos)
      << report.out;
}

TEST(WaveformInfo, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{}, 2, "no recording or containers named"},
      {{"a.wfm", "b.wfm"}, 2, "more than one recording or containers named"},
      {{"a.wfm", "--jsn"}, 2, "unknown option: --jsn"},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    const auto run = run_tool(kInfo, c.args);
    EXPECT_EQ(run.status, c.status) << c.err;
    if (c.status == 2) {
      EXPECT_NE(run.err.find("Usage: waveform-info RECORDING [--json] [--wells]\n"
                             "       waveform-info CONTAINERS [--json] [--recording RECORDING]\n"),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_NE(run.out.find("Usage: waveform-info"), std::string::npos) << run.out;
    }
  }
}

// Things that are not a recording nor containers: each is named for what
// it is, with what reads it. An extracted TIFF file (its bytes would be
// read as a header whose metadata lies beyond the file); folders holding
// recordings, TIFF files, a stopped run's temporaries, or nothing; and the
// temporaries beside containers, which are listed with them.
TEST(WaveformInfo, WrongThingsAreNamed) {
  fixture::TempDir dir;
  const auto rec = dir / "recordings" / "a.wfm";
  std::filesystem::create_directories(rec.parent_path());
  sample().write(rec);
  sample().write(dir / "recordings" / "b.wfm");
  const auto extract = [&](const std::string& folder, const std::string& output) {
    const auto props = dir / (folder + ".properties");
    const std::string text = "KPX_FILE=" + rec.string() + "\nIMAGE_DIR=" + (dir / folder).string() +
                             "\nNUM_EVENTS=100\nOUTPUT=" + output + "\n";
    fixture::write_file(props, fixture::Bytes(text.begin(), text.end()));
    const auto run = run_tool(WFX_BINARY, {"--propertiesFile", props.string()});
    ASSERT_NE(run.out.find("Extraction script completed"), std::string::npos) << run.out;
  };
  extract("tiff", "tiff");
  extract("h5", "hdf5");
  // What a stopped run leaves: a hidden temporary, 2 kB here.
  const std::string junk(2000, 'x');
  fixture::write_file(dir / "tiff" / "00000000" / ".wfx-000000000042.tmp", fixture::Bytes(junk.begin(), junk.end()));
  fixture::write_file(dir / "h5" / ".wfx-000000000007.tmp", fixture::Bytes(junk.begin(), junk.end()));
  std::filesystem::create_directory(dir / "empty");
  std::string tiff_file;
  std::size_t tiffs = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "tiff"))
    if (e.path().extension() == ".tiff") {
      tiff_file = e.path().string();
      ++tiffs;
    }
  ASSERT_FALSE(tiff_file.empty());
  const std::string index = tiff_file.substr(tiff_file.size() - 13, 8);  // ..._00000002.tiff

  const struct {
    const char* what;
    std::string path;
    const char* kind;
    std::vector<std::string> said;  // in this order
  } cases[] = {
      {"an extracted TIFF file", tiff_file, "Format",
       {"\"" + tiff_file + "\" is a TIFF image, not a waveform recording: the image of event " +
            std::to_string(std::stoul(index)) + ", as waveform-extract writes each event",
        "contact-sheet", "tifffile.imread"}},
      {"a folder of two recordings", (dir / "recordings").string(), "IO",
       {"holds no containers (files named *.h5); it holds 2 recordings (", "a.wfm", "b.wfm",
        "waveform-info describes one at a time: waveform-info \"" + (dir / "recordings").string() + "/"}},
      {"a TIFF images folder with a temporary", (dir / "tiff").string(), "IO",
       {"holds no containers (files named *.h5); it holds " + std::to_string(tiffs) +
            " TIFF files in 1 subfolder, event images",
        "contact-sheet draws them", "waveform-report RECORDING --images",
        "; and 1 temporary file (2.0 kB) that a stopped run left (.wfx-*.tmp); the next run into this folder "
        "clears them"}},
      {"an empty folder", (dir / "empty").string(), "IO",
       {"\"" + (dir / "empty").string() + "\" holds no containers (files named *.h5): it holds no files"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = run_tool(kInfo, {c.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("waveform-info: " + std::string(c.kind) + ": ")) << run.err;
    std::size_t at = 0;
    for (const std::string& part : c.said) {
      const std::size_t found = run.err.find(part, at);
      ASSERT_NE(found, std::string::npos) << "\"" << part << "\" in:\n" << run.err;
      at = found + part.size();
    }
  }

  // Containers with a temporary beside them: listed, in text and JSON.
  const auto text = run_tool(kInfo, {(dir / "h5").string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\nleft over: 1 temporary file (2.0 kB) that a stopped run left (.wfx-*.tmp); the next run "
                          "into this folder clears them\n"),
            std::string::npos)
      << text.out;
  const auto j = run_tool(kInfo, {(dir / "h5").string(), "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(json::parse(j.out)["temporaries"], json({{"files", 1}, {"bytes", 2000}}));
}

// A plate lists each well once per population in it: the wells are
// counted once each, and the entries said apart.
TEST(WaveformInfo, WellsOfAPlateWithPopulationsCountOnce) {
  fixture::TempDir dir;
  const auto rec = dir / "plate.wfm";
  const auto made = run_tool(WFX_BUILD_DIR "/make-recording",
                             {"--events", "800", "--channels", "2", "--image-channels", "2", "--window", "16",
                              "--windows", "2:3", "--plate", "96", "--populations", "Live:1,Dead:1,Debris:1",
                              "--output", rec.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto j = run_tool(kInfo, {rec.string(), "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  const json facts = json::parse(j.out);
  std::set<std::string> ids;
  for (const auto& w : facts["wells"]) ids.insert(w["well_id"].get<std::string>());
  ASSERT_EQ(ids.size(), 96u);
  ASSERT_GT(facts["wells"].size(), 96u) << "most wells hold more than one population";
  EXPECT_EQ(facts["well_count"], 96);
  const auto text = run_tool(kInfo, {rec.string()});
  EXPECT_NE(text.out.find("\nwells: 96 in " + std::to_string(facts["wells"].size()) +
                          " entries of a well and a population (waveform-info --wells lists them)\n"),
            std::string::npos)
      << text.out;
}

}  // namespace
