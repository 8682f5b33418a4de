// Event export: file names, bucket folders, the batch loop's counts and
// lines, existing files, and the publishing of finished files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "driver/pipeline.h"
#include "formats/naming.h"
#include "store/posix_file_system.h"
#include "fixture/events.h"
#include "fixture/file_systems.h"
#include "common/errors.h"
#include "fixture/recording_builder.h"
#include "reader/format.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::event_at;
using fixture::event_with_id;
using fixture::event_with_index;
using fixture::image_of;
using fixture::read_text;
using fixture::varied_payload;
using fixture::RecordingBuilder;
using fixture::TempDir;

// Every path under `root`, relative to it, files and folders, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A root that does not exist gives an empty list, where the iterator would throw.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).string());
  // Directory order is unspecified, so the list is sorted to be comparable. Digits sort before
  // letters, which is why R1_00000001.tiff comes before R1_A01_P1_00000000.tiff in the expected
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

// The pixels of every page of a TIFF file, read with libtiff.
MultipageImage read_tiff(const fs::path& path) {
  MultipageImage img;
  // The "c" turns off libtiff's strip chopping, so the strips are seen as the file stores them;
  // the loop below reads a page as its strip 0.
  TIFF* tif = TIFFOpen(path.c_str(), "rc");
  if (!tif) return img;
  do {
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // After the loop rows and cols are those of the last page. A differing earlier page would
    // still show in the total amount of data.
    img.rows = h;
    img.cols = w;
    // Widened before multiplying, so the product is not computed in 32 bits.
    const std::size_t n = std::size_t{w} * h;
    const std::size_t at = img.data.size();
    img.data.resize(at + n);
    // Each sample takes 4 bytes, and the strip must hold the whole page. A failed or short read
    // drops the pixels gathered so far, so that same_bits fails on the data size.
    if (TIFFReadEncodedStrip(tif, 0, img.data.data() + at, static_cast<tmsize_t>(n * 4)) !=
        static_cast<tmsize_t>(n * 4))
      img.data.clear();
    ++img.pages;
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return img;
}

// Compares bit patterns and not float values: equal NaNs match, while 0.0 and -0.0 differ. The
// size test comes before memcmp and keeps it from reading past the shorter buffer.
bool same_bits(const MultipageImage& a, const MultipageImage& b) {
  return a.pages == b.pages && a.rows == b.rows && a.cols == b.cols && a.data.size() == b.data.size() &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

// Tests add events and edit the metadata through rb, call open() to write and read the recording,
// and then export with run_positions. Changes made to rb after open() have no effect until it is
// called again.
class ExportTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Receives the reader's messages as well as the export's lines. It is not cleared between runs,
  // so tests that export repeatedly reset it themselves.
  std::ostringstream out;
  store::PosixFileSystem posix;
  RecordingBuilder rb;
  // Null until open() is called. Members are destroyed in reverse order, so the recording goes
  // before the stream it was given.
  std::unique_ptr<Recording> rec;

  // Names two image channels; the images made from these recordings have two pages.
  ExportTest() {
    rb.metadata()["namesForImageChannels"] = Json{{"0", "BF"}, {"1", "SSC"}};
  }
  // Writes the recording and opens it.
  const Recording& open() {
    rb.write(dir / "rec.wfm");
    // Replaces and destroys the previous Recording, so a reference or event taken from an earlier
    // open() must not be used afterwards.
    rec = std::make_unique<Recording>((dir / "rec.wfm").string(), out);
    return *rec;
  }
  // Gives the path without creating the folder. Sort mode needs it to exist, so tests of that mode
  // create it first.
  std::string images() const { return (dir / "images").string(); }
  // No value for the folder and an empty string are different cases: the first fails with a
  // missing IMAGE_DIR, the second means the working directory.
  static ExportOptions options(const std::optional<std::string>& folder, bool sort = false,
                               const NamingOptions& naming = {}) {
    ExportOptions o;
    o.images_folder = folder;
    o.sort = sort;
    o.naming = naming;
    return o;
  }
  // Exports positions 0 .. n - 1 as a run with one thread does.
  void run_positions(std::int64_t n, const ExportOptions& o) {
    // Each call has a sink of its own, so a second call meets the first one's files on disk as a
    // rerun would.
    TiffSink sink(*rec, o, posix);
    export_positions(*rec, sink, out, n);
  }
  void run_positions(std::int64_t n, const std::optional<std::string>& folder, bool sort = false) {
    run_positions(n, options(folder, sort));
  }
};

TEST_F(ExportTest, WritesEachEventIntoItsBucketFolder) {
  rb.add_event(10, varied_payload(1)).add_event(11, varied_payload(2)).add_event(12, varied_payload(3));
  open();
  run_positions(5, images());  // the run stops at the third and last event
  EXPECT_EQ(out.str(), "Extracted 0\n");
  EXPECT_EQ(tree(images()), (std::vector<std::string>{"00000000", "00000000/R1_00000001.tiff",
                                                      "00000000/R1_00000002.tiff",
                                                      "00000000/R1_A01_P1_00000000.tiff"}));
  // Listed by event position, not in the sorted order of tree(), because the loop pairs files[i]
  // with the event at position i. Just the first event has well information in its name.
  const char* files[] = {"R1_A01_P1_00000000.tiff", "R1_00000001.tiff", "R1_00000002.tiff"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const MultipageImage expected = image_of(*rec, event_at(*rec, i));
    EXPECT_EQ(expected.pages, 2u);
    EXPECT_TRUE(same_bits(read_tiff(fs::path(images()) / "00000000" / files[i]), expected))
        << "file pixels differ from the event's image";
  }
  // Without this check, files holding the wrong event's pixels could still pass the comparison
  // above.
  EXPECT_FALSE(same_bits(image_of(*rec, event_at(*rec, 0)), image_of(*rec, event_at(*rec, 1))))
      << "events must differ for this test to mean anything";
}

// The line about an existing file comes before the progress line of the same position, so "Found
// existing" for event 0 precedes "Extracted 0".
TEST_F(ExportTest, RerunFindsEveryFileExistingAndTouchesNothing) {
  rb.add_event(10, varied_payload(1)).add_event(11, varied_payload(2));
  open();
  run_positions(2, images());
  const fs::path first = fs::path(images()) / "00000000" / "R1_A01_P1_00000000.tiff";
  struct stat before {};
  ASSERT_EQ(::stat(first.c_str(), &before), 0);

  out.str("");
  run_positions(2, images());
  EXPECT_EQ(out.str(),
            "Found existing image file R1_A01_P1_00000000.tiff\n"
            "Extracted 0\n"
            "Found existing image file R1_00000001.tiff\n");
  struct stat after {};
  ASSERT_EQ(::stat(first.c_str(), &after), 0);
  // A new inode would show that the file was replaced under its name; a changed modification time
  // would show that it was rewritten in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The same event asked for twice in one run: the second request finds the
// first one's file, although that file may still wait in its batch for its
// name, exactly as a rerun would find it.
TEST_F(ExportTest, AnEventRequestedTwiceInOneRunFindsItsOwnFile) {
  rb.add_event(10, varied_payload(1)).add_event(11, varied_payload(2)).add_event(12, varied_payload(3));  // the loop runs to 3 positions
  open();
  const struct {
    const char* label;
    // A plain function pointer, so event_at and the lambdas without captures fit the same table.
    Event (*find)(const Recording&, std::int64_t);
    std::vector<std::int64_t> keys;
  } cases[] = {
      {"relative positions", event_at, {0, 1, 0}},
      {"a relative position counted from the end", event_at, {0, 1, -3}},
      {"event ids", [](const Recording& r, std::int64_t k) { return event_with_id(r, static_cast<std::uint64_t>(k)); },
       {10, 11, 10}},
      {"event indexes",
       [](const Recording& r, std::int64_t k) { return event_with_index(r, static_cast<std::uint64_t>(k)); },
       {0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each row; otherwise the first request would already find the file of the
    // row before.
    TempDir target;
    out.str("");
    std::vector<Event> events;
    // The events are all looked up before the export starts. With three events, position -3 is the
    // same event as position 0.
    for (const std::int64_t k : c.keys) events.push_back(c.find(*rec, k));
    fixture::export_events(*rec, options(target.path().string()), events, out);
    // Position 0 again says its "Extracted 0" again, behind its line.
    EXPECT_EQ(out.str(),
              "Extracted 0\nFound existing image file R1_A01_P1_00000000.tiff\nExtracted 0\n");
    // Three requests leave two files.
    EXPECT_EQ(tree(target.path()), (std::vector<std::string>{"00000000", "00000000/R1_00000001.tiff",
                                                             "00000000/R1_A01_P1_00000000.tiff"}));
    EXPECT_TRUE(same_bits(read_tiff(target.path() / "00000000" / "R1_A01_P1_00000000.tiff"),
                          image_of(*rec, events[0])));
  }
}

TEST_F(ExportTest, SortModeWritesStraightIntoTheImagesFolder) {
  rb.add_event(10, varied_payload(1)).add_event(11, varied_payload(2));
  open();
  // Sort mode does not create the images folder, so it has to be there before the run.
  fs::create_directory(images());
  run_positions(2, images(), true);
  EXPECT_EQ(tree(images()), (std::vector<std::string>{"R1_00000001.tiff", "R1_A01_P1_00000000.tiff"}));
}

TEST_F(ExportTest, SortModeDoesNotCreateAMissingImagesFolder) {
  rb.add_event(10, varied_payload(1));
  open();
  try {
    run_positions(1, images(), true);
    FAIL() << "no error";
  } catch (const IOError& e) {
    // The error is the system's "no such file or directory", and the checks below make sure that
    // the folder was not created and no progress line was printed.
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(images()));
  EXPECT_EQ(out.str(), "");
}

TEST_F(ExportTest, MissingImagesFolderIsCreatedWithItsParents) {
  rb.add_event(10, varied_payload(1));
  open();
  const fs::path deep = dir / "a" / "b";
  run_positions(1, deep.string());
  EXPECT_TRUE(fs::is_regular_file(deep / "00000000" / "R1_A01_P1_00000000.tiff"));
}

// A bucket folder removed while the run goes on (between two events, none
// of its files waiting) is made again for the next file put into it:
// whether that file was to be written when added, or was written unnamed
// into the removed folder when prepared, as with events prepared ahead.
TEST_F(ExportTest, ABucketFolderRemovedDuringTheRunIsMadeAgain) {
  rb.add_event(10, varied_payload(1)).add_event(11, varied_payload(2));
  open();
  for (const std::size_t ahead : {0, 4}) {
    SCOPED_TRACE("ahead " + std::to_string(ahead));
    fs::remove_all(images());
    TiffSink sink(*rec, options(images()), posix);
    sink.begin(ahead);
    Preparer preparer;
    Prepared p;
    preparer.prepare(*rec, sink, 0, p);
    sink.add(0, p);
    sink.finish();
    ASSERT_TRUE(fs::is_regular_file(fs::path(images()) / "00000000" / "R1_A01_P1_00000000.tiff"));
    preparer.prepare(*rec, sink, 1, p);
    fs::remove_all(fs::path(images()) / "00000000");
    sink.add(1, p);
    sink.finish();
    EXPECT_EQ(tree(images()), (std::vector<std::string>{"00000000", "00000000/R1_00000001.tiff"}));
    EXPECT_EQ(sink.take_stored().through, 2u);
  }
}

// An event whose name is taken (a rerun's file) is found, and nothing of
// it is written, whether its file would be written when added or when
// prepared, ahead of it.
TEST_F(ExportTest, AnEventWhoseNameIsTakenIsFoundAndNothingOfItWritten) {
  rb.add_event(10, varied_payload(1)).add_event(11, varied_payload(2));
  open();
  for (const std::size_t ahead : {0, 4}) {
    SCOPED_TRACE("ahead " + std::to_string(ahead));
    const fs::path folder = fs::path(images()) / "00000000";
    fs::remove_all(images());
    fs::create_directories(folder);
    std::ofstream(folder / "R1_A01_P1_00000000.tiff") << "theirs";
    fs::create_directory(folder / "R1_00000001.tiff");
    fixture::TestFileSystem counted({});
    TiffSink sink(*rec, options(images()), counted);
    sink.begin(ahead);
    Preparer preparer;
    Prepared p;
    for (std::uint64_t k = 0; k < 2; ++k) {
      preparer.prepare(*rec, sink, k, p);
      sink.add(k, p);
    }
    sink.finish();
    const StoredEvents stored = sink.take_stored();
    EXPECT_EQ(stored.through, 2u);
    EXPECT_EQ(stored.found, (std::vector<std::pair<std::uint64_t, std::string>>{
                                {0, "Found existing image file R1_A01_P1_00000000.tiff"},
                                {1, "Found existing image file R1_00000001.tiff"}}));
    EXPECT_EQ(counted.calls(fixture::Call::write), 0u);
    EXPECT_EQ(read_text(folder / "R1_A01_P1_00000000.tiff"), "theirs");
  }
}

// With no images folder the failure comes when the first path is formed:
// after the name, whose own errors come first.
TEST_F(ExportTest, NoImagesFolderFailsWhenTheFirstPathIsFormed) {
  rb.add_event(10, varied_payload(1));
  open();
  try {
    run_positions(1, std::nullopt);
    FAIL() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.args(), std::vector<std::string>{"IMAGE_DIR"});
  }
  // The recording is the sole entry: no folder was made before the failure.
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"rec.wfm"});

  // Now both the name and the folder are missing. The name is formed first, so its error is the
  // one reported.
  rb.metadata().erase("recordingName");
  open();
  try {
    run_positions(1, std::nullopt);
    FAIL() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.args(), std::vector<std::string>{"recordingName"});
  }
}

