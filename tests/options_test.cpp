// The values of the optional keys THREADS, SHARD, OUTPUT and COMPRESSION,
// through the built binary: a value the tool does not take ends the run in
// the report, naming the value and the key, before any folder or file is
// written; the values it takes run as documented.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::RecordingBuilder;
using fixture::TempDir;

class OptionalKeys : public ::testing::Test {
 protected:
  TempDir dir;
  std::string rec = (dir / "rec.wfm").string();

  void SetUp() override {
    RecordingBuilder rb;
    for (int i = 0; i < 5; ++i) rb.add_event(static_cast<std::uint64_t>(500 + i), fixture::varied_payload(i));
    rb.write(rec);
  }

  fixture::ToolRun run(const std::string& lines) {
    const fs::path p = dir / "run.properties";
    std::ofstream(p, std::ios::binary) << "KPX_FILE=" << rec << "\nIMAGE_DIR=" << (dir / "images").string()
                                       << "\nNUM_EVENTS=5\n"
                                       << lines;
    return fixture::run_tool(WFX_BINARY, {"--propertiesFile", p.string()});
  }
};

TEST_F(OptionalKeys, BadValuesEndInTheReportBeforeAnythingIsWritten) {
  struct Case {
    const char* lines;
    const char* value;  // the report's value
    const char* key;    // named in the report's message
  } cases[] = {
      {"THREADS=x\n", "x", "THREADS"},
      {"THREADS=-1\n", "-1", "THREADS"},
      {"THREADS=2.5\n", "2.5", "THREADS"},
      {"THREADS=1025\n", "1025", "THREADS"},
      {"SHARD=1\n", "1", "SHARD"},
      {"SHARD=3/3\n", "3/3", "SHARD"},
      {"SHARD=-1/2\n", "-1/2", "SHARD"},
      {"SHARD=a/b\n", "a/b", "SHARD"},
      {"SHARD=1/0\n", "1/0", "SHARD"},
      {"SHARD=0/2/3\n", "0/2/3", "SHARD"},
      {"SHARD=/2\n", "/2", "SHARD"},
      {"OUTPUT=HDF5\n", "HDF5", "OUTPUT"},
      {"OUTPUT=zarr\n", "zarr", "OUTPUT"},
      {"OUTPUT=hdf5\nCOMPRESSION=lz4\n", "lz4", "COMPRESSION"},
      {"OUTPUT=hdf5\nCOMPRESSION=Deflate\n", "Deflate", "COMPRESSION"},
      {"COMPRESSION=deflate\n", "deflate", "COMPRESSION"},  // TIFF files are not compressed
      {"OUTPUT=tiff\nCOMPRESSION=deflate\n", "deflate", "COMPRESSION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    fs::remove_all(dir / "images");
    const auto r = run(c.lines);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto out = fixture::lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0], "Exception in extraction script");
    EXPECT_EQ(out[1], "Conversion");
    EXPECT_EQ(out[2], std::string("(\"") + c.value + "\")");
    EXPECT_NE(out[3].find(c.key), std::string::npos) << out[3];
    EXPECT_FALSE(fs::exists(dir / "images")) << "nothing written";
  }
  // THREADS absent, empty or 1: the plain run; 0: one thread per processor;
  // white space around a value is trimmed.
  for (const char* value : {"", "1", "0", " 2 "}) {
    SCOPED_TRACE(value);
    fs::remove_all(dir / "images");
    const auto r = run(std::string("THREADS=") + value + "\n");
    EXPECT_EQ(r.out, "Extracted 0\nExtraction script completed\n");
  }
}

}  // namespace
}  // namespace wfx
