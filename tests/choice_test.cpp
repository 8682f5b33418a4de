// Choosing events by population and well (POPULATIONS, WELLS), the progress
// line on a terminal and the contact sheet drawn from a recording, through
// the built programs. A run with a choice is compared with the run of every
// event over the same folder: the chosen events' files and lines, and every
// "Extracted n" line, are the same; the other events leave nothing.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/progress.h"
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

// 1050 events; an empty entry after every 97th, so event indexes run ahead
// of positions. Wells of 45 events each: well k is "W<k>" and its
// population one of three, in turn; the last 60 events (positions 990 on,
// 1000 among them) are in no well.
constexpr int kEvents = 1050, kPerWell = 45, kWells = 22;
const char* const kPopulations[] = {"P1", "Live/Singlets", "Dead cells"};

std::string well_id(int k) { return "W" + std::to_string(k); }
std::string population_of(int k) { return kPopulations[k % 3]; }

class Choice : public ::testing::Test {
 protected:
  TempDir dir;
  std::string rec = (dir / "rec.wfm").string();
  // The file name part that each well gives its events' files: "_W3_P1_".
  std::vector<std::string> name_parts;

  void SetUp() override {
    RecordingBuilder rb;
    std::vector<Json> wells(kWells, Json::array());
    std::uint32_t index = 0;
    for (int p = 0; p < kEvents; ++p) {
      rb.add_event(static_cast<std::uint64_t>(7000 + p), varied_payload(p % 11));
      if (p / kPerWell < kWells) wells[static_cast<std::size_t>(p / kPerWell)].push_back(index);
      ++index;
      if (p % 97 == 96) {
        rb.add_empty_entry(1u << 30);
        ++index;
      }
    }
    Json list = Json::array();
    for (int k = 0; k < kWells; ++k) {
      const auto w = static_cast<std::size_t>(k);
      list.push_back(Json{{"wellId", well_id(k)}, {"populationName", population_of(k)}, {"events", wells[w]}});
      // File names carry "/" of a name as "_".
      std::string part(1, '_');
      part += well_id(k);
      part += '_';
      part += population_of(k);
      part += '_';
      std::replace(part.begin(), part.end(), '/', '_');
      name_parts.push_back(part);
    }
    rb.metadata()["wells"] = list;
    rb.write(rec);
  }

  fixture::ToolRun run(const std::string& properties) {
    const fs::path p = dir / "run.properties";
    std::ofstream(p, std::ios::binary) << "KPX_FILE=" << rec << "\nNUM_EVENTS=5000\n" << properties;
    return run_tool(WFX_BINARY, {"--propertiesFile", p.string()});
  }

  // Whether a file (or a line naming it) belongs to one of `wells`.
  bool of_wells(const std::string& name, const std::set<int>& wells) const {
    for (const int k : wells)
      if (name.find(name_parts[static_cast<std::size_t>(k)]) != std::string::npos) return true;
    return false;
  }
};

// What an interrupted run left: a file of well 0 (P1, W0) and one of well 1
// (Live/Singlets, W1), in the images folder (made, as sort mode needs it).
const char* const kLeft[] = {"R1_W0_P1_00000003.tiff", "R1_W1_Live_Singlets_00000050.tiff"};
void leave_two_files(const fs::path& images, bool sort) {
  const fs::path folder = sort ? images : images / "00000000";
  fs::create_directories(folder);
  for (const char* name : kLeft) std::ofstream(folder / name, std::ios::binary) << "left";
}

