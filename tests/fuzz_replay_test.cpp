// Replays every kept fuzz input through the entry function of its target,
// in the ordinary build: the seed corpora (tests/fuzz/seeds/<target>) and
// the regression corpora (tests/fuzz/regressions/<target>), which hold each
// input that once made a target crash. Any exception other than the tool's
// own error kinds fails the case; a sanitizer report aborts the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::read_file;

struct Target {
  const char* name;
  void (*entry)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"reader", fuzz::reader_input},
    {"image", fuzz::image_input},
    {"properties", fuzz::properties_input},
    {"decimal", fuzz::decimal_input},
    {"tiff", fuzz::tiff_input},
};

std::vector<fs::path> inputs_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryKeptInputEndsInAResultOrTheToolsOwnError) {
  const Target& t = GetParam();
  const fs::path root = fs::path(WFX_SOURCE_DIR) / "tests" / "fuzz";
  const auto seeds = inputs_in(root / "seeds" / t.name);
  // Without its seeds the replay would pass for want of inputs.
  ASSERT_FALSE(seeds.empty()) << "no seed inputs in " << (root / "seeds" / t.name);
  std::vector<fs::path> all = seeds;
  const auto regressions = inputs_in(root / "regressions" / t.name);
  all.insert(all.end(), regressions.begin(), regressions.end());
  for (const fs::path& p : all) {
    SCOPED_TRACE(p.string());
    const std::vector<std::uint8_t> bytes = read_file(p);
    EXPECT_NO_THROW(t.entry(bytes.data(), bytes.size()));
  }
}

// Printed by GoogleTest instead of the value's bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& p) { return std::string(p.param.name); });

// Found by the reader target: a boolean among the phasor parts escaped as
// the JSON library's own exception. A boolean is no conversion failure; it
// counts as 1 or 0.
TEST(FuzzFindings, BooleanPhasorPartsCountAsOneAndZero) {
  fixture::RecordingBuilder rb;
  rb.add_event(1, fixture::samples_payload(std::vector<std::vector<std::uint16_t>>(8, {1, 2})));
  Json& laser = rb.metadata()["lasers"][0];
  laser["refPhasors"][32] = true;   // real part of reference phasor 0 (position 16)
  laser["refPhasors"][33] = false;  // its imaginary part
  laser["intrinsicPhasors"]["0"] = Json::array({false, true, 2.5, true});
  fixture::TempDir dir;
  rb.write(dir / "rec.wfm");
  std::ostringstream out;
  const Recording rd((dir / "rec.wfm").string(), out);
  ASSERT_EQ(rd.settings().refPhasors.size(), 3u);
  EXPECT_EQ(rd.settings().refPhasors[0], Phasor(1.0f, 0.0f));
  ASSERT_EQ(rd.settings().intrinsicPhasors.size(), 1u);
  EXPECT_EQ(rd.settings().intrinsicPhasors[0].first, "0");
  EXPECT_EQ(rd.settings().intrinsicPhasors[0].second, (std::vector<Phasor>{{0.0f, 1.0f}, {2.5f, 1.0f}}));
  EXPECT_EQ(out.str(), "");  // no conversion message
}

}  // namespace
}  // namespace wfx
