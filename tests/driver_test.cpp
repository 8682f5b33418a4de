// The command line, the properties file, decimal integer text and the run
// report, mostly through the built binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "driver/properties.h"
#include "common/errors.h"
#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"
#include "common/text.h"

namespace wfx {
namespace {

using fixture::lines;
using fixture::RecordingBuilder;
using fixture::run_tool;
using fixture::TempDir;

// Most tests run the built binary through run_tool and judge it by exit status, stdout and stderr,
// while the properties reader and the decimal parser are also called directly. Input files are
// written by write_text into a TempDir, in binary mode, so that carriage returns and invalid bytes
// reach the reader unchanged. The Run fixture builds a recording first; its tests then write a
// properties file that names it and look at the lines printed. Three statuses are expected: 2 for
// a command line that does not parse, 1 for a properties file that cannot be read, and 0 for a run
// that got past both, even when it ends in an exception report.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  // The stream closes when the function returns, so the text is on file before a caller starts the
  // tool or the reader.
  f << text;
}

// Each row is one command line. A long option may be shortened ("--he", "--prop=...") but its case
// counts, and an empty path is the same as none: the version text is printed. The readable files
// p1 and p2 are empty, so a run on one of them ends in the exception report, still with status 0.
TEST(CommandLine, OptionsHelpAndUsageErrors) {
  TempDir dir;
  write_text(dir / "p1", "");
  write_text(dir / "p2", "");
  const std::string p1 = (dir / "p1").string(), p2 = (dir / "p2").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_starts;  // expected start of stdout ("" for empty)
    // In this table stderr is empty exactly for the rows with status 0.
    bool err_empty;
  } cases[] = {
      {{}, 0, "Version: 1.1\n", true},
      {{"--propertiesFile", ""}, 0, "Version: 1.1\n", true},
      {{"--propertiesFile="}, 0, "Version: 1.1\n", true},
      {{"--propertiesFile", p1, "--propertiesFile="}, 0, "Version: 1.1\n", true},  // the last one counts
      {{"-h"}, 0, "usage:", true},
      {{"--help"}, 0, "usage:", true},
      {{"--he"}, 0, "usage:", true},
      {{"--propertiesFile", p1}, 0, "Exception in extraction script\n", true},
      {{"--prop=" + p1}, 0, "Exception in extraction script\n", true},
      {{"--p", p1}, 0, "Exception in extraction script\n", true},
      {{"--PropertiesFile", p1}, 2, "", false},
      {{"positional"}, 2, "", false},
      {{"--propertiesFile"}, 2, "", false},
      {{"--propertiesFile", "-x"}, 2, "", false},
      {{"--bogus"}, 2, "", false},
      {{"-x"}, 2, "", false},
      {{"--"}, 2, "", false},
      {{"--propertiesFile=-x"}, 1, "", false},       // a path that cannot be read
      {{"--propertiesFile", " "}, 1, "", false},     // one blank is a path
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets keep empty and blank arguments visible: the second row is shown as
    // "[--propertiesFile] [] ".
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    const auto r = run_tool(WFX_BINARY, c.args);
    EXPECT_EQ(r.status, c.status);
    // Compares just the beginning, cut to the expected length. With an empty expectation this
    // holds for whatever was printed, so the next check demands empty output for those rows.
    EXPECT_EQ(r.out.substr(0, std::string(c.out_starts).size()), c.out_starts);
    if (std::string(c.out_starts).empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err.empty(), c.err_empty) << r.err;
    // A usage error is held to exactly two lines, the first beginning with "usage: ". The rows
    // with status 1 need no more than some text on stderr.
    if (c.status == 2) {
      EXPECT_EQ(lines(r.err).size(), 2u);
      EXPECT_EQ(r.err.rfind("usage: ", 0), 0u);
    }
  }
  const auto help = run_tool(WFX_BINARY, {"--help"});
  EXPECT_NE(help.out.find("Extract"), std::string::npos);
  EXPECT_NE(help.out.find("--propertiesFile"), std::string::npos);
  EXPECT_NE(help.out.find("-h, --help"), std::string::npos);
  // After the options: every properties key on a line of its own, and
  // where to read more.
  const std::vector<std::string> help_lines = lines(help.out);
  // The key search below starts at this line, so a key mentioned earlier in the help does not
  // count.
  const auto options_end = std::find(help_lines.begin(), help_lines.end(), "  --propertiesFile PROPERTIESFILE");
  ASSERT_NE(options_end, help_lines.end()) << help.out;
  for (const std::string key : {"KPX_FILE", "IMAGE_DIR", "NUM_EVENTS", "IS_SORT", "THREADS", "SHARD", "OUTPUT", "COMPRESSION",
                                "POPULATIONS", "WELLS"}) {
    // The two leading blanks and the one behind the key pin the whole word at the start of a line:
    // a line for a longer key beginning with "OUTPUT" would not pass for OUTPUT.
    const auto line = std::find_if(options_end, help_lines.end(),
                                   [&](const std::string& l) { return l.rfind("  " + key + " ", 0) == 0; });
    EXPECT_NE(line, help_lines.end()) << key;
  }
  EXPECT_NE(help.out.find("README.md"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

// The first file is readable and empty; alone it would give the exception report on stdout and
// status 0. Status 1 with empty stdout therefore shows that the second path was the one used.
TEST(CommandLine, LastPropertiesFileWins) {
  TempDir dir;
  write_text(dir / "a", "");
  const auto r = run_tool(WFX_BINARY, {"--propertiesFile", (dir / "a").string(), "--propertiesFile",
                                       (dir / "missing").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

// The whole map is compared, so a surplus key fails as well as a wrong value. Trimming reaches
// both sides of the split: "  IS_SORT \t=  True  " becomes IS_SORT and True, while blanks inside a
// key or value stay.
TEST(Properties, LinesKeysAndValues) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    Properties expected;
  } cases[] = {
      {"lone carriage returns", "A=1\rB=2\rC=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"CR LF and LF", "A=1\r\nB=2\n\nC=3\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"split at the first =", "URL=a=b=c", {{"URL", "a=b=c"}}},
      {"blanks around", "  IS_SORT \t=  True  ", {{"IS_SORT", "True"}}},
      {"inner blanks stay", "A B = x  y", {{"A B", "x  y"}}},
      {"later line wins", "A=1\nA=2", {{"A", "2"}}},
      {"no = is skipped", "[section]\n# comment\nA=1", {{"A", "1"}}},
      {"comment-like key", "#A=1", {{"#A", "1"}}},
      {"empty key", "=x", {{"", "x"}}},
      {"quotes and backslashes stay", "A=\"x\\y\"", {{"A", "\"x\\y\""}}},
      {"byte-order mark stays in the key", "\xEF\xBB\xBF" "A=1\nB=2", {{"\xEF\xBB\xBF" "A", "1"}, {"B", "2"}}},
      {"Unicode white space trimmed", "\xE3\x80\x80" "A\xC2\xA0=\xE2\x80\x83" "1\xC2\x85", {{"A", "1"}}},
      {"case counts", "a=1\nA=2", {{"a", "1"}, {"A", "2"}}},
      {"empty value", "A=", {{"A", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the file again truncates it, so nothing of the previous row's text is left.
    write_text(dir / "p", c.text);
    EXPECT_EQ(readProperties((dir / "p").string()), c.expected);
  }
}

// Two kinds of failure are told apart: content that is not UTF-8 raises FormatError, and a path
// that cannot be read as a file raises IOError.
TEST(Properties, UnreadableFilesRaise) {
  TempDir dir;
  // The byte 0xFF occurs in no valid UTF-8 sequence.
  write_text(dir / "bad", "A=\xFF\n");
  EXPECT_THROW(readProperties((dir / "bad").string()), FormatError);
  EXPECT_THROW(readProperties((dir / "missing").string()), IOError);
  EXPECT_THROW(readProperties(dir.path().string()), IOError);  // a folder
}

// The parser separates form from range. Text that is no whole number gives no value, while a
// number too large for 64 bits gives a value that clamped() pulls to the nearest limit. Digits of
// other scripts count and may be mixed with ASCII ones ("1" and an Arabic-Indic three give 13); a
// single underscore may stand between digits, but not at an end or doubled.
TEST(DecimalText, Grammar) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int64_t> clamped;  // no value: not a whole number
  } cases[] = {
      {"3", 3}, {"+3", 3}, {"-3", -3}, {"007", 7}, {"1_000", 1000}, {" 42\t", 42}, {"\xE3\x80\x80" "5", 5},
      {"\xD9\xA3", 3}, {"\xEF\xBC\x92", 2}, {"1\xD9\xA3", 13}, {"-0", 0},
      {"9223372036854775807", kMax}, {"9223372036854775808", kMax}, {"-9223372036854775808", kMin},
      {"123456789012345678901234567890", kMax}, {"-123456789012345678901234567890", kMin},
      {"", std::nullopt}, {" ", std::nullopt}, {"3.0", std::nullopt}, {"1e3", std::nullopt},
      {"0x10", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt},
      {"+-1", std::nullopt}, {"--1", std::nullopt}, {"- 1", std::nullopt}, {"1 0", std::nullopt},
      {"+", std::nullopt}, {"+_1", std::nullopt}, {"\xC2\xB2", std::nullopt} /* superscript two: not Nd */,
      {"\xE2\x85\xA0", std::nullopt} /* Roman numeral one: Nl */,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_decimal_utf8(c.text);
    // Must stop the test on a mismatch, because the branch below dereferences the expected value
    // once the parser has returned one.
    ASSERT_EQ(v.has_value(), c.clamped.has_value());
    if (v) {
      EXPECT_EQ(v->clamped(), *c.clamped);
    }
  }
  // 2^63 is one above the largest 64-bit value, so exact() has nothing to return although
  // clamped() does; -2^63 is the smallest value and still fits.
  EXPECT_EQ(parse_decimal_utf8("9223372036854775808")->exact(), std::nullopt);
  EXPECT_EQ(parse_decimal_utf8("-9223372036854775808")->exact(), kMin);
}

// A run through the binary on a fixture recording.
class Run : public ::testing::Test {
 protected:
  TempDir dir;
  std::string recording;

  // Builds a recording with one event. The null phasor entry makes the reader print one line, so
  // in tests that use this recording unchanged, the report or progress lines start at index 1.
  void SetUp() override {
    RecordingBuilder rb;
    rb.add_event(1, fixture::samples_payload(std::vector<std::vector<std::uint16_t>>(8, {1, 2})));
    rb.metadata()["lasers"][0]["intrinsicPhasors"]["5"] = nullptr;  // prints one conversion message
    recording = (dir / "rec.wfm").string();
    rb.write(recording);
  }
  // Overwrites run.properties on each call, so a later run in the same test sees none of the
  // earlier settings.
  fixture::ToolRun run(const std::string& properties) {
    write_text(dir / "run.properties", properties);
    return run_tool(WFX_BINARY, {"--propertiesFile", (dir / "run.properties").string()}, dir.path());
  }
};

// The status is 0 and stderr empty for every row, so stdout alone tells success from failure. The
// row with two faults fixes the order of checks: a missing KPX_FILE is reported before the
// malformed NUM_EVENTS.
TEST_F(Run, OutcomesAndReports) {
  struct Case {
    const char* name;
    std::string properties;
    std::vector<std::string> tail;  // expected last lines of stdout
  } cases[] = {
      {"nothing to export", "KPX_FILE=" + recording + "\nNUM_EVENTS=0\n", {"Extraction script completed"}},
      {"negative count without IMAGE_DIR", "KPX_FILE=" + recording + "\nNUM_EVENTS=-5", {"Extraction script completed"}},
      {"huge negative count", "KPX_FILE=" + recording + "\nNUM_EVENTS=-1" + std::string(40, '0'),
       {"Extraction script completed"}},
      {"KPX_FILE absent and NUM_EVENTS malformed", "NUM_EVENTS=x",
       {"Exception in extraction script", "MissingKey", "(\"KPX_FILE\")"}},
      {"NUM_EVENTS absent", "KPX_FILE=" + recording,
       {"Exception in extraction script", "MissingKey", "(\"NUM_EVENTS\")"}},
      {"NUM_EVENTS a fraction", "KPX_FILE=" + recording + "\nNUM_EVENTS=3.0",
       {"Exception in extraction script", "Conversion", "(\"3.0\")"}},
      {"waveform file missing", "KPX_FILE=" + (dir / "nope.wfm").string() + "\nNUM_EVENTS=1",
       {"Exception in extraction script", "IO"}},
      // The system call would stop at the NUL and open the recording.
      {"NUL inside the recording's path", "KPX_FILE=" + recording + std::string("\0.gone", 6) + "\nNUM_EVENTS=1",
       {"Exception in extraction script", "IO", "(\"" + recording + "\\u0000.gone\")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.properties);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto got = lines(r.out);
    const bool report = c.tail.front() == "Exception in extraction script";
    // Must stop the test here: with fewer lines the unsigned subtraction below would wrap to a
    // huge index.
    ASSERT_GE(got.size(), report ? 4u : 1u) << r.out;
    // A report is the last four lines, a completion the last one. With five lines and a report,
    // comparison starts at index 1; a tail shorter than four leaves the remaining report lines
    // unchecked.
    const std::size_t first = got.size() - (report ? 4 : 1);
    for (std::size_t i = 0; i < c.tail.size(); ++i) EXPECT_EQ(got[first + i], c.tail[i]);
    EXPECT_EQ(r.out.back(), '\n');
  }
  // The reader's conversion message comes before the report or completion.
  const auto r = run("KPX_FILE=" + recording + "\nNUM_EVENTS=0\n");
  EXPECT_EQ(lines(r.out).size(), 2u);
}

// The count is a 1 followed by 30 zeros, far beyond 64 bits. It must act as "all events" and not
// as a conversion error, so the single event is exported and the run completes.
TEST_F(Run, ExportsEveryEventForAHugeCount) {
  const auto r = run("KPX_FILE=" + recording + "\nIMAGE_DIR=" + (dir / "out").string() + "\nNUM_EVENTS=1" +
                     std::string(30, '0') + "\nIS_SORT=true\n");
  const auto got = lines(r.out);
  ASSERT_EQ(got.size(), 3u) << r.out;  // phasor message, progress line, completion
  EXPECT_EQ(got[1], "Extracted 0");
  EXPECT_EQ(got[2], "Extraction script completed");
  // IS_SORT must be exactly "True": lower case files into bucket folders.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out" / "00000000" / "R1_A01_P1_00000000.tiff"));
}

TEST_F(Run, MissingImagesFolderEndsTheRunBeforeAnyWrite) {
  const auto before = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  const auto r = run("KPX_FILE=" + recording + "\nNUM_EVENTS=3\nIS_SORT = True \n");
  const auto got = lines(r.out);
  // One conversion message and the four report lines; there is no progress line, since the first
  // event already fails.
  ASSERT_EQ(got.size(), 5u) << r.out;
  EXPECT_EQ(got[1], "Exception in extraction script");
  EXPECT_EQ(got[3], "(\"IMAGE_DIR\")");
  // Only the properties file was added to the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), before + 1);
}

// Line breaks and control characters in an error's argument must come out escaped, or the report
// would have more than four lines. The recording is written anew from a fresh builder without the
// null phasor, so no message precedes the report.
TEST_F(Run, ReportLinesNeverSpanTwoLines) {
  RecordingBuilder rb;
  rb.metadata()["namesForImageChannels"]["a\nb\rc\x01"] = "x";
  rb.write(recording);
  const auto r = run("KPX_FILE=" + recording + "\nNUM_EVENTS=1");
  const auto got = lines(r.out);
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_EQ(got[1], "Conversion");
  EXPECT_EQ(got[2], "(\"a\\nb\\rc\\u0001\")");
}

TEST_F(Run, UnreadablePropertiesFile) {
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so the text is invalid at
  // that point.
  write_text(dir / "bad.properties", "KPX_FILE=\xC3\x28");
  const auto bad = run_tool(WFX_BINARY, {"--propertiesFile", (dir / "bad.properties").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("bad.properties"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("is not valid UTF-8"), std::string::npos) << bad.err;
  // A folder as the properties file ends the same way as invalid text: status 1, nothing on stdout
  // and the path named on stderr.
  const auto folder = run_tool(WFX_BINARY, {"--propertiesFile", dir.path().string()});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.out, "");
  EXPECT_NE(folder.err.find(dir.path().string()), std::string::npos) << folder.err;
}

}  // namespace
}  // namespace wfx
