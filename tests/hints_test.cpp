// The hints appended to the messages about a missing key or a path that
// cannot be used: what the user probably wrote instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "driver/hints.h"
#include "export/output.h"
#include "fixture/recording_builder.h"
#include "fixture/run_tool.h"

namespace wfx {
namespace {

// A key found in the properties counts as a likely typo when, letter case aside, it is one
// insertion, deletion or replacement away from the wanted key. So num_event still leads to
// NUM_EVENTS, while KPX_FIEL needs two replacements and gets no hint. The distance is in
// characters, not bytes: É takes two bytes in UTF-8, yet NUM_ÉVENTS counts as one replacement. If
// the wanted key is present, the result is empty even with a near miss beside it.
TEST(MissingKeyHint, NamesTheKeyThatWasMeant) {
  // These three bytes are the UTF-8 byte-order mark. With the mark in front, the rest of the key
  // has to match exactly: mark plus KPX_FLE gives no hint, since the two slips are not combined.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    Properties props;
    const char* key;
    std::string expected;
  } cases[] = {
      {"byte-order mark before the first key", {{bom + "KPX_FILE", "a.wfm"}, {"NUM_EVENTS", "1"}}, "KPX_FILE",
       " (found KPX_FILE behind a byte-order mark: the file begins with a byte-order mark (EF BB BF), which stays "
       "part of the first key; save the file without it)"},
      {"letter case", {{"Image_Dir", "out"}}, "IMAGE_DIR", " (found Image_Dir: a typo?)"},
      {"one letter deleted", {{"KPX_FLE", "a.wfm"}}, "KPX_FILE", " (found KPX_FLE: a typo?)"},
      {"one letter inserted", {{"KPX_FILES", "a.wfm"}}, "KPX_FILE", " (found KPX_FILES: a typo?)"},
      {"one letter inserted in front", {{"XKPX_FILE", "a.wfm"}}, "KPX_FILE", " (found XKPX_FILE: a typo?)"},
      {"one letter replaced", {{"NUM_EVENTZ", "1"}}, "NUM_EVENTS", " (found NUM_EVENTZ: a typo?)"},
      {"one non-ASCII letter replaced", {{"NUM_ÉVENTS", "1"}}, "NUM_EVENTS", " (found NUM_ÉVENTS: a typo?)"},
      {"case and one deletion", {{"num_event", "1"}}, "NUM_EVENTS", " (found num_event: a typo?)"},
      {"the hint skips unrelated keys", {{"A", "1"}, {"KPX_FLE", "a.wfm"}, {"Z", "2"}}, "KPX_FILE",
       " (found KPX_FLE: a typo?)"},
      {"two letters swapped are two edits", {{"KPX_FIEL", "a.wfm"}}, "KPX_FILE", ""},
      {"two deletions", {{"KPX_FE", "a.wfm"}}, "KPX_FILE", ""},
      {"two insertions", {{"KPX_FILESS", "a.wfm"}}, "KPX_FILE", ""},
      {"byte-order mark and a typo", {{bom + "KPX_FLE", "a.wfm"}}, "KPX_FILE", ""},
      {"the key is there", {{"KPX_FILE", "a.wfm"}, {"KPX_FLE", "b.wfm"}}, "KPX_FILE", ""},
      {"no keys at all", {}, "IMAGE_DIR", ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case, each
  // with its name from the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missing_key_hint(c.props, c.key), c.expected);
  }
}

// The tolerance is wider here than for a missing key: two edits still give a suggestion. SHRAD
// becomes SHARD by two replacements and IS_SORTED loses two letters, while SHARDXYZ has three too
// many and stays silent. #NUM_EVENTS is a single insertion away from NUM_EVENTS, but it too must
// give no warning.
TEST(PropertiesWarnings, NameTheKeyOrValueThatWasMeant) {
  const auto unknown = [](const char* key, const char* meant) {
    return "waveform-extract: warning: the key " + std::string(key) + " is not known and is ignored; did you mean " +
           meant + "?";
  };
  // This warning is about the value of a correctly spelled key. It is expected for spellings that
  // mean yes, such as true, 1 or yes; False, no and an empty value already say what the run will
  // do, so they stay silent.
  const auto sort = [](const char* value) {
    return "waveform-extract: warning: IS_SORT=" + std::string(value) +
           " is not sort mode, only the exact value True is; did you mean IS_SORT=True?";
  };
  // These three keys produce no warnings by themselves, as the first case checks, so a warning in
  // a later case comes from the keys added to them.
  const Properties run = {{"KPX_FILE", "a.wfm"}, {"IMAGE_DIR", "out"}, {"NUM_EVENTS", "50"}};
  // The extra keys arrive by value and are completed with the base keys. No case repeats a base
  // key, so the merge never has to choose between two values.
  const auto with = [&](Properties extra) {
    extra.insert(run.begin(), run.end());
    return extra;
  };
  struct Case {
    const char* name;
    Properties props;
    std::vector<std::string> expected;
  } cases[] = {
      {"the plain keys", run, {}},
      {"every known key", with({{"IS_SORT", "True"}, {"THREADS", "2"}, {"SHARD", "0/2"}, {"OUTPUT", "tiff"},
                                {"COMPRESSION", "none"}, {"POPULATIONS", "P1"}, {"WELLS", "A01"}}),
       {}},
      {"one letter deleted", with({{"THREAD", "2"}}), {unknown("THREAD", "THREADS")}},
      {"one letter inserted", with({{"SHARDS", "0/2"}}), {unknown("SHARDS", "SHARD")}},
      {"letter case alone", with({{"Threads", "2"}}), {unknown("Threads", "THREADS")}},
      {"two letters", with({{"SHRAD", "0/2"}, {"THREADSS", "1"}}),
       {unknown("SHRAD", "SHARD"), unknown("THREADSS", "THREADS")}},
      {"a key of the output choices", with({{"COMPRESION", "zstd"}, {"OUTPUTS", "h5"}}),
       {unknown("COMPRESION", "COMPRESSION"), unknown("OUTPUTS", "OUTPUT")}},
      {"a key of the selections", with({{"POPULATION", "P1"}, {"WELL", "A01"}}),
       {unknown("POPULATION", "POPULATIONS"), unknown("WELL", "WELLS")}},
      {"IS_SORT mistyped", with({{"IS_SORTED", "True"}}), {unknown("IS_SORTED", "IS_SORT")}},
      {"three letters off", with({{"THR", "2"}, {"SHARDXYZ", "1/2"}}), {}},
      {"unrelated keys", with({{"COMMENT", "x"}, {"#NUM_EVENTS", "5"}}), {}},
      {"IS_SORT true", with({{"IS_SORT", "true"}}), {sort("true")}},
      {"IS_SORT TRUE", with({{"IS_SORT", "TRUE"}}), {sort("TRUE")}},
      {"IS_SORT 1", with({{"IS_SORT", "1"}}), {sort("1")}},
      {"IS_SORT yes", with({{"IS_SORT", "yes"}}), {sort("yes")}},
      {"IS_SORT Yes", with({{"IS_SORT", "Yes"}}), {sort("Yes")}},
      {"IS_SORT False", with({{"IS_SORT", "False"}}), {}},
      {"IS_SORT empty", with({{"IS_SORT", ""}}), {}},
      {"IS_SORT no", with({{"IS_SORT", "no"}}), {}},
  };
  // Whole vectors are compared, so a surplus, missing or reordered warning fails the case. Where
  // two warnings are expected they stand in ascending key order, for example COMPRESION before
  // OUTPUTS.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(properties_warnings(c.props), c.expected);
  }
}

// Two patterns lead to the hint: the same quote character at both ends of a value of at least two
// characters, and a # that follows a space or a tab. Quotes in the middle of a name do not count,
// because they can belong to a real path.
TEST(PathHint, QuotesAndCommentsThatStayInTheValue) {
  const std::string hint = " (quotes and comments are not removed from properties values)";
  // The hint has one fixed text whichever pattern matched, so a flag per case is enough.
  struct Case {
    std::string value;
    bool hinted;
  } cases[] = {
      {"\"/data/run42.wfm\"", true},
      {"'/data/run42.wfm'", true},
      {"\"\"", true},
      {"/data/run42.wfm # the second run", true},
      {"/data/run42.wfm\t# the second run", true},
      {"/data/run42.wfm", false},
      {"", false},
      {"\"", false},                 // one quote is not a pair
      {"\"/data/run42.wfm'", false},  // different quote characters
      {"/data/my \"best\" run.wfm", false},
      {"/data/run#42.wfm", false},    // a # inside a name is an ordinary letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(path_hint(c.value), c.hinted ? hint : "");
  }
}

// A value of OUTPUT or COMPRESSION that is refused gets the valid value it
// probably means: the same letters in other case, or a common other name.
TEST(ValueHint, NamesTheValueThatWasMeant) {
  // Unlike the key hints, this one works without an edit distance: hdf55 is one letter too long
  // and gets nothing, whereas hdf and tif are accepted as other names. Those names ignore case as
  // well, so H5 and GZIP work like h5 and gzip. The key decides which names apply: gzip means
  // deflate under COMPRESSION and nothing under OUTPUT.
  const struct {
    const char* key;
    const char* value;
    const char* hint;
  } cases[] = {
      {"OUTPUT", "HDF5", "; did you mean OUTPUT=hdf5?"},
      {"OUTPUT", "Hdf5", "; did you mean OUTPUT=hdf5?"},
      {"OUTPUT", "h5", "; did you mean OUTPUT=hdf5?"},
      {"OUTPUT", "H5", "; did you mean OUTPUT=hdf5?"},
      {"OUTPUT", "hdf", "; did you mean OUTPUT=hdf5?"},
      {"OUTPUT", "TIFF", "; did you mean OUTPUT=tiff?"},
      {"OUTPUT", "tif", "; did you mean OUTPUT=tiff?"},
      {"COMPRESSION", "Deflate", "; did you mean COMPRESSION=deflate?"},
      {"COMPRESSION", "gzip", "; did you mean COMPRESSION=deflate?"},
      {"COMPRESSION", "GZIP", "; did you mean COMPRESSION=deflate?"},
      {"COMPRESSION", "zlib", "; did you mean COMPRESSION=deflate?"},
      {"COMPRESSION", "NONE", "; did you mean COMPRESSION=none?"},
      // No hint: a valid value, a value of the other key, or no likeness.
      {"OUTPUT", "hdf5", ""},
      {"OUTPUT", "gzip", ""},
      {"COMPRESSION", "h5", ""},
      {"OUTPUT", "png", ""},
      {"OUTPUT", "hdf55", ""},
      {"OUTPUT", "", ""},
      {"WELLS", "h5", ""},
  };
  // The trace shows key and value together because the same value, such as h5 or gzip, occurs
  // under more than one key.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(value_hint(c.key, c.value), c.hint);
  }
}