TEST_F(Choice, ChosenEventsAsInTheRunOfEveryEvent) {
  const std::set<int> p1 = {0, 3, 6, 9, 12, 15, 18, 21}, live = {1, 4, 7, 10, 13, 16, 19};
  struct Case {
    const char* name;
    std::string keys;     // POPULATIONS, WELLS and THREADS of the run
    std::string common;   // keys of both runs (SHARD, IS_SORT)
    std::set<int> wells;  // the wells whose events are chosen
  } cases[] = {
      {"one population", "POPULATIONS=P1\n", "", p1},
      {"one well", "WELLS=W4\n", "", {4}},
      {"both keys", "POPULATIONS=P1\nWELLS=W0,W1,W3,W21\n", "", {0, 3, 21}},
      {"several names with spaces", "POPULATIONS= Dead cells ,\tLive/Singlets,\n", "",
       {1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20}},
      {"THREADS=2", "POPULATIONS=Live/Singlets\nTHREADS=2\n", "", live},
      {"empty keys choose every event", "POPULATIONS=\nWELLS= \n", "", {}},
      {"SHARD", "POPULATIONS=P1\n", "SHARD=1/3\n", p1},
      {"SHARD and THREADS", "WELLS=W9, W12\nTHREADS=3\n", "SHARD=1/2\n", {9, 12}},
      {"sort mode", "POPULATIONS=Live/Singlets\n", "IS_SORT=True\n", live},
  };
  // The run of every event (one thread; threads change no output) over a
  // folder holding two files already, once for each set of common keys.
  std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> full_runs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool sort = c.common.find("IS_SORT") != std::string::npos;
    const bool every = c.wells.empty();
    if (!full_runs.count(c.common)) {
      const fs::path full = dir / "full";
      fs::remove_all(full);
      leave_two_files(full, sort);
      const auto r = run("IMAGE_DIR=" + full.string() + "\n" + c.common);
      ASSERT_EQ(fixture::lines(r.out).back(), "Extraction script completed") << r.out;
      full_runs[c.common] = {r.out, snapshot(full)};
    }
    const auto& [full_out, full_files] = full_runs[c.common];
    const fs::path chosen = dir / "chosen";
    fs::remove_all(chosen);
    leave_two_files(chosen, sort);
    const auto r = run("IMAGE_DIR=" + chosen.string() + "\n" + c.common + c.keys);
    EXPECT_EQ(r.status, 0);

    // The full run's files and lines, less those of the events not chosen
    // (a file it found of a well not chosen stays as it was).
    std::map<std::string, std::string> files;
    for (const auto& [path, content] : full_files)
      if (every || content == "/" || content == "left" || of_wells(path, c.wells)) files[path] = content;
    std::string out;
    for (const std::string& line : fixture::lines(full_out))
      if (every || !line.starts_with("Found existing image file ") || of_wells(line, c.wells)) out += line + "\n";
    EXPECT_EQ(r.out, out);
    const std::map<std::string, std::string> got = snapshot(chosen);
    EXPECT_EQ(got, files);
    if (!every) {
      EXPECT_LT(got.size(), full_files.size()) << "events were left out";
    }
    // Standard error accounts for the choice in one line: the events of
    // the run (or share) chosen, of them those stored now and those found.
    if (every) {
      EXPECT_EQ(r.err, "");
    } else {
      std::size_t stored = 0, found = 0;
      for (const auto& [path, content] : got) stored += content != "/" && content != "left";
      for (const std::string& line : fixture::lines(r.out)) found += line.starts_with("Found existing image file ");
      const std::string keys = c.keys.find("POPULATIONS=") == std::string::npos ? "WELLS"
                               : c.keys.find("WELLS=") == std::string::npos  ? "POPULATIONS"
                                                                             : "POPULATIONS and WELLS";
      const std::size_t all = c.common == "SHARD=1/3\n" ? 350 : c.common == "SHARD=1/2\n" ? 525 : kEvents;
      EXPECT_EQ(r.err, "waveform-extract: chosen by " + keys + ": " + std::to_string(stored + found) + " of " +
                           std::to_string(all) + " events; " + std::to_string(stored) + " stored, " +
                           std::to_string(found) + " found\n");
    }
  }
  // The runs did meet files of chosen wells and of wells not chosen.
  EXPECT_NE(full_runs[""].first.find("Found existing image file "), std::string::npos);
}

// The full run's lines, exactly, for a choice of no event but position
// 1000's neighbours: "Extracted 0" and "Extracted 1000" are said though
// neither event is chosen (position 0 is in W0, 1000 in no well).
TEST_F(Choice, ExtractedLinesOfPositionsNotChosen) {
  const auto r = run("IMAGE_DIR=" + (dir / "images").string() + "\nWELLS=W21\nTHREADS=2\n");
  EXPECT_EQ(r.out, "Extracted 0\nExtracted 1000\nExtraction script completed\n");
  EXPECT_EQ(r.err, "waveform-extract: chosen by WELLS: 45 of 1050 events; 45 stored, 0 found\n");
  std::size_t files = 0;
  for (const auto& [path, content] : snapshot(dir / "images"))
    if (content != "/") {
      ++files;
      EXPECT_NE(path.find("_W21_P1_"), std::string::npos) << path;
    }
  EXPECT_EQ(files, std::size_t{kPerWell});
}

