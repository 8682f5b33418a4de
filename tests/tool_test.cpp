// The tools' front door (common/tool.h): the options table read from a
// command line, the help made from it, and through the four built tools
// what every one of them does alike (usage errors, their status and hint,
// options and help that agree); and the files they write whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/file.h"
#include "store/whole_file.h"
#include "common/tool.h"
#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"

namespace wfx {
namespace {

// Parses `args` with a small table; the actions log what they were given.
struct Parsed {
  std::vector<std::string> operands, log;
  bool help = false;
  std::string error;  // the UsageError's message, if any
};
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  const tool::Table table({
      {"--events", "K", "", [&p](std::string_view v) { p.log.push_back("events=" + std::string(v)); }},
      {"--seed", "S", "", [&p](std::string_view v) { p.log.push_back("seed=" + std::string(v)); }},
      {"--sample", "N", "", [&p](std::string_view v) { p.log.push_back("sample=" + std::string(v)); }},
      {"--json", "", "", [&p](std::string_view v) { p.log.push_back("json" + std::string(v)); }},
      {"-h, --help", "", "", nullptr},
  });
  args.insert(args.begin(), "tool");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  try {
    p.operands = table.parse(static_cast<int>(argv.size()), argv.data(), p.help);
  } catch (const tool::UsageError& e) {
    p.error = e.what();
  }
  return p;
}

TEST(ToolOptions, ReadInCommandLineOrder) {
  using V = std::vector<std::string>;
  const struct {
    V args;
    V operands, log;
    bool help;
    const char* error;
  } cases[] = {
      {{"a", "--events", "5", "b", "--json"}, {"a", "b"}, {"events=5", "json"}, false, ""},
      {{"--events=5", "--seed=", "x"}, {"x"}, {"events=5", "seed="}, false, ""},
      // A value is the next word whatever it looks like.
      {{"--events", "-3", "--seed", "--json"}, {}, {"events=-3", "seed=--json"}, false, ""},
      // A prefix of one name only; the name itself wins over longer ones.
      {{"--ev", "1", "--js"}, {}, {"events=1", "json"}, false, ""},
      {{"--s", "1"}, {}, {}, false, "ambiguous option: --s (--seed, --sample)"},
      {{"--se", "1"}, {}, {"seed=1"}, false, ""},
      {{"--", "--events", "-"}, {"--events", "-"}, {}, false, ""},
      {{"-", "x"}, {"-", "x"}, {}, false, ""},
      // The help answers where it is read: an error before it is reported,
      // what follows it is not read.
      {{"--events", "1", "--help", "--bogus"}, {}, {"events=1"}, true, ""},
      {{"-h"}, {}, {}, true, ""},
      {{"--hel"}, {}, {}, true, ""},
      {{"--bogus", "--help"}, {}, {}, false, "unknown option: --bogus"},
      {{"-e", "1"}, {}, {}, false, "unknown option: -e"},
      {{"--events"}, {}, {}, false, "--events needs a value: --events K"},
      {{"--json=yes"}, {}, {}, false, "--json takes no value"},
      {{"--jsonx"}, {}, {}, false, "unknown option: --jsonx"},
      {{"--=5"}, {}, {}, false, "unknown option: --=5"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.error, c.error);
    if (*c.error) continue;
    EXPECT_EQ(p.operands, c.operands);
    EXPECT_EQ(p.log, c.log);
    EXPECT_EQ(p.help, c.help);
  }
}

TEST(ToolOptions, TheHelpListsTheTableAtItsColumn) {
  const tool::Table table({
      {"--output", "P", "the page to write", [](std::string_view) {}},
      {"--brightness", "N", "events per population\n(default 300)", [](std::string_view) {}},
      {"-h, --help", "", "this help", nullptr},
  });
  EXPECT_EQ(table.list(20),
            "  --output P        the page to write\n"
            "  --brightness N    events per population\n"
            "                    (default 300)\n"
            "  -h, --help        this help\n");
  // Some of them, in the order asked for; a spelling too long for the
  // column keeps two spaces before its help.
  EXPECT_EQ(table.list(8, {"--help", "--output"}),
            "  -h, --help  this help\n"
            "  --output P  the page to write\n");
}

// Through the tools: what every one does alike.
TEST(ToolCommandLines, EveryToolAlike) {
  const struct {
    const char* tool;
    const char* hint;  // what follows a usage error's message
  } tools[] = {
      {"make-recording", "(see make-recording --help)\n"},
      {"contact-sheet", "(see contact-sheet --help)\n"},
      {"waveform-report", "(see waveform-report --help)\n"},
      {"waveform-measure", "(see waveform-measure --help)\n"},
      {"waveform-info", "Usage: waveform-info RECORDING [--json] [--wells]\n"
                        "       waveform-info CONTAINERS [--json] [--recording RECORDING]\n"},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.tool);
    const std::string program = std::string(WFX_BUILD_DIR "/") + t.tool;
    const std::string name = t.tool;
    const struct {
      std::vector<std::string> args;
      std::string err;
    } refused[] = {
        {{"--bogus"}, name + ": unknown option: --bogus\n" + t.hint},
        {{"--bogus", "--help"}, name + ": unknown option: --bogus\n" + t.hint},
        {{"--help=1"}, name + ": --help takes no value\n" + t.hint},
    };
    for (const auto& r : refused) {
      const fixture::ToolRun run = fixture::run_tool(program, r.args);
      EXPECT_EQ(run.status, 2) << r.args[0];
      EXPECT_EQ(run.err, r.err);
      EXPECT_EQ(run.out, "");
    }
    const fixture::ToolRun help = fixture::run_tool(program, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: " + name + " ", 0), 0u) << help.out;
    // Every option the help lists is one the tool reads: alone, it is
    // never "unknown".
    const std::regex listed(R"(\n  (?:-h, )?(--[a-z-]+))");
    std::size_t options = 0;
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), listed), end; it != end; ++it, ++options) {
      const std::string option = (*it)[1];
      const fixture::ToolRun run = fixture::run_tool(program, {option});
      EXPECT_EQ(run.err.find("unknown option"), std::string::npos) << option << ": " << run.err;
    }
    EXPECT_GE(options, 2u);
  }
}

}  // namespace
}  // namespace wfx

