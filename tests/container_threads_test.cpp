// Containers with worker threads and shares: every thread count, and every
// way of sharing the run out, gives the same containers byte for byte
// (containers are written without timestamps) and, for threads, the same
// lines. In the thread test program, so that ThreadSanitizer runs it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::RecordingBuilder;
using fixture::run_tool;
using fixture::snapshot;
using fixture::TempDir;
using fixture::varied_payload;

TEST(ContainerThreads, EveryThreadCountAndEveryShardingGivesTheSameContainers) {
  TempDir dir;
  // 45 events over three blocks of event indexes, with one well.
  RecordingBuilder rb;
  for (int i = 0; i < 45; ++i) {
    if (i == 15 || i == 30)
      for (int e = 0; e < 10000; ++e) rb.add_empty_entry(900000);
    rb.add_event(static_cast<std::uint64_t>(100 + i), varied_payload(i, 10 + static_cast<std::size_t>(i % 4)));
  }
  rb.metadata()["wells"] = Json::array({Json{{"events", {1, 16, 31}}, {"wellId", "C03"}, {"populationName", "P"}}});
  const std::string rec = (dir / "rec.wfm").string();
  rb.write(rec);
  const auto run = [&](const fs::path& images, const std::string& more) {
    const fs::path p = dir / "run.properties";
    std::ofstream(p, std::ios::binary) << "KPX_FILE=" << rec << "\nIMAGE_DIR=" << images.string()
                                       << "\nNUM_EVENTS=45\nOUTPUT=hdf5\n"
                                       << more;
    return run_tool(WFX_BINARY, {"--propertiesFile", p.string()});
  };

  const auto plain = run(dir / "plain", "");
  ASSERT_EQ(plain.out, "Extracted 0\nExtraction script completed\n");
  const auto reference = snapshot(dir / "plain");
  ASSERT_EQ(reference.size(), 3u);
  for (const char* threads : {"2", "3"}) {
    SCOPED_TRACE(std::string("THREADS=") + threads);
    const fs::path images = dir / (std::string("t") + threads);
    const auto r = run(images, std::string("THREADS=") + threads + "\n");
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(images), reference);
  }
  // Shares take whole blocks: together they write each container once.
  for (const int count : {2, 3, 5}) {
    SCOPED_TRACE("shares: " + std::to_string(count));
    const fs::path images = dir / ("s" + std::to_string(count));
    for (int i = 0; i < count; ++i) {
      const auto r = run(images, "THREADS=2\nSHARD=" + std::to_string(i) + "/" + std::to_string(count) + "\n");
      EXPECT_EQ(fixture::lines(r.out).back(), "Extraction script completed");
      EXPECT_EQ(r.out.find("Found existing"), std::string::npos);
    }
    EXPECT_EQ(snapshot(images), reference);
  }
}

}  // namespace
}  // namespace wfx