// A name that the recording does not have ends the run before anything is
// written, with the key, the name and the recording's names (at most 20).
TEST_F(Choice, UnknownNamesEndTheRunBeforeAnyFile) {
  const struct {
    const char* keys;
    const char* name;
    std::string message;
  } cases[] = {
      {"POPULATIONS=P1,Live\n", "Live",
       "POPULATIONS names \"Live\", but no well of the recording has that population; its populations: \"P1\", "
       "\"Live/Singlets\", \"Dead cells\""},
      {"POPULATIONS=P1\nWELLS=W1,P1\n", "P1",
       "WELLS names \"P1\", but no well of the recording has that well; its wells: \"W0\", \"W1\", \"W2\", \"W3\", "
       "\"W4\", \"W5\", \"W6\", \"W7\", \"W8\", \"W9\", \"W10\", \"W11\", \"W12\", \"W13\", \"W14\", \"W15\", "
       "\"W16\", \"W17\", \"W18\", \"W19\" and 2 more"},
      {"WELLS=w1\n", "w1", "WELLS names \"w1\""},  // names are compared exactly
  };
  // A name that differs from one of the recording's only in letter case, or
  // writes its "/" as "_" as file names do, gets a hint at the end.
  const struct {
    const char* keys;
    const char* hint;
  } hints[] = {
      {"WELLS=w1\n", "; did you mean \"W1\"?"},
      {"POPULATIONS=live/singlets\n", "; did you mean \"Live/Singlets\"?"},
      {"POPULATIONS=Live_Singlets\n", "; did you mean \"Live/Singlets\"?"},
      {"POPULATIONS=DEAD CELLS\n", "; did you mean \"Dead cells\"?"},
      {"POPULATIONS=Live\n", "\"Dead cells\""},  // no hint: not the same letters
  };
  for (const auto& h : hints) {
    SCOPED_TRACE(h.keys);
    const std::vector<std::string> lines = fixture::lines(run("IMAGE_DIR=" + (dir / "images").string() + "\n" + h.keys).out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "MissingKey");
    EXPECT_TRUE(lines[3].ends_with(h.hint)) << lines[3];
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const fs::path images = dir / "images";
    const auto r = run("IMAGE_DIR=" + images.string() + "\n" + c.keys);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = fixture::lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "Exception in extraction script");
    EXPECT_EQ(lines[1], "MissingKey");
    EXPECT_EQ(lines[2], std::string("(\"") + c.name + "\")");
    EXPECT_TRUE(lines[3].starts_with(c.message)) << lines[3];
    EXPECT_FALSE(fs::exists(images));
  }
}