namespace wfx {
namespace {

namespace fs = std::filesystem;

// A file written whole: the name holds the old file or the whole new one,
// no temporary is left beside it, and nothing else in the folder is
// touched, whatever its name (a user's "sheet.pgm.partial" was once the
// writer's own temporary, truncated and renamed away).
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WholeFile, TheNameHoldsTheOldFileOrTheWholeNewOne) {
  using store::write_whole_file;
  fixture::TempDir dir;
  const fs::path p = dir / "sheet.pgm";
  const fs::path beside = dir / "sheet.pgm.partial";
  write_whole_file(beside, "a file of the user's");
  write_whole_file(p, "old");
  write_whole_file(p, "new bytes");
  EXPECT_EQ(fixture::read_text(p), "new bytes");
  EXPECT_EQ(fixture::read_text(beside), "a file of the user's");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"sheet.pgm", "sheet.pgm.partial"}));

  // Cases that cannot be written: an IOError naming the path, what stood
  // there as it was, and no temporary left.
  const fs::path folder = dir / "a-folder";
  fs::create_directory(folder);
  write_whole_file(folder / "inside", "x");
  const struct {
    const char* what;
    fs::path path;
  } cases[] = {
      {"a folder that holds a file stands at the name", folder},
      {"the folder is missing", dir / "missing" / "x.pgm"},
      {"the name holds a NUL", dir / (std::string("sheet") + '\0' + "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      write_whole_file(c.path, "newer");
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_EQ(e.args().at(0), c.path.string());
    }
  }
  EXPECT_EQ(fixture::read_text(p), "new bytes");
  EXPECT_EQ(fixture::read_text(folder / "inside"), "x");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a-folder", "sheet.pgm", "sheet.pgm.partial"}));
}

// make-recording failing before or while it writes leaves a recording
// that was at the name as it was: it writes under "<name>.partial" and
// renames the whole file (it used to delete the name after any failure,
// and a truth folder that could not be made took the old recording with it).
TEST(WholeFile, AFailedMakeRecordingLeavesTheOldRecording) {
  fixture::TempDir dir;
  const fs::path rec = dir / "rec.wfm";
  store::write_whole_file(rec, "an older recording");
  const fixture::ToolRun run = fixture::run_tool(
      WFX_BUILD_DIR "/make-recording",
      {"--output", rec.string(), "--events", "3", "--truth", (rec / "truth").string()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(fixture::read_text(rec), "an older recording");
  EXPECT_FALSE(fs::exists(rec.string() + ".partial"));
}

}  // namespace
}  // namespace wfx