// Restores the working directory when the test leaves.
class WorkingDirectory {
 public:
  // The old directory is saved by the initializer before the change is made.
  explicit WorkingDirectory(const fs::path& p) : saved_(fs::current_path()) { fs::current_path(p); }
  // The working directory belongs to the whole process, so it must be put back for the tests that
  // follow, also when a test leaves early.
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(ExportTest, EmptyImagesFolderIsTheWorkingDirectory) {
  rb.add_event(10, varied_payload(1));
  open();
  for (const bool isSort : {false, true}) {
    SCOPED_TRACE(isSort);
    TempDir cwd;
    // Declared after cwd and so destroyed before it: the process leaves the temporary folder
    // before that folder is removed.
    WorkingDirectory in(cwd.path());
    run_positions(1, std::string(), isSort);
    const std::vector<std::string> expected =
        isSort ? std::vector<std::string>{"R1_A01_P1_00000000.tiff"}
               : std::vector<std::string>{"00000000", "00000000/R1_A01_P1_00000000.tiff"};
    EXPECT_EQ(tree(cwd.path()), expected);
  }
}

// The second event's payload is malformed. The first event's file and progress line must remain,
// and the third event, though intact, must not be exported.
TEST_F(ExportTest, AnErrorInTheMiddleKeepsEarlierFilesAndEndsTheBatch) {
  Bytes broken = varied_payload(2);
  broken.push_back(0);  // not a whole number of sample rows
  rb.add_event(10, varied_payload(1)).add_event(11, broken).add_event(12, varied_payload(3));
  open();
  try {
    run_positions(3, images());
    FAIL() << "no error";
  } catch (const EventIDNotFoundException&) {
    FAIL() << "counted as not found";
  } catch (const Error& e) {
    // The surplus byte is reported as malformed data and not as an event that could not be found.
    EXPECT_EQ(e.kind(), "Format");
  }
  EXPECT_EQ(out.str(), "Extracted 0\n");
  EXPECT_EQ(tree(images()), (std::vector<std::string>{"00000000", "00000000/R1_A01_P1_00000000.tiff"}));
}

// An event whose file name cannot be created (too long for the file
// system) ends the run at that event, as if every earlier file had been
// named before it was reached: earlier files named, their lines printed,
// nothing of later events, and no pixel of it computed. Batches of 4 put
// the event in the middle of a batch, first in one, and in the last.
TEST_F(ExportTest, ANameThatCannotBeCreatedEndsTheRunAtItsEvent) {
  constexpr int kEvents = 14;
  for (int i = 0; i < kEvents; ++i) rb.add_event(static_cast<std::uint64_t>(100 + i), varied_payload(i));
  // With batches of 4 the events fall into 0-3, 4-7, 8-11 and 12-13, so 5 is inside a batch, 8
  // opens one and 13 is in the last.
  for (const int victim : {5, 8, 13}) {
    SCOPED_TRACE(victim);
    // Replaces the builder's wells, so just the victim gets well information. Its 300-letter
    // population name exceeds the 255 bytes common file systems allow for a name; the other events
    // are plainly R1_ and their number.
    rb.metadata()["wells"] = Json::array({Json{{"events", {victim}}, {"wellId", "W"}, {"populationName", std::string(300, 'p')}}});
    open();
    const Recording& recording = *rec;
    const fs::path folder = dir / "images" / "00000000";
    // Removes the files of the previous victim, which would otherwise be found as existing.
    fs::remove_all(dir / "images");
    fs::create_directories(folder);
    // Files of a few events exist already: their lines show the order.
    std::string expected;
    std::vector<std::string> named;
    for (int i = 0; i < victim; ++i) {
      const std::string name = "R1_" + naming::zero_padded(static_cast<std::uint64_t>(i), 8) + ".tiff";
      // Picks events 1, 4, 7 and so on below the victim. For victim 5, events 1 and 4 exist
      // beforehand and give a line each.
      if (i % 3 == 1) {
        std::ofstream(folder / name) << "earlier";
        expected += "Found existing image file " + name + "\n";
      }
      // Event 0 is not among the files made beforehand, so its progress line is the first line
      // expected.
      if (i == 0) expected += "Extracted 0\n";
      // Files made beforehand and files the run exports both end up in the tree.
      named.push_back("00000000/" + name);
    }
    named.insert(named.begin(), "00000000");
    std::sort(named.begin(), named.end());
    out.str("");
    ExportOptions options;
    options.images_folder = images();
    options.batch_files = 4;
    TiffSink sink(recording, options, posix);
    try {
      export_positions(recording, sink, out, kEvents);
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_EQ(e.code(), ENAMETOOLONG);
    }
    // Equality also rules out lines for the victim and for the events behind it.
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(tree(images()), named);
  }
}

// Relative positions skip empty entries, while the file name uses the entry's own index: position
// 0 is entry 1 here and gives R1_00000001.tiff.
TEST_F(ExportTest, FirstEntryEmptyMakesRelativeZeroEventIndexOne) {
  rb.add_empty_entry(5).add_event(10, varied_payload(1));
  open();
  run_positions(1, images());
  EXPECT_EQ(tree(images()), (std::vector<std::string>{"00000000", "00000000/R1_00000001.tiff"}));
}

TEST_F(ExportTest, BucketFoldersSplitAtTenThousand) {
  // Fills indexes 0 to 9998 with empty entries, so the two events get indexes 9999 and 10000, on
  // either side of the folder boundary. The ids start at a million to stay clear of 10 and 11.
  for (std::uint64_t i = 0; i < 9999; ++i) rb.add_empty_entry(1'000'000 + i);
  rb.add_event(10, varied_payload(1)).add_event(11, varied_payload(2));
  open();
  run_positions(2, images());
  EXPECT_EQ(tree(images()), (std::vector<std::string>{"00000000", "00000000/R1_00009999.tiff", "00010000",
                                                      "00010000/R1_00010000.tiff"}));
}

// Entries: index 0 is id 100, 1..6 are empty, index 7 is id 107. An event
// is found by its id, by its entry's event index (an empty entry names no
// event) or by its relative position (a negative one counts from the end),
// and its file is named by its event index whichever way it was found.
TEST_F(ExportTest, EventsAreFoundByIdIndexOrPosition) {
  rb.add_event(100, varied_payload(1));
  // These ids are 201 to 206, so the id 205 in the table belongs to the empty entry at index 5.
  for (int i = 1; i < 7; ++i) rb.add_empty_entry(static_cast<std::uint64_t>(200 + i));
  rb.add_event(107, varied_payload(2));
  open();
  const auto by_id = [](const Recording& r, std::int64_t k) { return event_with_id(r, static_cast<std::uint64_t>(k)); };
  const auto by_index = [](const Recording& r, std::int64_t k) {
    return event_with_index(r, static_cast<std::uint64_t>(k));
  };
  const struct {
    const char* label;
    Event (*find)(const Recording&, std::int64_t);
    std::int64_t key;
    std::optional<std::uint64_t> id;  // none: no such event
  } cases[] = {
      {"event index of an event", by_index, 7, 107},
      {"event index of an empty entry", by_index, 5, std::nullopt},
      {"event index beyond 32 bits", by_index, std::int64_t{1} << 32, std::nullopt},
      {"event id", by_id, 107, 107},
      {"event id not in the table", by_id, 999, std::nullopt},
      {"id of an empty entry", by_id, 205, std::nullopt},
      {"relative position", event_at, 1, 107},
      {"relative position from the end", event_at, -2, 100},
      {"relative position past the start", event_at, -3, std::nullopt},
      {"relative position past the end", event_at, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.id) {
      // The index 2^32 tests for truncation: cut to 32 bits it would be 0 and would find event 100
      // instead of throwing.
      EXPECT_THROW(c.find(*rec, c.key), EventIDNotFoundException);
      continue;
    }
    EXPECT_EQ(c.find(*rec, c.key).id, *c.id);
  }
  // Position -2 of two events is the first one, index 0. The progress line counts places in this
  // list, so "Extracted 0" belongs to the event with index 7.
  fixture::export_events(*rec, options(images()), {by_index(*rec, 7), event_at(*rec, -2)}, out);
  EXPECT_EQ(out.str(), "Extracted 0\n");
  EXPECT_EQ(tree(images()), (std::vector<std::string>{"00000000", "00000000/R1_00000007.tiff",
                                                      "00000000/R1_A01_P1_00000000.tiff"}));
}

// 2,501 events sharing one payload (raw entries pointing at it); a
// progress line every 1,000 positions.
TEST_F(ExportTest, ProgressLinesEveryThousandPositions) {
  constexpr std::uint64_t n = 2501;
  const Bytes shared = varied_payload(1);
  // The offset where the first payload starts: behind the header, the configuration and a table of
  // n entries. It depends on the final number of entries, so n must match what is added below.
  const std::uint64_t first_payload = format::kHeaderSize + format::kConfigSize + n * format::kEntrySize;
  rb.add_event(0, shared);
  // Starts at 1 because add_event supplied entry 0 and the payload itself; together they make
  // 2,501 entries.
  for (std::uint64_t id = 1; id < n; ++id) rb.add_raw_entry(id, first_payload, shared.size());
  open();
  ASSERT_EQ(rec->num_events(), n);
  fs::create_directory(images());
  // Sort mode puts the files directly into the folder, so the size of the tree is the number of
  // files with no bucket folder counted.
  run_positions(static_cast<std::int64_t>(n), images(), true);
  // Lines come at positions 0, 1000 and 2000; the last position, 2500, gets none.
  EXPECT_EQ(out.str(), "Extracted 0\nExtracted 1000\nExtracted 2000\n");
  EXPECT_EQ(tree(images()).size(), n);
}

TEST_F(ExportTest, AnythingAtThePathCountsAsExistingAndIsNotFollowed) {
  rb.add_event(10, varied_payload(1));
  open();
  const fs::path bucket = fs::path(images()) / "00000000";
  const fs::path at = bucket / "R1_A01_P1_00000000.tiff";
  const fs::path target = dir / "target";
  const struct {
    const char* label;
    // Puts something at the file's path before the export; the link rows also use the second path,
    // as the link's target.
    void (*make)(const fs::path& at, const fs::path& target);
  } cases[] = {
      {"file", [](const fs::path& a, const fs::path&) { std::ofstream(a) << "keep"; }},
      {"dangling link", [](const fs::path& a, const fs::path& t) { fs::create_symlink(t, a); }},
      {"link to a file", [](const fs::path& a, const fs::path& t) {
         std::ofstream(t) << "keep";
         fs::create_symlink(t, a);
       }},
      {"folder", [](const fs::path& a, const fs::path&) { fs::create_directory(a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(images());
    // The dangling link needs a missing target, and a target left by an earlier row would blur the
    // checks below.
    fs::remove(target);
    fs::create_directories(bucket);
    c.make(at, target);
    out.str("");
    run_positions(1, images());
    EXPECT_EQ(out.str(), "Found existing image file R1_A01_P1_00000000.tiff\nExtracted 0\n");
    EXPECT_EQ(tree(images()), (std::vector<std::string>{"00000000", "00000000/R1_A01_P1_00000000.tiff"}));
    // The link must still be a link to the same target, not replaced by an image file.
    if (fs::is_symlink(at)) {
      EXPECT_EQ(fs::read_symlink(at), target);
    }
    // For the dangling link the target should not exist. Had the export written through the link,
    // the target would be there with other content than "keep", and this check would fail.
    if (fs::exists(target)) {
      EXPECT_EQ(read_text(target), "keep");
    }
    // symlink_status looks at the path itself, so this applies to the plain file and not to a link
    // that leads to one.
    if (fs::is_regular_file(fs::symlink_status(at))) {
      EXPECT_EQ(read_text(at), "keep");
    }
  }
}

TEST_F(ExportTest, SomethingOtherThanAFolderAtTheBucketPathEndsTheBatch) {
  rb.add_event(10, varied_payload(1));
  open();
  fs::create_directory(images());
  std::ofstream(fs::path(images()) / "00000000") << "not a folder";
  // The bucket folder cannot be made where a file stands, and the file must survive the attempt
  // unchanged.
  EXPECT_THROW(run_positions(1, images()), IOError);
  EXPECT_EQ(read_text(fs::path(images()) / "00000000"), "not a folder");
}

struct NameCase {
  const char* label;
  std::uint32_t index;
  // In order: whether the recording name is included, whether the well information is, and an
  // optional suffix. The default includes the first two and has no suffix.
  NamingOptions naming;
  std::string expected;
};

TEST_F(ExportTest, FileNamesFollowTheNamingOptions) {
  rb.add_event(10, varied_payload(1)).add_event(11, varied_payload(2));
  open();
  const NameCase cases[] = {
      {"with well information", 0, {}, "R1_A01_P1_00000000.tiff"},
      {"without well information", 1, {}, "R1_00000001.tiff"},
      {"neither recording nor well", 0, {false, false, std::nullopt}, "00000000.tiff"},
      {"suffix", 1, {true, true, "x"}, "R1_00000001_x.tiff"},
      {"recording name only", 0, {true, false, std::nullopt}, "R1_00000000.tiff"},
      {"well and suffix", 0, {false, true, "s"}, "A01_P1_00000000_s.tiff"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    // An event without well information simply lacks those parts: index 1 gives R1_00000001.tiff
    // with the default options.
    EXPECT_EQ(tiff_name(*rec, event_with_index(*rec, c.index), c.naming), c.expected);
  }
  // The options reach the file names of an export.
  run_positions(2, options(images(), false, NamingOptions{false, true, "s"}));
  EXPECT_EQ(tree(images()),
            (std::vector<std::string>{"00000000", "00000000/00000001_s.tiff", "00000000/A01_P1_00000000_s.tiff"}));
}

// The bucket is the index rounded down to a multiple of 10,000, so 123456 goes to 00120000. Eight
// digits are a minimum width, not a limit: 100000000 keeps its nine digits.
TEST(Naming, NumbersAndBucketFolders) {
  const struct {
    std::uint64_t index;
    const char* bucket;
    const char* name;
  } cases[] = {
      {0, "00000000", "R1_00000000.tiff"},         {42, "00000000", "R1_00000042.tiff"},
      {9999, "00000000", "R1_00009999.tiff"},      {10000, "00010000", "R1_00010000.tiff"},
      {19999, "00010000", "R1_00019999.tiff"},     {123456, "00120000", "R1_00123456.tiff"},
      {99999999, "99990000", "R1_99999999.tiff"},  {100000000, "100000000", "R1_100000000.tiff"},
      {123456789, "123450000", "R1_123456789.tiff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(naming::bucket_folder_name(c.index), c.bucket);
    EXPECT_EQ(naming::join_file_name({"R1", naming::zero_padded(c.index, 8)}, "tiff"), c.name);
  }
  // The literal holds one slash and one backslash; both become underscores, so a name part cannot
  // add a folder level.
  EXPECT_EQ(naming::name_part("A/B\\C", "recordingName"), "A_B_C");
}

struct MetadataNameCase {
  const char* label;
  // Changes the builder's default metadata before the recording is written.
  void (*edit)(Json& m);
  std::string expected_name;  // empty when an error is expected
  // When empty, the row expects success; otherwise this is the kind of the error, and error_arg is
  // the metadata key it names.
  std::string error_kind;
  std::string error_arg;
};

// Name parts from the metadata: slashes replaced, types and NULs checked.
TEST(ExportNames, MetadataPartsOfTheName) {
  // An empty recording name still keeps its separator, giving "_A01_P1_00000000.tiff". Strings
  // with a NUL are built with an explicit length, since a plain literal would end at the NUL.
  const MetadataNameCase cases[] = {
      {"slashes", [](Json& m) { m["recordingName"] = "A/B\\C"; }, "A_B_C_A01_P1_00000000.tiff", "", ""},
      {"slashes in well information",
       [](Json& m) {
         m["wells"][0]["wellId"] = "W/1";
         m["wells"][0]["populationName"] = "P\\2";
       },
       "R1_W_1_P_2_00000000.tiff", "", ""},
      {"non-ASCII", [](Json& m) { m["recordingName"] = "Grün"; }, "Grün_A01_P1_00000000.tiff", "", ""},
      {"empty recording name", [](Json& m) { m["recordingName"] = ""; }, "_A01_P1_00000000.tiff", "", ""},
      {"no recordingName", [](Json& m) { m.erase("recordingName"); }, "", "MissingKey", "recordingName"},
      {"recordingName a number", [](Json& m) { m["recordingName"] = 5; }, "", "Type", "recordingName"},
      {"wellId a number", [](Json& m) { m["wells"][0]["wellId"] = 1; }, "", "Type", "wellId"},
      {"NUL in recordingName", [](Json& m) { m["recordingName"] = std::string("R\0x", 3); }, "", "Format",
       "recordingName"},
      {"NUL in wellId", [](Json& m) { m["wells"][0]["wellId"] = std::string("A\0", 2); }, "", "Format", "wellId"},
      {"NUL in populationName", [](Json& m) { m["wells"][0]["populationName"] = std::string("\0", 1); }, "",
       "Format", "populationName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::ostringstream out;
    RecordingBuilder rb;
    rb.add_event(10, varied_payload(1));
    c.edit(rb.metadata());
    rb.write(dir / "rec.wfm");
    const Recording rec((dir / "rec.wfm").string(), out);
    const fs::path images = dir / "images";
    ExportOptions options;
    options.images_folder = images.string();
    // Opening the recording happens outside this lambda, so an error caught from it arises in the
    // export and not while the file is read.
    const auto run = [&] {
      store::PosixFileSystem posix;
      TiffSink sink(rec, options, posix);
      export_positions(rec, sink, out, 1);
    };
    // For a good name both ways are checked: the function's result and the file an export really
    // creates.
    if (c.error_kind.empty()) {
      EXPECT_EQ(tiff_name(rec, event_with_id(rec, 10), {}), c.expected_name);
      run();
      EXPECT_TRUE(fs::is_regular_file(images / "00000000" / c.expected_name));
      continue;
    }
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.error_kind) << e.what();
      EXPECT_EQ(e.args(), std::vector<std::string>{c.error_arg});
    }
    EXPECT_FALSE(fs::exists(images)) << "nothing made before the name";
    // With recording name and well information switched off, the faulty metadata is not needed for
    // the name, so the same recording gives one without an error.
    EXPECT_NO_THROW(tiff_name(rec, event_with_id(rec, 10), NamingOptions{false, false, std::nullopt}));
  }
}

TEST_F(ExportTest, NulInSuffixOrImagesFolderIsAnError) {
  rb.add_event(10, varied_payload(1));
  open();
  EXPECT_THROW(tiff_name(*rec, event_with_id(*rec, 10), NamingOptions{true, true, std::string("a\0b", 3)}),
               FormatError);
  // A folder path with a NUL names no folder that can exist.
  EXPECT_THROW(run_positions(1, images() + std::string("\0/x", 3)), IOError);
  // Cut at the NUL, the path would be the images folder itself; its absence shows that no
  // shortened path was created.
  EXPECT_FALSE(fs::exists(images()));
}

// One run of the built tool over a properties file: the files and the lines.
TEST(ExportEndToEnd, BinaryWritesTheImagesFolder) {
  TempDir dir;
  RecordingBuilder rb;
  rb.add_event(10, varied_payload(1)).add_event(11, varied_payload(2));
  rb.write(dir / "rec.wfm");
  const fs::path props = dir / "run.properties";
  // Asks for five events although the recording has two; the run has to end normally after the
  // last one.
  std::ofstream(props) << "KPX_FILE=" << (dir / "rec.wfm").string() << "\nIMAGE_DIR=" << (dir / "img").string()
                       << "\nNUM_EVENTS=5\n";
  // Standard error is merged into the captured text, so an unexpected message there makes the
  // comparison fail. The quotes keep the path one argument for the shell.
  const std::string cmd = std::string(WFX_BINARY) + " --propertiesFile '" + props.string() + "' 2>&1";
  // The same command runs twice over the same folder: the first pass writes the files, the second
  // finds both and leaves the tree as it was.
  for (const char* expected : {"Extracted 0\nExtraction script completed\n",
                               "Found existing image file R1_A01_P1_00000000.tiff\nExtracted 0\n"
                               "Found existing image file R1_00000001.tiff\nExtraction script completed\n"}) {
    // The deleter calls pclose at the end of each pass, which waits for the tool to finish before
    // the next one starts.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) text.append(buf, n);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(tree(dir / "img"), (std::vector<std::string>{"00000000", "00000000/R1_00000001.tiff",
                                                           "00000000/R1_A01_P1_00000000.tiff"}));
  }
}

}  // namespace
}  // namespace wfx
