// The container output (OUTPUT=hdf5) through the built binary: names and
// lines, bad values, reruns that keep or rebuild a container, something
// foreign at a container's name, an error in the middle of a block, sort
// mode. Containers are written without timestamps, so the same events give
// the same bytes and runs are compared file for file. What a container
// holds is checked against the TIFF files with h5py (tests/python).
#include <gtest/gtest.h>

#include <hdf5.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Every chunk of /images as stored, against the rows the dataset holds: the
// rows of the extent as read, every byte past them zero (the last chunk's
// tail, in every page), and each chunk inside the file. 2,400 events make
// three chunks, so that a chunk buffer is used again for the last one.
TEST_F(Containers, EveryChunkHoldsItsRowsAndZerosPastTheLastEvent) {
  RecordingBuilder rb;
  for (int i = 0; i < 2400; ++i)
    rb.add_event(static_cast<std::uint64_t>(500 + i), varied_payload(i, 12 + static_cast<std::size_t>(i % 5)));
  const std::string rec = (dir / "many.wfm").string();
  rb.write(rec);
  for (const std::string threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    const fs::path images = dir / ("images" + threads);
    ASSERT_EQ(run(props(rec, images, 2400, "OUTPUT=hdf5\nTHREADS=" + threads + "\n")).out,
              "Extracted 0\nExtracted 1000\nExtracted 2000\n" + kCompleted);
    const fs::path container = images / "R1_00000000.h5";
    const hid_t file = H5Fopen(container.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hid_t images_set = H5Dopen2(file, "images", H5P_DEFAULT);
    ASSERT_GE(images_set, 0);
    const hid_t space = H5Dget_space(images_set), plist = H5Dget_create_plist(images_set);
    hsize_t extent[3] = {}, chunk[3] = {};
    ASSERT_EQ(H5Sget_simple_extent_dims(space, extent, nullptr), 3);
    ASSERT_EQ(H5Pget_chunk(plist, 3, chunk), 3);
    std::vector<float> all(extent[0] * extent[1] * extent[2]);
    ASSERT_GE(H5Dread(images_set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data()), 0);
    hsize_t chunks = 0;
    ASSERT_GE(H5Dget_num_chunks(images_set, space, &chunks), 0);
    ASSERT_EQ(chunks, (extent[1] + chunk[1] - 1) / chunk[1]);
    ASSERT_GE(chunks, 3u) << extent[0] << " x " << extent[1] << " x " << extent[2] << ", chunks of " << chunk[1];
    ASSERT_NE(extent[1] % chunk[1], 0u);  // the last chunk has rows past the last event
    const auto file_size = fs::file_size(container);
    std::vector<float> stored(chunk[0] * chunk[1] * chunk[2]);
    for (hsize_t k = 0; k < chunks; ++k) {
      hsize_t offset[3] = {}, size = 0;
      haddr_t addr = 0;
      unsigned mask = 0;
      ASSERT_GE(H5Dget_chunk_info(images_set, space, k, offset, &mask, &addr, &size), 0);
      ASSERT_EQ(size, stored.size() * sizeof(float));
      EXPECT_LE(addr + size, file_size);
      ASSERT_GE(H5Dread_chunk(images_set, H5P_DEFAULT, offset, &mask, stored.data()), 0);
      std::size_t wrong = 0;
      for (hsize_t page = 0; page < chunk[0]; ++page)
        for (hsize_t row = 0; row < chunk[1]; ++row)
          for (hsize_t col = 0; col < chunk[2]; ++col) {
            const hsize_t at = offset[1] + row;
            const float want = at < extent[1] ? all[(page * extent[1] + at) * extent[2] + col] : 0.0f;
            const float got = stored[(page * chunk[1] + row) * chunk[2] + col];
            if (std::memcmp(&want, &got, sizeof(float)) != 0) ++wrong;
          }
      EXPECT_EQ(wrong, 0u) << "chunk " << k;
    }
    H5Pclose(plist);
    H5Sclose(space);
    H5Dclose(images_set);
    H5Fclose(file);
  }
}

// A container of a few events ends with a chunk mostly of zeros. Placed at
// the end of the new file, its rows past the events are left as a hole,
// which reads as zeros, and the file still reaches the chunk's end: it
// takes the room of its images, not of the chunk (4 MiB).
TEST_F(Containers, AContainerOfFewEventsTakesTheRoomOfItsImages) {
  // The generator's shape (6 pages of 104 columns), whose chunk is 4 MiB.
  const std::string rec = (dir / "few.wfm").string();
  const auto made = fixture::run_tool(WFX_BUILD_DIR "/make-recording", {"--events", "3", "--channels", "8", "--image-channels", "6", "--window", "256", "--band", "16:120",
                                        "--windows", "40:90", "--seed", "5", "--output", rec});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path images = dir / "few-images";
  ASSERT_EQ(run(props(rec, images, 3, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
  const fs::path container = images / "synthetic_00000000.h5";
  struct stat st {};
  ASSERT_EQ(::stat(container.c_str(), &st), 0);
  const hid_t file = H5Fopen(container.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  const hid_t set = H5Dopen2(file, "images", H5P_DEFAULT);
  const hid_t space = H5Dget_space(set), plist = H5Dget_create_plist(set);
  hsize_t extent[3] = {}, chunk[3] = {}, offset[3] = {}, size = 0;
  haddr_t addr = 0;
  unsigned mask = 0;
  ASSERT_EQ(H5Sget_simple_extent_dims(space, extent, nullptr), 3);
  ASSERT_EQ(H5Pget_chunk(plist, 3, chunk), 3);
  ASSERT_GE(H5Dget_chunk_info(set, space, 0, offset, &mask, &addr, &size), 0);
  std::vector<float> stored(chunk[0] * chunk[1] * chunk[2], 1.0f);
  ASSERT_GE(H5Dread_chunk(set, H5P_DEFAULT, offset, &mask, stored.data()), 0);
  std::size_t nonzero_past = 0;
  for (hsize_t page = 0; page < chunk[0]; ++page)
    for (hsize_t row = extent[1]; row < chunk[1]; ++row)
      for (hsize_t col = 0; col < chunk[2]; ++col)
        if (const float v = stored[(page * chunk[1] + row) * chunk[2] + col]; v != 0.0f || std::signbit(v)) ++nonzero_past;
  EXPECT_EQ(nonzero_past, 0u);
  EXPECT_LE(addr + size, static_cast<std::uint64_t>(st.st_size));  // the file reaches the chunk's end
  const std::uint64_t images_bytes = extent[0] * extent[1] * extent[2] * sizeof(float);
  ASSERT_GT(size, 4 * images_bytes);  // the chunk is far larger than the images
  // Blocks the file system gave the file: the images and the tables, with
  // room for the file system's own rounding, far below the chunk.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, size / 4)
      << "the file has " << st.st_blocks * 512 << " bytes of blocks for a chunk of " << size;
  H5Pclose(plist);
  H5Sclose(space);
  H5Dclose(set);
  H5Fclose(file);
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
    std::string reason;   // what the report says of it
  } cases[] = {{"a text file", "not a container\n", "it is not an HDF5 file"},
               {"an empty file", std::string(), "it is not an HDF5 file"},
               {"a folder", "", "it is not a file"},
               {"a container of other images", other_container, "holds images of"},
               {"a container cut short", other_container.substr(0, other_container.size() / 2),
                "it is cut short: the file has " + std::to_string(other_container.size() / 2) + " bytes of the " +
                    std::to_string(other_container.size()) + " that its HDF5 superblock declares"}};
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
    EXPECT_NE(out[4].find(c.reason), std::string::npos) << out[4];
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

// Damage done to a container with the library, one value at a time, as a
// user's script or a failing disk might do it. (The library is told not to
// tidy up at exit, as the sink tells it: tests in this process run sinks
// whose failed files the library cannot close twice.)
class Damage {
 public:
  explicit Damage(const fs::path& container) : file_((H5dont_atexit(), H5Fopen(container.c_str(), H5F_ACC_RDWR, H5P_DEFAULT))) {
    EXPECT_GE(file_, 0) << container;
  }
  ~Damage() { H5Fclose(file_); }
  Damage(const Damage&) = delete;
  Damage& operator=(const Damage&) = delete;

  // Entry k of a one-dimensional column, as a 64-bit integer.
  long long get(const char* column, hsize_t k) {
    long long v = 0;
    one(column, k, [&](hid_t set, hid_t memory, hid_t space) {
      return H5Dread(set, H5T_NATIVE_LLONG, memory, space, H5P_DEFAULT, &v);
    });
    return v;
  }
  void set(const char* column, hsize_t k, long long v) {
    one(column, k, [&](hid_t set, hid_t memory, hid_t space) {
      return H5Dwrite(set, H5T_NATIVE_LLONG, memory, space, H5P_DEFAULT, &v);
    });
  }
  // Adds `delta` to the first pixel of row `row` of page 0.
  void add_to_pixel(hsize_t row, float delta) {
    const hid_t set = H5Dopen2(file_, "/images", H5P_DEFAULT), space = H5Dget_space(set);
    const hsize_t start[3] = {0, row, 0}, count[3] = {1, 1, 1};
    H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
    const hid_t memory = H5Screate_simple(3, count, nullptr);
    float v = 0;
    EXPECT_GE(H5Dread(set, H5T_NATIVE_FLOAT, memory, space, H5P_DEFAULT, &v), 0);
    v += delta;
    EXPECT_GE(H5Dwrite(set, H5T_NATIVE_FLOAT, memory, space, H5P_DEFAULT, &v), 0);
    H5Sclose(memory), H5Sclose(space), H5Dclose(set);
  }
  void set_rows_of_images(hsize_t rows) {
    const hid_t set = H5Dopen2(file_, "/images", H5P_DEFAULT), space = H5Dget_space(set);
    hsize_t dims[3];
    H5Sget_simple_extent_dims(space, dims, nullptr);
    dims[1] = rows;
    EXPECT_GE(H5Dset_extent(set, dims), 0);
    H5Sclose(space), H5Dclose(set);
  }
  void remove(const char* name) { EXPECT_GE(H5Ldelete(file_, name, H5P_DEFAULT), 0); }
  void set_int_attribute(const char* name, int v) {
    const hid_t a = H5Aopen(file_, name, H5P_DEFAULT);
    EXPECT_GE(H5Awrite(a, H5T_NATIVE_INT, &v), 0);
    H5Aclose(a);
  }
  void set_double_attribute(const char* name, std::vector<double> v) {
    H5Adelete(file_, name);
    const hsize_t n = v.size();
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    const hid_t a = H5Acreate2(file_, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(H5Awrite(a, H5T_NATIVE_DOUBLE, v.data()), 0);
    H5Aclose(a), H5Sclose(space);
  }
  // Replaces a string attribute of the file, or a string dataset, by these strings.
  void set_strings(const char* name, const std::vector<std::string>& values, bool attribute) {
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    std::vector<const char*> text;
    for (const std::string& v : values) text.push_back(v.c_str());
    const hsize_t n = values.size();
    const hid_t space = n == 1 && attribute ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr);
    if (attribute) {
      H5Adelete(file_, name);
      const hid_t a = H5Acreate2(file_, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
      EXPECT_GE(H5Awrite(a, type, text.data()), 0);
      H5Aclose(a);
    } else {
      H5Ldelete(file_, name, H5P_DEFAULT);
      const hid_t set = H5Dcreate2(file_, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      EXPECT_GE(H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, text.data()), 0);
      H5Dclose(set);
    }
    H5Sclose(space), H5Tclose(type);
  }

 private:
  void one(const char* column, hsize_t k, const std::function<herr_t(hid_t, hid_t, hid_t)>& io) {
    const hid_t set = H5Dopen2(file_, column, H5P_DEFAULT), space = H5Dget_space(set);
    const hsize_t count = 1;
    H5Sselect_hyperslab(space, H5S_SELECT_SET, &k, nullptr, &count, nullptr);
    const hid_t memory = H5Screate_simple(1, &count, nullptr);
    EXPECT_GE(io(set, memory, space), 0) << column;
    H5Sclose(memory), H5Sclose(space), H5Dclose(set);
  }
  hid_t file_;
};

// A container at the name is checked before it is kept or copied: a value
// changed anywhere in it either makes the rerun image again what cannot be
// trusted (the container then equals a clean run's), or, where it
// describes the whole recording, leaves it alone with the report.
TEST_F(Containers, ADamagedContainerIsRebuiltFromTheRecordingOrLeftAlone) {
  const std::string rec = recording();
  const fs::path clean = dir / "clean", images = dir / "images";
  ASSERT_EQ(run(props(rec, clean, 40, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
  const auto complete = snapshot(clean);
  const std::string name = (images / "R1_00000000.h5").string();

  struct Case {
    const char* what;
    std::function<void(Damage&)> damage;
    bool refused;
  } cases[] = {
      {"an event id", [](Damage& d) { d.set("/events/event_id", 3, d.get("/events/event_id", 3) + 1); }, false},
      {"an event index of another event", [](Damage& d) { d.set("/events/event_index", 3, 7); }, false},
      {"a position of 2^62", [](Damage& d) { d.set("/events/position", 3, 1LL << 62); }, false},
      {"two positions swapped",
       [](Damage& d) {
         d.set("/events/position", 3, 4);
         d.set("/events/position", 4, 3);
       },
       false},
      {"rows overlapping the event before",
       [](Damage& d) { d.set("/events/row_start", 3, d.get("/events/row_start", 2)); }, false},
      // Without checksums the overlap is all that tells the two events'
      // pixels apart: neither may be trusted.
      {"rows overlapping the event before, without checksums",
       [](Damage& d) {
         d.remove("/events/checksum");
         d.set("/events/row_start", 3, d.get("/events/row_start", 2));
       },
       false},
      {"an event of 0 rows", [](Damage& d) { d.set("/events/rows", 3, 0); }, false},
      {"a well index of 999", [](Damage& d) { d.set("/events/well", 3, 999); }, false},
      {"no well for an event of a well", [](Damage& d) { d.set("/events/well", 0, -1); }, false},
      {"a checksum", [](Damage& d) { d.set("/events/checksum", 3, d.get("/events/checksum", 3) ^ 1); }, false},
      {"a pixel", [](Damage& d) { d.add_to_pixel(static_cast<hsize_t>(d.get("/events/row_start", 3)), 1.0f); },
       false},
      {"images declared 2^40 rows long", [](Damage& d) { d.set_rows_of_images(hsize_t{1} << 40); }, false},
      {"images cut short", [](Damage& d) { d.set_rows_of_images(static_cast<hsize_t>(d.get("/events/row_start", 19))); },
       false},
      {"format version 2", [](Damage& d) { d.set_int_attribute("format_version", 2); }, true},
      {"a column missing", [](Damage& d) { d.remove("/events/rows"); }, true},
      {"channel names", [](Damage& d) { d.set_strings("channel_names", {"a", "b", "c"}, true); }, true},
      {"the resolution", [](Damage& d) { d.set_double_attribute("resolution", {1, 2}); }, true},
      {"the recording name", [](Damage& d) { d.set_strings("recording_name", {"R2"}, true); }, true},
      {"a population", [](Damage& d) { d.set_strings("/wells/population", {"P1", "P3"}, false); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(images);
    fs::create_directories(images);
    fs::copy_file(clean / "R1_00000000.h5", name);
    { Damage d(name); c.damage(d); }
    const std::string damaged = fixture::read_text(name);
    const auto r = run(props(rec, images, 40, "OUTPUT=hdf5\n"));
    EXPECT_EQ(r.err, "");
    if (c.refused) {
      const auto out = fixture::lines(r.out);
      ASSERT_EQ(out.size(), 4u) << r.out;
      EXPECT_EQ(out[0], "Exception in extraction script");
      EXPECT_EQ(out[1], "IO");
      EXPECT_EQ(out[2], "(\"" + name + "\")");
      EXPECT_NE(out[3].find("left alone"), std::string::npos) << out[3];
      EXPECT_EQ(fixture::read_text(name), damaged);
    } else {
      EXPECT_EQ(r.out, "Extracted 0\n" + kCompleted);
      EXPECT_TRUE(snapshot(images) == complete);  // (the bytes are not worth printing)
    }
  }
}

// Containers written before checksums were stored are trusted on their
// table, and kept.
TEST_F(Containers, AContainerWithoutChecksumsIsKept) {
  const std::string rec = recording();
  const fs::path images = dir / "images";
  ASSERT_EQ(run(props(rec, images, 40, "OUTPUT=hdf5\n")).out, "Extracted 0\n" + kCompleted);
  const std::string name = (images / "R1_00000000.h5").string();
  { Damage(name).remove("/events/checksum"); }
  const auto before = snapshot(images);
  EXPECT_EQ(run(props(rec, images, 40, "OUTPUT=hdf5\n")).out,
            "Found existing image file " + name + "\nExtracted 0\nFound existing image file " +
                (images / "R1_00010000.h5").string() + "\n" + kCompleted);
  EXPECT_TRUE(snapshot(images) == before);
}

}  // namespace
}  // namespace wfx
