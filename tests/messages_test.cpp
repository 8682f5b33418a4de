// What the run report says for the mistakes users make most: a file that is
// no recording, a copy cut short, a properties file saved with a byte-order
// mark, a misspelt key, quotes or a comment kept in a path, sort mode into
// a missing folder, a NUL inside a path, an images folder the run may not
// write into. Each report must name the right kind of error, the values it
// was raised with and the cause, through the built binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <unistd.h>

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

// 9188 as "9,188", as the reports write byte counts.
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

class Messages : public ::testing::Test {
 protected:
  TempDir dir;
  // Sizes the reports of the damaged copies name.
  std::uint64_t metadata_at = 0, payloads_end = 0, table_end = 0;
  std::uint64_t cut_payload_size = 0, cut_metadata_size = 0, cut_table_size = 0;
  std::uint64_t png_metadata_at = 0;

  // In the folder the runs start in: a valid recording, a PNG file, and the
  // recording cut short inside its payloads and inside its metadata.
  void SetUp() override {
    RecordingBuilder rb;
    rb.add_event(1, fixture::varied_payload(1, 64));
    rb.add_event(2, fixture::varied_payload(2, 64));
    const Bytes whole = rb.bytes();
    fixture::write_file(dir / "rec.wfm", whole);

    // The event table's position is at byte 64 of the header, the
    // metadata's at byte 80; an entry of 24 bytes holds the event id, the
    // payload's offset and its length. The cut lands among the first
    // event's sample rows.
    const std::uint64_t table = u64_at(whole, 64);
    for (std::uint64_t entry = table; entry < table + 2 * 24; entry += 24)
      payloads_end = std::max(payloads_end, u64_at(whole, entry + 8) + u64_at(whole, entry + 16));
    table_end = table + 2 * 24;
    Bytes cut_payload = whole;
    fixture::truncate(cut_payload, u64_at(whole, table + 8) + 100);
    cut_payload_size = cut_payload.size();
    fixture::write_file(dir / "cut-payload.wfm", cut_payload);

    metadata_at = u64_at(whole, 80);
    ASSERT_GT(whole.size(), metadata_at + 20);
    ASSERT_LT(cut_payload_size, payloads_end);
    Bytes cut_metadata = whole;
    fixture::truncate(cut_metadata, metadata_at + (whole.size() - metadata_at) / 2);
    cut_metadata_size = cut_metadata.size();
    fixture::write_file(dir / "cut-metadata.wfm", cut_metadata);

    // Cut inside the second entry of the event table.
    Bytes cut_table = whole;
    fixture::truncate(cut_table, table + 24 + 10);
    cut_table_size = cut_table.size();
    fixture::write_file(dir / "cut-table.wfm", cut_table);

    // A PNG signature and the start of its header chunk, then noise: 48 KB.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    png.resize(64, 0);
    std::mt19937 random(42);
    while (png.size() < 48 * 1024) png.push_back(static_cast<std::uint8_t>(random()));
    fixture::write_file(dir / "picture.wfm", png);
    png_metadata_at = u64_at(png, 80);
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
    std::string args;     // the line of values, whole
    std::string phrase;   // in the message line
    bool writes_nothing;  // the folder holds only what was there before
  } cases[] = {
      {"a PNG file", "KPX_FILE=picture.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "Format", "(\"picture.wfm\")",
       "\"picture.wfm\" is not a waveform recording: the header's metadata position " + std::to_string(png_metadata_at) +
           " lies far beyond the file's 49,152 bytes",
       true},
      {"a PNG file with a position no file reaches", "KPX_FILE=picture2.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "IO",
       "(\"picture2.wfm\")",
       "\"picture2.wfm\" is not a waveform recording: the header's metadata position 13584842194350574362 lies far "
       "beyond the file's 49,152 bytes",
       true},
      {"cut short among the payloads", "KPX_FILE=cut-payload.wfm\nIMAGE_DIR=out\nNUM_EVENTS=2\n", "Format",
       "(\"cut-payload.wfm\")",
       "\"cut-payload.wfm\" ends at " + grouped(cut_payload_size) + " bytes, before its event payloads end (at " +
           grouped(payloads_end) + " bytes): is the copy complete?",
       false},
      {"cut short inside the event table", "KPX_FILE=cut-table.wfm\nIMAGE_DIR=out\nNUM_EVENTS=2\n", "Format",
       "(\"cut-table.wfm\")",
       "\"cut-table.wfm\" ends at " + grouped(cut_table_size) + " bytes, before its event table ends (at " +
           grouped(table_end) + " bytes): is the copy complete?",
       true},
      {"cut short inside the metadata", "KPX_FILE=cut-metadata.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "Format",
       "(\"cut-metadata.wfm\")",
       "the metadata of \"cut-metadata.wfm\" ends before its JSON value does (the file has " +
           grouped(cut_metadata_size) + " bytes, the metadata " + grouped(cut_metadata_size - metadata_at) +
           " from byte " + grouped(metadata_at) + "): is the copy complete? (",
       true},
      {"byte-order mark before KPX_FILE", "\xEF\xBB\xBFKPX_FILE=rec.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n",
       "MissingKey", "(\"KPX_FILE\")", "KPX_FILE is not set (found KPX_FILE behind a byte-order mark", true},
      {"KPX_FLE for KPX_FILE", "KPX_FLE=rec.wfm\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "MissingKey", "(\"KPX_FILE\")",
       "KPX_FILE is not set (found KPX_FLE: a typo?)", true},
      {"Image_Dir for IMAGE_DIR", "KPX_FILE=rec.wfm\nImage_Dir=out\nNUM_EVENTS=1\n", "MissingKey",
       "(\"IMAGE_DIR\")", "IMAGE_DIR is not set (found Image_Dir: a typo?)", true},
      {"a quoted path", "KPX_FILE=\"rec.wfm\"\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "IO", "(\"\"rec.wfm\"\")",
       "cannot open \"\"rec.wfm\"\": No such file or directory (quotes and comments are not removed", true},
      {"a comment after the path", "KPX_FILE=rec.wfm # the second run\nIMAGE_DIR=out\nNUM_EVENTS=1\n", "IO",
       "(\"rec.wfm # the second run\")",
       "cannot open \"rec.wfm # the second run\": No such file or directory (quotes and comments are not removed",
       true},
      {"sort mode into a missing folder", "KPX_FILE=rec.wfm\nIMAGE_DIR=missing\nIS_SORT=True\nNUM_EVENTS=1\n", "IO",
       "(\"missing/R1_A01_P1_00000000.tiff\")",
       "cannot write \"missing/R1_A01_P1_00000000.tiff\": No such file or directory (sort mode writes into an "
       "existing folder",
       true},
      // The message line of these two is checked whole in
      // Messages.ANulIsEscapedInTheMessageLineToo.
      {"a NUL inside the recording's path", "KPX_FILE=rec.wfm\0.gone\nIMAGE_DIR=out\nNUM_EVENTS=1\n"s, "IO",
       "(\"rec.wfm\\u0000.gone\")", "cannot open \"rec.wfm", true},
      {"a NUL inside the images folder", "KPX_FILE=rec.wfm\nIMAGE_DIR=out\0.gone\nNUM_EVENTS=1\n"s, "IO",
       "(\"out\\u0000.gone\")", "cannot write into the images folder \"out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.phrase.empty());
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
    EXPECT_EQ(got[first + 2], c.args) << r.out;
    EXPECT_NE(got[first + 3].find(c.phrase), std::string::npos) << r.out;
  }

  // The images folder is used only to write into: with nothing to write,
  // a NUL in it goes unnoticed, as an absent IMAGE_DIR does.
  fs::remove_all(dir / "out");
  const auto r = run("KPX_FILE=rec.wfm\nIMAGE_DIR=out\0.gone\nNUM_EVENTS=0\n"s);
  EXPECT_EQ(r.out, "Extraction script completed\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// The report escapes a NUL in the message line as in the line of values:
// the message is printed whole, not as a C string that ends at the NUL
// (which lost everything after it, the system's reason included).
TEST_F(Messages, ANulIsEscapedInTheMessageLineToo) {
  using namespace std::string_literals;
  const struct {
    std::string properties;
    const char* message;
  } cases[] = {
      {"KPX_FILE=rec.wfm\0.gone\nIMAGE_DIR=out\nNUM_EVENTS=1\n"s,
       "cannot open \"rec.wfm\\u0000.gone\": the path holds a NUL character, so it names no file"},
      {"KPX_FILE=rec.wfm\nIMAGE_DIR=out\0.gone\nNUM_EVENTS=1\n"s,
       "cannot write into the images folder \"out\\u0000.gone\": the path holds a NUL character, so it names no "
       "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto got = lines(run(c.properties).out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.message);
  }
}

// An images folder the run may not write into: the report names the
// folder or file it could not make there, in the system's words. The
// tests run as root, whom no permission stops, so then the tool runs as
// the user nobody.
TEST_F(Messages, AnImagesFolderWithoutWritePermission) {
  using namespace std::string_literals;
  const bool root = ::geteuid() == 0;
  fs::permissions(dir.path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec, fs::perm_options::add);
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    const char* name;
    const char* lines;
    const char* folder;  // what the report names lies in this folder
  } cases[] = {
      {"bucket folders", "IMAGE_DIR=locked\n", "locked"},
      {"a missing images folder in it", "IMAGE_DIR=locked/images\n", "locked/images"},
      {"sort mode with threads", "IMAGE_DIR=locked\nIS_SORT=True\nTHREADS=2\n", "locked"},
      {"containers", "IMAGE_DIR=locked\nOUTPUT=hdf5\n", "locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "run.properties", std::ios::binary) << "KPX_FILE=rec.wfm\nNUM_EVENTS=2\n" << c.lines;
    std::vector<std::string> args = {"--propertiesFile", "run.properties"};
    std::string program = WFX_BINARY;
    if (root) {
      args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
      program = "/usr/bin/setpriv";
    }
    const auto r = run_tool(program, args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto got = lines(r.out);
    ASSERT_EQ(got.size(), 4u) << r.out;
    EXPECT_EQ(got[0], "Exception in extraction script");
    EXPECT_EQ(got[1], "IO");
    EXPECT_TRUE(got[2].starts_with("(\""s + c.folder + "/")) << got[2];
    EXPECT_NE(got[3].find(" \""s + c.folder + "/"), std::string::npos) << got[3];
    EXPECT_TRUE(got[3].ends_with(": Permission denied")) << got[3];
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
  }
}

}  // namespace
}  // namespace wfx
