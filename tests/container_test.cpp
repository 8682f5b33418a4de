// The container output (OUTPUT=hdf5) through the built binary: names and
// lines, bad values, reruns that keep or rebuild a container, something
// foreign at a container's name, an error in the middle of a block, sort
// mode. Containers are written without timestamps, so the same events give
// the same bytes and runs are compared file for file. What a container
// holds is checked against the TIFF files with h5py (tests/python).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::RecordingBuilder;
using fixture::run_tool;
using fixture::snapshot;
using fixture::TempDir;
using fixture::varied_payload;

class Containers : public ::testing::Test {
 protected:
  TempDir dir;

  // 40 events in two blocks of event indexes: events 0-19 at indexes
  // 0-19, then 10,000 empty entries, events 20-39 from index 10,020.
  // `broken` >= 0 makes that event's payload not a whole number of rows.
  std::string recording(int broken = -1) {
    RecordingBuilder rb;
    for (int i = 0; i < 40; ++i) {
      if (i == 20)
        for (int e = 0; e < 10000; ++e) rb.add_empty_entry(900000);
      Bytes payload = varied_payload(i, 12 + static_cast<std::size_t>(i % 5));
      if (i == broken) payload.push_back(0);
      rb.add_event(static_cast<std::uint64_t>(500 + i), payload);
    }
    rb.metadata()["wells"] = Json::array({Json{{"events", {0, 1, 2, 30}}, {"wellId", "A01"}, {"populationName", "P1"}},
                                          Json{{"events", {5, 6}}, {"wellId", "B02"}, {"populationName", "P2"}}});
    const std::string path = (dir / ("rec" + std::to_string(broken) + ".wfm")).string();
    rb.write(path);
    return path;
  }

  fixture::ToolRun run(const std::string& properties) {
    const fs::path p = dir / "run.properties";
    std::ofstream(p, std::ios::binary) << properties;
    return run_tool(WFX_BINARY, {"--propertiesFile", p.string()});
  }

  std::string props(const std::string& rec, const fs::path& images, int num_events, const std::string& more = "") {
    return "KPX_FILE=" + rec + "\nIMAGE_DIR=" + images.string() + "\nNUM_EVENTS=" + std::to_string(num_events) +
           "\n" + more;
  }
};

const std::string kCompleted = "Extraction script completed\n";

TEST_F(Containers, OneContainerPerBlockWithTheLinesOfTheTiffRun) {
  const std::string rec = recording();
  for (const std::string compression : {"", "COMPRESSION=none\n", "COMPRESSION=deflate\n"}) {
    SCOPED_TRACE(compression);
    fs::remove_all(dir / "c");
    fs::remove_all(dir / "t");
    const auto c = run(props(rec, dir / "c", 40, "OUTPUT=hdf5\n" + compression));
    const auto t = run(props(rec, dir / "t", 40, "OUTPUT=tiff\n"));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out, t.out);
    EXPECT_EQ(c.out, "Extracted 0\n" + kCompleted);
    std::vector<std::string> names;
    for (const auto& [name, content] : snapshot(dir / "c")) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"R1_00000000.h5", "R1_00010000.h5"}));
  }
  // Deflated containers are smaller here too (the test images are smooth).
  const auto deflated = fs::file_size(dir / "c" / "R1_00000000.h5");
  run(props(rec, dir / "plain", 40, "OUTPUT=hdf5\n"));
  EXPECT_LT(deflated, fs::file_size(dir / "plain" / "R1_00000000.h5"));
}