// Through the tool: the refusals of OUTPUT and COMPRESSION end with their
// hint, and an images folder that is a file is reported as not a folder,
// wherever the run first needs it (a bucket folder, sort mode, containers).
TEST(ValueHint, RefusalsInTheRunReport) {
  // The recording holds two events, matching the NUM_EVENTS=2 written below, so the cases differ
  // only in the lines they add.
  fixture::TempDir dir;
  fixture::RecordingBuilder rb;
  rb.add_event(1, fixture::varied_payload(0)).add_event(2, fixture::varied_payload(1));
  const std::string rec = (dir / "rec.wfm").string();
  rb.write(rec);
  const std::string file = (dir / "afile").string();
  // The temporary stream is closed at the end of the statement, so the file exists as a regular
  // file before the tool runs.
  std::ofstream(file) << "not a folder";
  // Only the end of the last line is compared. The first folder case also pins the bucket folder
  // 00000000 that could not be created; the sort mode and container cases start at the colon and
  // leave open what was being created.
  const struct {
    std::string keys;
    std::string kind, last_line_end;
  } cases[] = {
      {"IMAGE_DIR=out\nOUTPUT=HDF5\n", "Conversion", "not \"HDF5\"; did you mean OUTPUT=hdf5?"},
      {"IMAGE_DIR=out\nOUTPUT=hdf5\nCOMPRESSION=gzip\n", "Conversion",
       "not \"gzip\"; did you mean COMPRESSION=deflate?"},
      {"IMAGE_DIR=" + file + "\n", "IO",
       "cannot create folder \"" + file + "/00000000\": \"" + file + "\" is not a folder"},
      {"IMAGE_DIR=" + file + "\nIS_SORT=True\n", "IO", ": \"" + file + "\" is not a folder"},
      {"IMAGE_DIR=" + file + "\nOUTPUT=hdf5\n", "IO", ": \"" + file + "\" is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::filesystem::path props = dir / "run.properties";
    // Each case overwrites the same properties file. The stream is a temporary, so its text is
    // flushed and closed before the tool reads it.
    std::ofstream(props, std::ios::binary) << "KPX_FILE=" << rec << "\nNUM_EVENTS=2\n" << c.keys;
    const fixture::ToolRun r = fixture::run_tool(WFX_BINARY, {"--propertiesFile", props.string()}, dir.path());
    const std::vector<std::string> lines = fixture::lines(r.out);
    // This has to be an ASSERT: the checks below index up to lines[3], which would be out of range
    // in a shorter report. A failure ends the whole test, so later cases do not run, and the full
    // output is printed.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "Exception in extraction script");
    EXPECT_EQ(lines[1], c.kind);
    EXPECT_TRUE(lines[3].ends_with(c.last_line_end)) << lines[3];
  }
}

}  // namespace
}  // namespace wfx
