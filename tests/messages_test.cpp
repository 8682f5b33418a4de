// What the run report says for the mistakes users make most: a file that is
// no recording, a copy cut short, a properties file saved with a byte-order
// mark, a misspelt key, quotes or a comment kept in a path, sort mode into
// a missing folder, a NUL inside a path. Each report must name the right
// kind of error and point at the cause, through the built binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::lines;
using fixture::RecordingBuilder;
using fixture::run_tool;
using fixture::TempDir;

std::uint64_t u64_at(const Bytes& b, std::size_t offset) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b.at(offset + i)} << (8 * i);
  return v;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class Messages : public ::testing::Test {
 protected:
  TempDir dir;

  // In the folder the runs start in: a valid recording, a PNG file, and the
  // recording cut short inside its payloads and inside its metadata.
  void SetUp() override {
    RecordingBuilder rb;
    rb.add_event(1, fixture::varied_payload(1, 64));
    rb.add_event(2, fixture::varied_payload(2, 64));
    const Bytes whole = rb.bytes();
    fixture::write_file(dir / "rec.wfm", whole);

    // The event table's position is at byte 64 of the header, the
    // metadata's at byte 80; the first entry's payload offset 8 bytes into
    // the entry. The cut lands among the first event's sample rows.
    Bytes cut_payload = whole;
    fixture::truncate(cut_payload, u64_at(whole, u64_at(whole, 64) + 8) + 100);
    fixture::write_file(dir / "cut-payload.wfm", cut_payload);

    const std::uint64_t metadata = u64_at(whole, 80);
    ASSERT_GT(whole.size(), metadata + 20);
    Bytes cut_metadata = whole;
    fixture::truncate(cut_metadata, metadata + (whole.size() - metadata) / 2);
    fixture::write_file(dir / "cut-metadata.wfm", cut_metadata);

    // A PNG signature and the start of its header chunk, then noise: 48 KB.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    png.resize(64, 0);
    std::mt19937 random(42);
    while (png.size() < 48 * 1024) png.push_back(static_cast<std::uint8_t>(random()));
    fixture::write_file(dir / "picture.wfm", png);
    // The same with a metadata position that no file can reach.
    for (int i = 0; i < 8; ++i) png[80 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(13584842194350574362ull >> (8 * i));
    fixture::write_file(dir / "picture2.wfm", png);
  }

  fixture::ToolRun run(const std::string& properties) {
    std::ofstream(dir / "run.properties", std::ios::binary) << properties;
    return run_tool(WFX_BINARY, {"--propertiesFile", "run.properties"}, dir.path());
  }
};

TEST_F(Messages, TheReportNamesTheKindAndTheCause) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string properties;
    const char* kind;
    const char* phrase;       // in the message line
    const char* args_phrase;  // in the line of values
    bool writes_nothing;      // the folder holds only what was there before
  } cases[] = {
      {"a PNG file", "KPX_FILE=picture.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "Format",
       "is not a waveform recording", "", true},
      {"a PNG file with a position no file reaches", "KPX_FILE=picture2.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "IO",
       "is not a waveform recording", "", true},
      {"cut short among the payloads", "KPX_FILE=cut-payload.wfm\nIMAGE_DIR=out\nNUM_EVENTS=2\n", "Format",
       "is the copy complete?", "", false},
      {"cut short inside the metadata", "KPX_FILE=cut-metadata.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "Format",
       "is the copy complete?", "", true},
      {"byte-order mark before KPX_FILE", "\xEF\xBB\xBFKPX_FILE=rec.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n",
       "MissingKey", "byte-order mark", "", true},
      {"KPX_FLE for KPX_FILE", "KPX_FLE=rec.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "MissingKey",
       "found KPX_FLE: a typo?", "", true},
      {"Image_Dir for IMAGE_DIR", "KPX_FILE=rec.wfm\nImage_Dir=out\nNUM_EVENTS=1\n", "MissingKey",
       "found Image_Dir: a typo?", "", true},
      {"a quoted path", "KPX_FILE=\"rec.wfm\"\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "IO",
       "quotes and comments are not removed", "", true},
      {"a comment after the path", "KPX_FILE=rec.wfm # the second run\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "IO",
       "quotes and comments are not removed", "", true},
      {"sort mode into a missing folder", "KPX_FILE=rec.wfm\nIMAGE_DIR=missing\nIS_SORT=True\nNUM_EVENTS=1\n", "IO",
       "sort mode writes into an existing folder", "", true},
      {"a NUL inside the recording's path", "KPX_FILE=rec.wfm\0.gone\nIMAGE_DIR=out\nNUM_EVENTS=1\n"s, "IO", "",
       "rec.wfm\\u0000.gone", true},
      {"a NUL inside the images folder", "KPX_FILE=rec.wfm\nIMAGE_DIR=out\0.gone\nNUM_EVENTS=1\n"s, "IO", "", "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    auto before = names_in(dir.path());
    before.insert("run.properties");
    const auto r = run(c.properties);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.writes_nothing) {
      EXPECT_EQ(names_in(dir.path()), before);
    }
    const auto got = lines(r.out);
    if (got.size() < 4) {
      ADD_FAILURE() << "no report:\n" << r.out;
      continue;
    }
    const std::size_t first = got.size() - 4;
    EXPECT_EQ(got[first], "Exception in extraction script") << r.out;
    EXPECT_EQ(got[first + 1], c.kind) << r.out;
    EXPECT_NE(got[first + 2].find(c.args_phrase), std::string::npos) << r.out;
    EXPECT_NE(got[first + 3].find(c.phrase), std::string::npos) << r.out;
  }

  // The images folder is used only to write into: with nothing to write,
  // a NUL in it goes unnoticed, as an absent IMAGE_DIR does.
  fs::remove_all(dir / "out");
  const auto r = run("KPX_FILE=rec.wfm\nIMAGE_DIR=out\0.gone\nNUM_EVENTS=0\n"s);
  EXPECT_EQ(r.out, "Extraction script completed\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace wfx