// An event not chosen is never read nor imaged: a payload that cannot be
// imaged ends the run of every event, and no run that leaves it out.
TEST(ChoiceSkips, EventsNotChosenAreNotImaged) {
  TempDir dir;
  RecordingBuilder rb;
  fixture::Bytes broken = varied_payload(1);
  broken.push_back(0);  // not a whole number of sample rows
  rb.add_event(1, varied_payload(0)).add_event(2, broken).add_event(3, varied_payload(2));
  rb.metadata()["wells"] = Json::array({Json{{"wellId", "A1"}, {"populationName", "Good"}, {"events", {0, 2}}},
                                        Json{{"wellId", "B1"}, {"populationName", "Bad"}, {"events", {1}}}});
  const std::string rec = (dir / "rec.wfm").string();
  rb.write(rec);
  const struct {
    const char* keys;
    const char* last_line;
    std::size_t files;
  } cases[] = {
      {"", "Format", 1},  // the kind line of the four-line report
      {"POPULATIONS=Good\n", "Extraction script completed", 2},
      {"WELLS=A1\nTHREADS=2\n", "Extraction script completed", 2},
      {"POPULATIONS=Bad\n", "Format", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const fs::path images = dir / "images", p = dir / "run.properties";
    fs::remove_all(images);
    std::ofstream(p, std::ios::binary) << "KPX_FILE=" << rec << "\nNUM_EVENTS=10\nIMAGE_DIR=" << images.string()
                                       << "\n" << c.keys;
    const auto r = run_tool(WFX_BINARY, {"--propertiesFile", p.string()});
    const std::vector<std::string> lines = fixture::lines(r.out);
    ASSERT_FALSE(lines.empty());
    const bool completed = lines.back() == "Extraction script completed";
    EXPECT_EQ(completed ? lines.back() : lines[lines.size() - 3], c.last_line) << r.out;
    std::size_t files = 0;
    for (const auto& [path, content] : snapshot(images)) files += content != "/";
    EXPECT_EQ(files, c.files);
  }
}

// waveform-info's populations count the events that POPULATIONS extracts.
TEST_F(Choice, WaveformInfoCountsWhatAPopulationExtracts) {
  const auto info = run_tool(WFX_BUILD_DIR "/waveform-info", {rec, "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  const nlohmann::json j = nlohmann::json::parse(info.out);
  ASSERT_EQ(j["populations"].size(), 3u);
  for (const auto& p : j["populations"]) {
    const std::string name = p["population_name"];
    SCOPED_TRACE(name);
    const fs::path images = dir / "images";
    fs::remove_all(images);
    fs::create_directories(images);
    run("IMAGE_DIR=" + images.string() + "\nIS_SORT=True\nPOPULATIONS=" + name + "\n");
    EXPECT_EQ(p["events"], std::distance(fs::directory_iterator(images), fs::directory_iterator()));
    EXPECT_EQ(p["wells"], p["well_ids"].size());
  }
}

// ---------------------------------------------------------------------------
// The progress line.

// Runs `program` with standard error on a pseudo-terminal and standard
// output into a file, or onto the terminal too when `out_file` is empty;
// gives what the terminal received. `watch`, when given, sees the program's
// id and what the terminal received so far after every read.
fixture::ToolRun run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                                 const fs::path& out_file,
                                 const std::function<void(pid_t, const std::string&)>& watch = {}) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = out_file.empty() ? slave : ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) _exit(126);
    ::dup2(out, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(slave);
  fixture::ToolRun r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      r.err.append(buf, static_cast<std::size_t>(n));
      if (watch) watch(pid, r.err);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has closed its side
    }
  }
  ::close(master);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (!out_file.empty()) {
    std::ifstream f(out_file, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return r;
}

// On a terminal the line is rewritten in place and ends with the run's
// figures and a line feed (the terminal shows it as CR LF); standard output
// is what it is without a terminal.
TEST_F(Choice, ProgressLineOnATerminalOnly) {
  const fs::path properties = dir / "p.properties", images = dir / "images";
  std::ofstream(properties, std::ios::binary) << "KPX_FILE=" << rec << "\nNUM_EVENTS=5000\nIMAGE_DIR="
                                              << images.string() << "\nPOPULATIONS=P1\nTHREADS=2\n";
  const std::vector<std::string> args = {"--propertiesFile", properties.string()};
  // Without a terminal: a run, then a rerun that finds every file. Standard
  // error gets only the choice's summary.
  const auto piped = run_tool(WFX_BINARY, args);
  const auto piped_rerun = run_tool(WFX_BINARY, args);
  const std::string summary = "waveform-extract: chosen by POPULATIONS: 360 of 1050 events; ";
  EXPECT_EQ(piped.err, summary + "360 stored, 0 found\n") << "no progress line without a terminal";
  EXPECT_EQ(piped_rerun.err, summary + "0 stored, 360 found\n");
  EXPECT_NE(piped_rerun.out.find("Found existing image file "), std::string::npos);

  fs::remove_all(images);
  const std::size_t p1 = 8 * kPerWell;  // wells 0, 3, ..., 21
  for (const bool rerun : {false, true}) {
    SCOPED_TRACE(rerun ? "rerun" : "first run");
    const auto r = run_on_terminal(WFX_BINARY, args, dir / "out.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, rerun ? piped_rerun.out : piped.out);
    ASSERT_TRUE(r.err.starts_with("\r")) << r.err;
    // The progress line, then the choice's summary.
    const std::string tail = (rerun ? piped_rerun.err : piped.err);
    ASSERT_TRUE(r.err.ends_with("\r\n" + tail.substr(0, tail.size() - 1) + "\r\n")) << r.err;
    const std::string line = r.err.substr(0, r.err.size() - tail.size() - 1);
    const std::string last = line.substr(line.rfind('\r', line.size() - 3) + 1);
    const std::string n = std::to_string(p1);
    const std::regex expected(n + " of " + n + R"( events \(100\.0%\)(, \d+ events/s)?, )" + (rerun ? "0" : n) +
                              " files written, " + (rerun ? n : "0") + " found *\r\n");
    EXPECT_TRUE(std::regex_match(last, expected)) << last;
  }
}

// A run that ends in an error ends its progress line too, with the counts
// of the events stored before the error, and the report starts on a line
// of its own; a share counts its own events.
TEST(ProgressLine, ARunThatEndsInAnErrorAndAShare) {
  TempDir dir;
  // 100 events; the one at position 80 is not a whole number of rows.
  RecordingBuilder rb;
  for (int p = 0; p < 100; ++p) {
    fixture::Bytes payload = varied_payload(p % 11);
    if (p == 80) payload.push_back(0);
    rb.add_event(static_cast<std::uint64_t>(p), payload);
  }
  const std::string rec = (dir / "rec.wfm").string();
  rb.write(rec);
  const struct {
    const char* name;
    const char* lines;
    const char* figures;  // the line's last counts
    const char* last;     // the last line of standard output
  } cases[] = {
      {"an error at position 80", "THREADS=2\n", "80 of 100 events \\(80\\.0%\\)", "Format"},
      {"share 1 of 2, with the error", "SHARD=1/2\nTHREADS=2\n", "30 of 50 events \\(60\\.0%\\)", "Format"},
      {"share 0 of 2", "SHARD=0/2\n", "50 of 50 events \\(100\\.0%\\)", "Extraction script completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path properties = dir / "p.properties", images = dir / "images";
    std::ofstream(properties, std::ios::binary) << "KPX_FILE=" << rec << "\nNUM_EVENTS=100\nIMAGE_DIR="
                                                << images.string() << "\n" << c.lines;
    const std::vector<std::string> args = {"--propertiesFile", properties.string()};
    fs::remove_all(images);
    const auto piped = run_tool(WFX_BINARY, args);
    const std::vector<std::string> piped_lines = fixture::lines(piped.out);
    ASSERT_FALSE(piped_lines.empty());
    EXPECT_EQ(piped_lines.size() >= 3 ? piped_lines[piped_lines.size() - 3] : piped_lines.back(), c.last) << piped.out;

    fs::remove_all(images);
    const auto r = run_on_terminal(WFX_BINARY, args, dir / "out.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, piped.out);
    ASSERT_TRUE(r.err.starts_with("\r")) << r.err;
    ASSERT_TRUE(r.err.ends_with("\r\n")) << r.err;
    const std::string last = r.err.substr(r.err.rfind('\r', r.err.size() - 3) + 1);
    const std::string done = std::string(c.figures).substr(0, std::string(c.figures).find(' '));
    const std::regex expected(std::string(c.figures) + R"((, \d+ events/s(, [^,]+ left)?)?, )" + done +
                              " files written, 0 found *\r\n");
    EXPECT_TRUE(std::regex_match(last, expected)) << last;

    // Standard output on the same terminal: its lines come after the
    // progress line has ended, each on a line of its own.
    fs::remove_all(images);
    const auto both = run_on_terminal(WFX_BINARY, args, {});
    EXPECT_EQ(both.status, 0);
    std::string out_on_terminal;
    for (const std::string& line : piped_lines) out_on_terminal += line + "\r\n";
    ASSERT_TRUE(both.err.ends_with("\r\n" + out_on_terminal)) << both.err;
    const std::string progress = both.err.substr(0, both.err.size() - out_on_terminal.size());
    EXPECT_TRUE(progress.starts_with("\r")) << progress;
    EXPECT_EQ(progress.find('\n'), progress.size() - 1) << "one progress line, ended once";
  }
}

// Interrupted on a terminal (SIGINT or SIGTERM), a run ends its progress
// line with what to do, and still stops at once, by the signal; the rerun
// writes what is missing and completes.
TEST(ProgressLine, InterruptedRunSaysSoAndStopsAtOnce) {
  TempDir dir;
  // Enough events that a run takes seconds: it is signalled at its first
  // line with events stored.
  RecordingBuilder rb;
  constexpr int kMany = 6000;
  for (int p = 0; p < kMany; ++p) rb.add_event(static_cast<std::uint64_t>(p + 1), varied_payload(p % 5));
  const std::string rec = (dir / "big.wfm").string();
  rb.write(rec);
  const fs::path properties = dir / "p.properties", images = dir / "images";
  std::ofstream(properties, std::ios::binary) << "KPX_FILE=" << rec << "\nNUM_EVENTS=" << kMany << "\nIMAGE_DIR="
                                              << images.string() << "\n";
  const std::vector<std::string> args = {"--propertiesFile", properties.string()};
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    fs::remove_all(images);
    bool sent = false;
    const auto r = run_on_terminal(WFX_BINARY, args, dir / "out.txt", [&](pid_t pid, const std::string& err) {
      if (!sent && std::regex_search(err, std::regex(R"(\r[1-9]\d* of )"))) {
        sent = true;
        ::kill(pid, sig);
      }
    });
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.status, 128 + sig) << "ended by the signal";
    // On a line of its own, after the counts (a terminal may have echoed
    // "^C" after them).
    ASSERT_TRUE(r.err.ends_with(" found\r\ninterrupted: run again to continue\r\n")) << r.err;
    EXPECT_EQ(r.out.find("Extraction script completed"), std::string::npos);
  }
  // The rerun completes, and the folder holds every event once.
  const auto rerun = run_tool(WFX_BINARY, args);
  EXPECT_EQ(fixture::lines(rerun.out).back(), "Extraction script completed");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(images)) files += e.is_regular_file();
  EXPECT_EQ(files, std::size_t{kMany});
}

// A choice that holds none of the run's events gets a warning naming the
// keys before the run, and its summary after; standard output is that of
// the run without a word about it.
TEST_F(Choice, EmptyChoiceIsWarnedAbout) {
  const auto r = run("IMAGE_DIR=" + (dir / "images").string() + "\nPOPULATIONS=P1\nWELLS=W1, W2\n");
  EXPECT_EQ(r.out, "Extracted 0\nExtracted 1000\nExtraction script completed\n");
  EXPECT_EQ(r.err,
            "waveform-extract: warning: no event of this run's 1050 is chosen by POPULATIONS=P1 and WELLS=W1, W2; "
            "nothing to extract\n"
            "waveform-extract: chosen by POPULATIONS and WELLS: 0 of 1050 events; 0 stored, 0 found\n");
  EXPECT_FALSE(fs::exists(dir / "images" / "00000000"));
}

// With containers the line counts the events as they go into their
// container, not only when it is put in place, and says what it did with
// containers: written, or kept as found.
TEST_F(Choice, ProgressLineCountsContainerEventsAsTheyGoIn) {
  const fs::path properties = dir / "p.properties", images = dir / "images";
  std::ofstream(properties, std::ios::binary) << "KPX_FILE=" << rec << "\nNUM_EVENTS=5000\nIMAGE_DIR="
                                              << images.string() << "\nOUTPUT=hdf5\n";
  const std::vector<std::string> args = {"--propertiesFile", properties.string()};
  const auto first = run_on_terminal(WFX_BINARY, args, dir / "out.txt");
  EXPECT_EQ(first.status, 0);
  // The first line is shown once the first event went into the container,
  // long before the container is put in place at the end of the run.
  EXPECT_TRUE(first.err.starts_with("\r1 of 1050 events (0.1%)")) << first.err;
  EXPECT_TRUE(first.err.ends_with(", 1 container written, 0 kept\r\n")) << first.err;
  EXPECT_NE(first.err.find("\r1050 of 1050 events (100.0%)"), std::string::npos) << first.err;
  const auto again = run_on_terminal(WFX_BINARY, args, dir / "out.txt");
  EXPECT_TRUE(again.err.ends_with(", 0 containers written, 1 kept\r\n")) << again.err;
}

TEST(ProgressText, Figures) {
  const struct {
    ProgressFigures f;
    const char* text;
  } cases[] = {
      {{0, 2000, "0 files written, 0 found", 0.0}, "0 of 2000 events (0.0%), 0 files written, 0 found"},
      {{500, 2000, "400 files written, 100 found", 10.0},
       "500 of 2000 events (25.0%), 50 events/s, 30 s left, 400 files written, 100 found"},
      {{20000, 100000, "20000 files written, 0 found", 400.0},
       "20000 of 100000 events (20.0%), 50 events/s, 26 min 40 s left, 20000 files written, 0 found"},
      // No rate and no time left before enough events and enough time:
      // one event after a second is no estimate of the run.
      {{1, 24000, "1 file written, 0 found", 1.0}, "1 of 24000 events (0.0%), 1 file written, 0 found"},
      {{5000, 24000, "5000 files written, 0 found", 2.0}, "5000 of 24000 events (20.8%), 5000 files written, 0 found"},
      {{99, 24000, "99 files written, 0 found", 60.0}, "99 of 24000 events (0.4%), 99 files written, 0 found"},
      {{100, 24000, "100 files written, 0 found", 3.0},
       "100 of 24000 events (0.4%), 33 events/s, 11 min 57 s left, 100 files written, 0 found"},
      {{3000, 10000, "3000 files written, 0 found", 30.0},
       "3000 of 10000 events (30.0%), 100 events/s, 1 min 10 s left, 3000 files written, 0 found"},
      {{7, 7, "0 files written, 7 found", 2.0}, "7 of 7 events (100.0%), 4 events/s, 0 files written, 7 found"},
      {{0, 0, "0 files written, 0 found", 0.5}, "0 of 0 events (100.0%), 0 files written, 0 found"},
      // The rate up to the last time the count grew; the time left counts
      // down from there while nothing more is stored (a burst is awaited).
      {{500, 2000, "500 files written, 0 found", 10.0, 4.0},
       "500 of 2000 events (25.0%), 50 events/s, 26 s left, 500 files written, 0 found"},
      {{500, 2000, "500 files written, 0 found", 10.0, 40.0},
       "500 of 2000 events (25.0%), 50 events/s, 0 s left, 500 files written, 0 found"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_text(c.f), c.text);
}

// ---------------------------------------------------------------------------
// contact-sheet --recording draws what a sheet of the extracted files shows.

TEST_F(Choice, ContactSheetFromARecording) {
  const std::string sheet = WFX_BUILD_DIR "/contact-sheet";
  const fs::path images = dir / "images";
  ASSERT_EQ(fixture::lines(run("IMAGE_DIR=" + images.string() + "\nPOPULATIONS=Dead cells\nWELLS=W5,W8\n").out).back(),
            "Extraction script completed");
  // The TIFF files' wells and populations from the recording: their names
  // do not hold them exactly.
  const auto from_files =
      run_tool(sheet, {"--events", "50", "--recording", rec, images.string(), (dir / "files.pgm").string()});
  ASSERT_EQ(from_files.status, 0) << from_files.err;
  const auto from_rec = run_tool(sheet, {"--events", "50", "--recording", rec, "--population", "Dead cells", "--well",
                                         "W5, W8", (dir / "rec.pgm").string()});
  ASSERT_EQ(from_rec.status, 0) << from_rec.err;
  EXPECT_EQ(from_rec.out, from_files.out.substr(0, from_files.out.find(" to ")) + " to " + (dir / "rec.pgm").string() +
                              "\n");
  EXPECT_NE(from_rec.out.find("of 50 events x 1 pages"), std::string::npos) << from_rec.out;
  EXPECT_EQ(fixture::read_file(dir / "rec.pgm"), fixture::read_file(dir / "files.pgm"));

  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } bad[] = {
      {{"--recording", rec, "--population", "Nope", "x.png"}, 1, "contact-sheet: MissingKey: --population names \"Nope\""},
      {{"--recording", rec, "--population", "P1", "--well", "W1", "x.png"}, 1, "contact-sheet: no event of"},
      {{"--population", "P1", images.string(), "x.png"}, 2, "contact-sheet: --population and --well need --recording"},
      {{"--recording", rec, images.string(), "x.png", "y.png"}, 2, "contact-sheet: expected [IMAGES] OUTPUT"},
      {{"--recording", (dir / "missing.wfm").string(), "x.png"}, 1, "contact-sheet: IO: "},
  };
  for (const auto& c : bad) {
    const auto r = run_tool(sheet, c.args, dir.path());
    SCOPED_TRACE(c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_FALSE(fs::exists(dir / "x.png"));
  }
}

}  // namespace
}  // namespace wfx
