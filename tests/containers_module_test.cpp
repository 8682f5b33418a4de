// The containers' module (common/module.h) through the built programs: the
// module, which holds the HDF5 library, is mapped only by the runs that
// read or write a container or an .h5ad table, as the dynamic loader
// reports its files (LD_DEBUG); no run maps the shared HDF5 library or the
// libraries it pulls in; and a program whose folder lacks the module still
// runs with TIFF output and says which file it missed when it meets a
// container.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

const std::string kBuild = WFX_BUILD_DIR;

class ContainersModule : public ::testing::Test {
 protected:
  TempDir dir;
  std::string rec;

  void SetUp() override {
    RecordingBuilder rb;
    for (int i = 0; i < 6; ++i) rb.add_event(static_cast<std::uint64_t>(100 + i), varied_payload(i, 12));
    rec = (dir / "rec.wfm").string();
    rb.write(rec);
  }

  std::string properties(const std::string& images, const std::string& output) {
    const fs::path p = dir / ("run-" + output + ".properties");
    std::ofstream(p, std::ios::binary) << "KPX_FILE=" << rec << "\nIMAGE_DIR=" << images << "\nNUM_EVENTS=6\nOUTPUT="
                                       << output << "\n";
    return p.string();
  }

  // A program's run with the dynamic loader listing every file it maps
  // (on standard error, beside the program's own).
  static fixture::ToolRun traced(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"LD_DEBUG=files", program};
    all.insert(all.end(), args.begin(), args.end());
    return run_tool("/usr/bin/env", all);
  }

  // The file names (without their folders) of the objects the loader
  // mapped, from a traced run's standard error.
  static std::set<std::string> mapped(const std::string& trace) {
    std::set<std::string> files;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("file="), end = line.find(" [", at);
      if (at == std::string::npos || end == std::string::npos || !line.ends_with("generating link map")) continue;
      files.insert(fs::path(line.substr(at + 5, end - at - 5)).filename().string());
    }
    return files;
  }
};

TEST_F(ContainersModule, TheHdf5LibraryIsMappedOnlyWhereContainersOrH5adTablesAre) {
  const std::string tiffs = (dir / "tiffs").string(), containers = (dir / "containers").string();
  struct Case {
    std::string what, program;
    std::vector<std::string> args;
    int status;
    bool module;
  };
  const std::vector<Case> cases = {
      {"a TIFF run", WFX_BINARY, {"--propertiesFile", properties(tiffs, "tiff")}, 0, false},
      {"a container run", WFX_BINARY, {"--propertiesFile", properties(containers, "hdf5")}, 0, true},
      // A folder of TIFF files holds no containers: said without the library.
      {"waveform-info on TIFF files", kBuild + "/waveform-info", {tiffs}, 1, false},
      {"waveform-info on containers", kBuild + "/waveform-info", {containers}, 0, true},
      {"waveform-info on a recording", kBuild + "/waveform-info", {rec}, 0, false},
      {"a CSV table of TIFF files", kBuild + "/waveform-measure",
       {tiffs, "--recording", rec, "--output", (dir / "t.csv").string()}, 0, false},
      {"an .h5ad table of TIFF files", kBuild + "/waveform-measure",
       {tiffs, "--recording", rec, "--output", (dir / "t.h5ad").string()}, 0, true},
      {"a CSV table of containers", kBuild + "/waveform-measure",
       {containers, "--output", (dir / "c.csv").string()}, 0, true},
  };
  std::vector<std::set<std::string>> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = traced(c.program, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    files.push_back(mapped(r.err));
    EXPECT_EQ(files.back().contains("libwfx-containers.so"), c.module) << r.err;
    // The module holds the HDF5 library itself: neither the shared one
    // nor what that one would bring (curl, its TLS, Kerberos) is mapped.
    for (const char* library : {"libhdf5_serial.so.103", "libcurl.so.4", "libcrypto.so.3", "libsz.so.2"})
      EXPECT_FALSE(files.back().contains(library)) << library << "\n" << r.err;
  }
  // A container run maps the module beyond what a TIFF run maps, and
  // nothing else: the libraries the module needs are the program's own.
  std::set<std::string> tiff_run = files[0];
  tiff_run.insert("libwfx-containers.so");
  EXPECT_EQ(files[1], tiff_run);
  // Both tables of the TIFF files hold the same rows.
  EXPECT_TRUE(fs::exists(dir / "t.h5ad"));
  EXPECT_EQ(fixture::read_text(dir / "t.csv"), fixture::read_text(dir / "c.csv"));
}

// A copy of waveform-extract without its module beside it, or with a
// shared object of another build there: TIFF output as ever, and for
// containers the run's report names the file it looked for (in the folder
// of the program, not of the build) and why it did not load it.
TEST_F(ContainersModule, AProgramWithoutItsModuleWritesTiffFilesAndNamesTheModuleItCannotLoad) {
  const auto built = run_tool(WFX_BINARY, {"--propertiesFile", properties((dir / "t0").string(), "tiff")});
  struct Case {
    std::string what, beside, why;
  };
  const std::vector<Case> cases = {
      {"no module", "", "cannot open shared object file"},
      // A shared object without the stamp: another build's module would
      // disagree with this program about its classes.
      {"a shared object of another build", "/lib/x86_64-linux-gnu/libz.so.1", "it is of another build (none)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bin = dir / ("bin" + std::to_string(++n));
    fs::create_directories(bin);
    fs::copy_file(WFX_BINARY, bin / "waveform-extract");
    const std::string module = (bin / "libwfx-containers.so").string();
    if (!c.beside.empty()) fs::copy_file(c.beside, module);
    const std::string tiffs = (dir / ("t" + std::to_string(n))).string();
    const auto tiff = run_tool((bin / "waveform-extract").string(), {"--propertiesFile", properties(tiffs, "tiff")});
    EXPECT_EQ(tiff.status, 0) << tiff.out << tiff.err;
    EXPECT_EQ(tiff.out, built.out);
    EXPECT_EQ(fixture::snapshot(tiffs), fixture::snapshot(dir / "t0"));

    // The run's report, as for any error of the output: its kind, the
    // file, and why.
    const fs::path containers = dir / ("c" + std::to_string(n));
    const auto h5 = run_tool((bin / "waveform-extract").string(),
                             {"--propertiesFile", properties(containers.string(), "hdf5")});
    EXPECT_EQ(h5.status, 0);
    EXPECT_TRUE(h5.out.starts_with("Exception in extraction script\nIO\n(\"" + module + "\")\ncannot load the "
                                   "containers' module \"" + module + "\""))
        << h5.out << h5.err;
    EXPECT_NE(h5.out.find(c.why), std::string::npos) << h5.out;
    for (const auto& [name, content] : fixture::snapshot(containers)) EXPECT_FALSE(name.ends_with(".h5")) << name;
  }
}

}  // namespace
}  // namespace wfx