TEST_F(Containers, ARerunKeepsACompleteContainerAndRebuildsAnIncompleteOne) {
  const std::string rec = recording();
  const fs::path fresh = dir / "fresh", images = dir / "images";
  ASSERT_EQ(run(props(rec, fresh, 40, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
  const auto complete = snapshot(fresh);
  const std::string first = (images / "R1_00000000.h5").string(), second = (images / "R1_00010000.h5").string();

  // An earlier run that stopped at 10 events.
  ASSERT_EQ(run(props(rec, images, 10, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
  struct stat before {};
  ASSERT_EQ(::stat(first.c_str(), &before), 0);
  // The same run again keeps it, saying so once.
  EXPECT_EQ(run(props(rec, images, 10, "OUTPUT=hdf5\n")).out,
            "Found existing image file " + first + "\nExtracted 0\n" + kCompleted);
  struct stat kept {};
  ASSERT_EQ(::stat(first.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino);
  // All 40: the first container lacks events and is rebuilt whole, the
  // second is new; both as a single run makes them.
  EXPECT_EQ(run(props(rec, images, 40, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
  EXPECT_EQ(snapshot(images), complete);
  // Fewer events than the containers hold: both kept.
  EXPECT_EQ(run(props(rec, images, 25, "OUTPUT=hdf5\nTHREADS=2\n")).out,
            "Found existing image file " + first + "\nExtracted 0\nFound existing image file " + second + "\n" +
                kCompleted);
  EXPECT_EQ(snapshot(images), complete);
}

TEST_F(Containers, SomethingForeignAtTheNameIsReportedAndLeftAlone) {
  const std::string rec = recording();
  const fs::path images = dir / "images";
  const std::string name = (images / "R1_00010000.h5").string();
  // A container of other images: the same name, from a recording with
  // another band.
  RecordingBuilder other;
  other.band(1, 3);
  other.add_event(7, varied_payload(1));
  for (int e = 0; e < 10010; ++e) other.add_empty_entry(800000);
  other.add_event(8, varied_payload(2));
  other.write(dir / "other.wfm");
  ASSERT_EQ(run(props((dir / "other.wfm").string(), dir / "other", 10, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
  const std::string other_container = fixture::read_text(dir / "other" / "R1_00010000.h5");
  ASSERT_FALSE(other_container.empty());

  struct Case {
    const char* what;
    std::string content;  // a file holding this, or a folder when empty
  } cases[] = {{"a text file", "not a container\n"}, {"an empty file", std::string()}, {"a folder", ""},
               {"a container of other images", other_container}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(images);
    fs::create_directories(images);
    if (std::string(c.what) == "a folder")
      fs::create_directory(name);
    else
      std::ofstream(name, std::ios::binary) << c.content;
    const auto before = snapshot(images);
    const auto r = run(props(rec, images, 40, "OUTPUT=hdf5\n"));
    const auto out = fixture::lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(out[0], "Extracted 0");
    EXPECT_EQ(out[1], "Exception in extraction script");
    EXPECT_EQ(out[2], "IO");
    EXPECT_EQ(out[3], "(\"" + name + "\")");
    EXPECT_NE(out[4].find("left alone"), std::string::npos) << out[4];
    EXPECT_EQ(r.err, "");
    // The first block's container is written; the thing at the name stays.
    const auto after = snapshot(images);
    EXPECT_EQ(after.at("R1_00010000.h5"), before.at("R1_00010000.h5"));
    EXPECT_EQ(after.size(), 2u);
    EXPECT_TRUE(after.count("R1_00000000.h5"));
  }
}

TEST_F(Containers, AnErrorInTheMiddleOfABlockLeavesTheEventsBeforeIt) {
  const std::string whole = recording(), broken = recording(13);
  for (const std::string threads : {"1", "3"}) {
    SCOPED_TRACE("THREADS=" + threads);
    const fs::path images = dir / ("images" + threads), before = dir / ("before" + threads);
    const auto r = run(props(broken, images, 40, "OUTPUT=hdf5\nTHREADS=" + threads + "\n"));
    const auto t = run(props(broken, dir / ("tiff" + threads), 40));
    EXPECT_EQ(r.out, t.out);  // "Extracted 0" and the same report
    EXPECT_NE(r.out.find("Exception in extraction script"), std::string::npos);
    // Exactly the container of the 13 events before it, as a run of 13 makes it.
    ASSERT_EQ(run(props(whole, before, 13, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
    EXPECT_EQ(snapshot(images), snapshot(before));
  }
}

TEST_F(Containers, SortModeWritesIntoTheImagesFolderAndDoesNotCreateIt) {
  const std::string rec = recording();
  const fs::path images = dir / "flat";
  const auto missing = run(props(rec, images, 40, "OUTPUT=hdf5\nIS_SORT=True\n"));
  EXPECT_NE(missing.out.find("sort mode writes into an existing folder and does not create it"), std::string::npos)
      << missing.out;
  EXPECT_FALSE(fs::exists(images));
  fs::create_directories(images);
  EXPECT_EQ(run(props(rec, images, 40, "OUTPUT=hdf5\nIS_SORT=True\n")).out, "Extracted 0\n" + kCompleted);
  run(props(rec, dir / "buckets", 40, "OUTPUT=hdf5\n"));
  EXPECT_EQ(snapshot(images), snapshot(dir / "buckets"));
}

// A file-size limit: the run ends with the report naming the container (the
// system's words, nothing from the library on stderr), leaves no container
// and no temporary, and a rerun with room writes the containers whole.
TEST_F(Containers, AFailedWriteIsReportedCleanlyAndARerunCompletesTheContainers) {
  const std::string rec = recording();
  ASSERT_EQ(run(props(rec, dir / "ref", 40, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
  const fs::path images = dir / "images";
  const fs::path p = dir / "limited.properties";
  std::ofstream(p, std::ios::binary) << props(rec, images, 40, "OUTPUT=hdf5\n");
  const auto limited = run_tool("/bin/bash", {"-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" --propertiesFile \"$1\"",
                                              WFX_BINARY, p.string()});
  EXPECT_EQ(limited.status, 0);
  EXPECT_EQ(limited.err, "");
  const std::string name = (images / "R1_00000000.h5").string();
  EXPECT_EQ(limited.out, "Exception in extraction script\nIO\n(\"" + name + "\")\ncannot write \"" + name +
                             "\": " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(snapshot(images), (std::map<std::string, std::string>{}));
  EXPECT_EQ(run(props(rec, images, 40, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
  EXPECT_EQ(snapshot(images), snapshot(dir / "ref"));
}

// The numbers of a one-dimensional dataset as h5dump (hdf5-tools) prints them.
std::vector<long long> dumped(const fs::path& container, const std::string& dataset) {
  const auto r = run_tool("/usr/bin/h5dump", {"-d", dataset, "-y", "-w", "0", container.string()});
  const std::size_t open = r.out.find("DATA {"), close = r.out.find('}', open);
  std::vector<long long> values;
  if (r.status != 0 || open == std::string::npos || close == std::string::npos) return values;
  std::string text = r.out.substr(open + 6, close - open - 6);
  for (char& ch : text)
    if (ch == ',') ch = ' ';
  std::istringstream in(text);
  for (long long v; in >> v;) values.push_back(v);
  return values;
}

TEST_F(Containers, PositionsThatWanderBetweenBlocksEndInTheirContainersInPositionOrder) {
  // Event ids 1..5 at positions 0..4; id 2 appears again after 10,000
  // empty entries, which makes its index (that of its last entry) 10,004:
  // the positions go to blocks 0, 1, 0, 0, 1, so each container is put in
  // place, then taken up again and rebuilt with the events it held.
  RecordingBuilder rb;
  for (int id = 1; id <= 4; ++id) rb.add_event(static_cast<std::uint64_t>(id), varied_payload(id));
  for (int e = 0; e < 10000; ++e) rb.add_empty_entry(900000);
  rb.add_event(2, varied_payload(12));
  rb.add_event(5, varied_payload(5));
  const std::string rec = (dir / "wander.wfm").string();
  rb.write(rec);
  const fs::path images = dir / "images";
  const auto first = run(props(rec, images, 10, "OUTPUT=hdf5\nTHREADS=2\n"));
  EXPECT_EQ(first.out, run(props(rec, dir / "tiff", 10)).out);
  EXPECT_EQ(first.out, "Extracted 0\n" + kCompleted);
  EXPECT_EQ(dumped(images / "R1_00000000.h5", "/events/position"), (std::vector<long long>{0, 2, 3}));
  EXPECT_EQ(dumped(images / "R1_00000000.h5", "/events/event_index"), (std::vector<long long>{0, 2, 3}));
  EXPECT_EQ(dumped(images / "R1_00010000.h5", "/events/position"), (std::vector<long long>{1, 4}));
  EXPECT_EQ(dumped(images / "R1_00010000.h5", "/events/event_index"), (std::vector<long long>{10004, 10005}));
  const auto complete = snapshot(images);
  // Run again, every container is kept (and said so each time it is taken up).
  const auto again = run(props(rec, images, 10, "OUTPUT=hdf5\n"));
  EXPECT_EQ(fixture::lines(again.out).back(), "Extraction script completed");
  EXPECT_EQ(again.out.find("Found existing image file " + (images / "R1_00000000.h5").string()), 0u) << again.out;
  EXPECT_EQ(snapshot(images), complete);
}

}  // namespace
}  // namespace wfx
