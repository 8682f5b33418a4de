// waveform-measure with worker threads: whatever the number of threads,
// each source (the recording imaged on the spot, its containers, its TIFF
// files) gives the table of one thread, byte for byte. In the thread test
// program, so that ThreadSanitizer runs it too (the tool built with it).
#include <gtest/gtest.h>

#include <algorithm>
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
using fixture::run_tool;
using fixture::TempDir;
using fixture::varied_payload;

TEST(MeasureThreads, EveryThreadCountGivesTheTableOfOneThread) {
  TempDir dir;
  // 30 events of unequal lengths, some in wells, with empty entries between.
  RecordingBuilder rb;
  for (int i = 0; i < 30; ++i) {
    rb.add_event(static_cast<std::uint64_t>(700 + i), varied_payload(i, 10 + static_cast<std::size_t>(i % 6)));
    if (i % 9 == 4) rb.add_empty_entry(9000);
  }
  rb.metadata()["wells"] = Json::array({Json{{"events", {0, 1, 2, 20}}, {"wellId", "A01"}, {"populationName", "P1"}},
                                        Json{{"events", {5, 6, 29}}, {"wellId", "B02"}, {"populationName", "P2"}}});
  const std::string rec = (dir / "rec.wfm").string();
  rb.write(rec);
  for (const char* output : {"hdf5", "tiff"}) {
    const fs::path p = dir / (std::string(output) + ".properties");
    std::ofstream(p, std::ios::binary) << "KPX_FILE=" << rec << "\nIMAGE_DIR=" << (dir / output).string()
                                       << "\nNUM_EVENTS=30\nOUTPUT=" << output << "\n";
    ASSERT_EQ(run_tool(WFX_BINARY, {"--propertiesFile", p.string()}).status, 0) << output;
  }
  const std::string measure = std::string(WFX_BUILD_DIR) + "/waveform-measure";
  const std::vector<std::pair<std::string, std::vector<std::string>>> sources = {
      {"recording", {rec}}, {"containers", {(dir / "hdf5").string()}},
      {"tiff", {"--recording", rec, (dir / "tiff").string()}}};
  for (const auto& [name, input] : sources) {
    SCOPED_TRACE(name);
    std::string one;
    for (const char* threads : {"1", "2", "3", "8"}) {
      SCOPED_TRACE(std::string("--threads ") + threads);
      const fs::path table = dir / (name + "-" + threads + ".csv");
      std::vector<std::string> args = {"--threads", threads, "--output", table.string()};
      args.insert(args.end(), input.begin(), input.end());
      const fixture::ToolRun r = run_tool(measure, args);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string got = fixture::read_text(table);
      if (one.empty()) {
        one = got;
        // A header and a row per event.
        EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 31);
      } else {
        EXPECT_EQ(got, one);
      }
    }
  }
}

}  // namespace
}  // namespace wfx
