// The recording reader: byte layout rules, event table, metadata parsing and
// the settings derived from them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixture/events.h"
#include "common/errors.h"
#include "fixture/recording_builder.h"
#include "imaging/reconstructor.h"
#include "reader/format.h"
#include "reader/recording.h"

namespace wfx {
namespace {

using fixture::Bytes;
using fixture::channel_numbers;
using fixture::event_at;
using fixture::event_with_id;
using fixture::wells_by_index;
using fixture::RecordingBuilder;
using fixture::TempDir;

// Each test builds a recording in memory with RecordingBuilder, damages or edits it as bytes or as
// metadata, writes it to the temporary folder and reads it back. Recording::read_raw serves tests
// of the byte layout, whose files may have no usable metadata; open() goes through the
// constructor, which also parses the metadata and derives the settings, and so can throw. Tests of
// failures wrap that call in error_of and compare the error's kind and first argument. The
// reader's messages collect in `out`.
class ReaderTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::ostringstream out;

  // With the default name, a later call in the same test writes to the same path. Pass another
  // name when a recording opened earlier must keep its file, as the cut tables below do.
  std::string write(const Bytes& b, const std::string& name = "rec.wfm") {
    const auto p = dir / name;
    fixture::write_file(p, b);
    return p.string();
  }
  // Writes the bytes and constructs the reader in one step, so an error from the constructor
  // leaves through this call. The pointer lets a test declare its reader first and fill it inside
  // error_of.
  std::unique_ptr<Recording> open(const Bytes& b) { return std::make_unique<Recording>(write(b), out); }
  // The builder with one small valid event.
  static RecordingBuilder one_event() {
    RecordingBuilder rb;
    // Eight rows of two 16-bit samples fit the builder's defaults, which the tests below read back
    // as 8 samples per row and 2 channels.
    rb.add_event(1, fixture::samples_payload(std::vector<std::vector<std::uint16_t>>(8, {1, 2})));
    return rb;
  }
};

// The error kind and first argument that constructing a reader raises.
template <class F>
std::pair<std::string, std::string> error_of(F&& f) {
  // Only Error and types derived from it are turned into a pair. Another exception passes through
  // and fails the test, so "none" means that the call really returned.
  try {
    f();
  } catch (const Error& e) {
    // Some errors carry no argument, DivisionByZero for one; they give an empty string here.
    return {e.kind(), e.args().empty() ? "" : e.args()[0]};
  }
  return {"none", ""};
}

// The blocks at fixed places are read as far as the file reaches, and bytes beyond its end count
// as zero. read_raw is used because the shortened files hold no metadata that the constructor
// could parse.
TEST_F(ReaderTest, FixedBlocksFollowTheShortReadRule) {
  Bytes b = one_event().bytes();
  fixture::set_u32(b, format::kChannels, 0xFFFFFFFFu);
  {
    const Recording rec = Recording::read_raw(write(b));
    EXPECT_EQ(rec.header().channels, 4294967295u);  // unsigned, never -1
    EXPECT_EQ(rec.config().samplesPerRow, 8u);
    EXPECT_EQ(rec.config().minFreq, 1u);
    EXPECT_EQ(rec.config().maxFreq, 4u);
    EXPECT_EQ(0, std::memcmp(rec.header().identifier.data(), "WAVEFORM", 8));
  }
  // A file of 100 bytes: the header up to metadataPosition; the
  // configuration block reads as zeros.
  Bytes cut = b;
  fixture::truncate(cut, 100);
  {
    const Recording rec = Recording::read_raw(write(cut));
    // The position field lies within the 100 bytes and keeps its value, but what it points to was
    // cut off. The metadata then reads as empty instead of raising an error.
    EXPECT_EQ(rec.header().metadataPosition, format::load_u64(&b[format::kMetadataPosition]));
    EXPECT_EQ(rec.config().samplesPerRow, 0u);
    EXPECT_EQ(rec.config().minFreq, 0u);
    EXPECT_EQ(rec.config().maxFreq, 0u);
    EXPECT_EQ(rec.num_events(), 0u);
    EXPECT_TRUE(rec.metadata_bytes().empty());
  }
  // A uint32 field with only its bytes 01 02 present reads as 513.
  Bytes two(format::kSamplesPerRow + 2, 0);
  // The low byte comes first: 0x01 + 0x02 * 256 = 513, with the two absent high bytes taken as
  // zero.
  two[format::kSamplesPerRow] = 0x01;
  two[format::kSamplesPerRow + 1] = 0x02;
  EXPECT_EQ(Recording::read_raw(write(two)).config().samplesPerRow, 513u);
}

// An id that occurs twice keeps the place of its first entry in the listing but takes offset,
// length and index from its last non-empty entry. Ids that have only empty entries are not listed.
TEST_F(ReaderTest, EventTableKeepsFirstPlaceAndLastEntry) {
  RecordingBuilder rb;
  // The table slots are 0: id 7, 1: empty 9, 2: id 5, 3: id 7 again, 4: empty 5. Id 7 therefore
  // stays first with the data of slot 3, and id 5 keeps slot 2.
  rb.add_raw_entry(7, 1000, 100).add_empty_entry(9).add_raw_entry(5, 2000, 50).add_raw_entry(7, 3000, 80)
      .add_empty_entry(5);  // a later empty entry changes nothing
  auto r = open(rb.bytes());
  EXPECT_EQ(fixture::event_ids(*r), (std::vector<std::uint64_t>{7, 5}));
  // The index is the slot in the table, counting empty and replaced entries, while the position
  // counts listed events only. For id 7 they are 3 and 0.
  EXPECT_EQ(fixture::event_indexes(*r), (std::vector<std::uint32_t>{3, 2}));
  const std::optional<Event> e7 = r->find_id(7);
  ASSERT_TRUE(e7);
  EXPECT_EQ(e7->offset, 3000u);
  EXPECT_EQ(e7->length, 80u);
  EXPECT_EQ(e7->index, 3u);
  EXPECT_EQ(e7->position, 0u);
  EXPECT_EQ(r->find_id(5)->length, 50u);
  EXPECT_FALSE(r->find_id(9));

  // Negative positions count from the end. With two events -2 to 1 are valid, and the first value
  // beyond each side gives no event instead of an exception.
  struct { std::int64_t rel; std::optional<std::uint64_t> id; } positions[] = {
      {0, 7}, {1, 5}, {-1, 5}, {-2, 7}, {2, std::nullopt}, {-3, std::nullopt}};
  for (const auto& p : positions) {
    const std::optional<Event> e = r->at_position(p.rel);
    EXPECT_EQ(e ? std::optional<std::uint64_t>(e->id) : std::nullopt, p.id) << p.rel;
  }

  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one initializer list.
  for (const auto& find : {+[](const Recording& rec) { return event_at(rec, 2); },
                           +[](const Recording& rec) { return event_with_id(rec, 9); }}) {
    try {
      find(*r);
      // Without this line a lookup that wrongly succeeds would pass unnoticed, since the checks
      // stand in the catch block.
      ADD_FAILURE() << "no exception";
    } catch (const EventIDNotFoundException& e) {
      EXPECT_STREQ(e.what(), "Event not found");
      EXPECT_FALSE(e.cause().empty());
    }
  }
}

// The event count in the header is only an upper limit: reading the table stops where the file
// stops.
TEST_F(ReaderTest, EventTableEndsAtTheEndOfTheFile) {
  RecordingBuilder rb;
  rb.add_raw_entry(0, 300, 10);  // id 0 is an ordinary event
  rb.metadata_text("");          // no metadata: read the table with the raw reader
  Bytes b = rb.bytes();
  // The count claims over four billion entries while the table holds one, so exactly one event
  // must come out.
  fixture::set_u32(b, format::kEventCount, 0xFFFFFFFFu);
  const Recording rec = Recording::read_raw(write(b));
  ASSERT_EQ(rec.num_events(), 1u);
  EXPECT_EQ(rec.at_position(0)->id, 0u);

  // An entry cut short inside its length field: the bytes present count.
  Bytes cut = b;
  // An entry takes 24 bytes: id, offset and length, 8 bytes each. The second entry therefore
  // starts at table + 24 and its length field at table + 24 + 16.
  const std::uint64_t table = format::load_u64(&b[format::kEventTablePosition]);
  fixture::set_u64(cut, table + 24, 42);       // second entry: id 42
  fixture::set_u64(cut, table + 24 + 8, 500);  // offset
  fixture::set_u64(cut, table + 24 + 16, 0x0102);
  fixture::truncate(cut, table + 24 + 17);     // only the low byte 02 of the length
  const Recording rec2 = Recording::read_raw(write(cut, "cut.wfm"));
  ASSERT_EQ(rec2.num_events(), 2u);
  EXPECT_EQ(rec2.find_id(42)->length, 2u);
  // Id and offset are still complete here. The length, read as zero, is what makes the entry
  // empty, so only event 0 remains.
  fixture::truncate(cut, table + 24 + 16);     // no byte of the length: empty
  EXPECT_EQ(Recording::read_raw(write(cut, "cut2.wfm")).num_events(), 1u);

  // A table position past the end of the file gives an empty table.
  Bytes far = one_event().bytes();
  // The metadata has a position of its own, so the constructor still succeeds although the table
  // cannot be reached.
  fixture::set_u64(far, format::kEventTablePosition, 1ull << 40);
  auto r = open(far);
  EXPECT_EQ(r->num_events(), 0u);
}

TEST_F(ReaderTest, PayloadReadsStopAtTheEndOfTheFile) {
  RecordingBuilder rb = one_event();
  Bytes b = rb.bytes();
  const std::uint64_t size = b.size();
  rb.add_raw_entry(2, size - 10, 1ull << 62);   // reaches far past the end
  rb.add_raw_entry(3, size + 1000, 50);         // starts past the end
  rb.add_raw_entry(4, 1ull << 63, 50);          // a position no system can seek to
  auto r = open(rb.bytes());
  const Bytes all = rb.bytes();
  const auto payload = [&](std::uint64_t id) { return r->read_payload(*r->find_id(id)); };
  const Bytes tail = payload(2);
  ASSERT_EQ(tail.size(), 10u + 3 * 24);  // the three new entries moved the file end
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size())));
  EXPECT_TRUE(payload(3).empty());
  EXPECT_THROW(payload(4), IOError);
  EXPECT_EQ(payload(1).size(), 8u * 2 * 2 + 4096);
  EXPECT_EQ(r->read_payload(*r->at_position(0)), payload(1));
  EXPECT_EQ(r->read_payload(*r->at_position(-4)), payload(1));
  // Into one buffer, reused from read to read through longer and shorter
  // payloads: the same bytes each time, and the same error.
  PayloadBuffer buffer;
  for (const std::uint64_t id : {1, 2, 1, 3, 2, 1}) {
    const std::span<const std::uint8_t> got = r->read_payload(*r->find_id(id), buffer);
    EXPECT_EQ(Bytes(got.begin(), got.end()), payload(id)) << "event " << id;
  }
  EXPECT_THROW(r->read_payload(*r->find_id(4), buffer), IOError);

  // The file grew after it was opened (a recording still being written):
  // event 2 reaches past the size seen at opening, and both reads take the
  // bytes that are there now, the buffered one through its slower way.
  {
    std::ofstream grow(dir / "rec.wfm", std::ios::binary | std::ios::app);
    grow << std::string(300, 'G');
  }
  const Bytes grown = payload(2);
  ASSERT_EQ(grown.size(), tail.size() + 300);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), grown.begin()));
  EXPECT_EQ(grown.back(), 'G');
  for (const std::uint64_t id : {2, 1, 2}) {
    const std::span<const std::uint8_t> got = r->read_payload(*r->find_id(id), buffer);
    EXPECT_EQ(Bytes(got.begin(), got.end()), payload(id)) << "event " << id << " after the file grew";
  }
}

// The metadata must be one JSON object in valid UTF-8, with nothing but white space after it.
// Broken text gives Format; valid JSON of another kind at the top level gives Type.
TEST_F(ReaderTest, MetadataTextRules) {
  const std::string good = fixture::default_metadata(3).dump();
  // Several cases drop the closing brace of the good text and append a member "x". The object is
  // then complete except for the bytes under test, so an error can only come from those.
  struct Case {
    const char* name;
    std::string text;
    const char* kind;  // of the error; null when the text is read
  } cases[] = {
      {"white space after the value", good + "\n  \r\n\t", nullptr},
      {"zero byte after the value", good + std::string(1, '\0'), "Format"},
      {"byte-order mark", "\xEF\xBB\xBF" + good, "Format"},
      {"empty", "", "Format"},
      {"two values", good + good, "Format"},
      {"overlong encoding", good.substr(0, good.size() - 1) + ",\"x\":\"\xC0\x80\"}", "Format"},
      {"encoded surrogate", good.substr(0, good.size() - 1) + ",\"x\":\"\xED\xA0\x80\"}", "Format"},
      {"non-ASCII text", good.substr(0, good.size() - 1) + ",\"x\":\"\xC3\xA9\xE2\x82\xAC\"}", nullptr},
      {"NaN", good.substr(0, good.size() - 1) + ",\"x\":NaN}", "Format"},
      {"Infinity", good.substr(0, good.size() - 1) + ",\"x\":-Infinity}", "Format"},
      {"top level array", "[" + good + "]", "Type"},  // JSON, but not an object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBuilder rb = one_event();
    rb.metadata_text(c.text);
    EXPECT_EQ(error_of([&] { open(rb.bytes()); }).first, c.kind ? c.kind : "none");
  }
  // A metadata position at or past the end of the file: empty JSON text.
  Bytes b = one_event().bytes();
  // A position equal to the file size is the smallest one that leaves no text. It fails in
  // parsing, like the empty text above.
  fixture::set_u64(b, format::kMetadataPosition, b.size());
  EXPECT_EQ(error_of([&] { open(b); }).first, "Format");
  // This position does not fit a signed 64-bit file offset, so the failure comes from the file
  // access and not from the parser.
  fixture::set_u64(b, format::kMetadataPosition, 1ull << 63);
  EXPECT_EQ(error_of([&] { open(b); }).first, "IO");
}

// Integers are not limited in size. One that names no event index is
// harmless in a well; a channel number beyond 64 bits is read, named and
// kept, and fails only when an event is imaged (no such channel is recorded).
TEST_F(ReaderTest, NumbersOfAnySize) {
  const std::string big = "99999999999999999999999";
  // The members are pieces of JSON text, not Json values, because the JSON library would store an
  // integer this large as a rounded double and the digits would be lost.
  struct Case {
    const char* name;
    std::string lightloss, names, intrinsic, events;
    const char* kind;  // of opening; "none" when it opens
    std::string arg;
    // Expected channel names in page order, with the light-loss channel first: when that channel
    // is the huge number, "B" comes before "LL".
    std::vector<std::string> pages;
    bool images;  // event 1 can be imaged
  } cases[] = {
      {"well numbers naming no event", "0", R"({"0": "LL"})", "{}", "[-1, 0, 18446744073709551621, -" + big + "]",
       "none", "", {"LL"}, true},
      {"channel key beyond 64 bits", "0", R"({"0": "LL", ")" + big + R"(": "X"})", "{}", "[0]", "none", "",
       {"LL", "X"}, false},
      {"intrinsic key beyond 64 bits", "0", R"({"0": "LL"})", R"({")" + big + R"(": [1, 0]})", "[0]", "none", "",
       {"LL"}, true},
      {"light-loss beyond 64 bits", big, R"({"0": "LL", ")" + big + R"(": "B"})", "{}", "[0]", "none", "",
       {"B", "LL"}, false},
      // Names are looked up under the canonical text: "0_9..." reads as the
      // same number but is not its name.
      {"light-loss beyond 64 bits, named with a leading zero", big, R"({"0": "LL", "0_)" + big + R"(": "B"})", "{}",
       "[0]", "MissingKey", big, {}, false},
      {"light-loss beyond 64 bits, no name", "-" + big, R"({"0": "LL"})", "{}", "[0]", "MissingKey", "-" + big, {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBuilder rb = one_event();
    // The three reference phasors match the builder's band 1..4, which has 4 - 1 = 3 positions, so
    // the cases marked as imageable have what imaging needs.
    rb.metadata_text(R"({"wells": [{"events": )" + c.events + R"(, "wellId": "A", "populationName": "P"}],
        "lasers": [{"lightlossIndex": )" + c.lightloss + R"(, "pixelAspectRatio": 1, "refPhasors": )" +
                     fixture::ref_phasor_list({1, 1, 1}).dump() + R"(, "intrinsicPhasors": )" + c.intrinsic + R"(}],
        "namesForImageChannels": )" + c.names + R"(, "recordingName": "R"})");
    // Declared outside the lambda so that the reader outlives error_of. It stays null when opening
    // fails.
    std::unique_ptr<Recording> r;
    const auto [kind, arg] = error_of([&] { r = open(rb.bytes()); });
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(arg, c.arg);
    if (!r) continue;
    EXPECT_EQ(r->settings().img_channel_names, c.pages);
    // 18446744073709551621 is 2^64 + 5. A reader that wrapped it to 64 bits would show a second
    // entry at 5, so the size of 1 proves that it does not.
    EXPECT_EQ(wells_by_index(*r).size(), 1u);  // event index 0 only
    EXPECT_EQ(wells_by_index(*r).at(0).first, "A");
    if (c.images) {
      EXPECT_NO_THROW(fixture::image_of(*r, event_with_id(*r, 1)));
    } else {
      try {
        fixture::image_of(*r, event_with_id(*r, 1));
        ADD_FAILURE() << "imaged";
      } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("is not a recorded channel"), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(ReaderTest, RepeatedKeyKeepsFirstPlaceWithLastValue) {
  RecordingBuilder rb = one_event();
  // Given as text because a Json object cannot hold the same key twice.
  rb.metadata_text(R"({"wells": null, "lasers": [{"lightlossIndex": 0, "pixelAspectRatio": 1,
      "refPhasors": [], "intrinsicPhasors": {}}],
      "namesForImageChannels": {"3": "C3", "0": "BF", "1": "C1", "3": "C3b"}, "recordingName": "R"})");
  auto r = open(rb.bytes());
  // Key 3 keeps the first place, giving 3, 0, 1; the light-loss channel 0 then moves to the front,
  // giving 0, 3, 1. The name C3b below comes from the second occurrence of the key.
  EXPECT_EQ(channel_numbers(r->settings()), (std::vector<std::int64_t>{0, 3, 1}));
  EXPECT_EQ(r->settings().img_channel_names, (std::vector<std::string>{"BF", "C3b", "C1"}));
}

// Each metadata change and the error it gives, or none.
TEST_F(ReaderTest, MetadataKeyFailures) {
  // Each case makes its change to the builder's default metadata, which opens without error, so
  // the result comes from that change alone. Cases with two faults fix the order of reading: the
  // fault that is met first is the one reported.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* kind;  // "none" when construction succeeds
    // The first argument of the error: the key for MissingKey and Type, the text that could not be
    // converted for Conversion. For a light-loss channel without a name it is the number's JSON
    // text, so 0.0 looks for "0.0" and does not find "0".
    const char* arg;
  } cases[] = {
      {"wells missing", [](Json& m) { m.erase("wells"); }, "MissingKey", "wells"},
      {"wells null", [](Json& m) { m["wells"] = nullptr; }, "none", ""},
      {"wells empty object", [](Json& m) { m["wells"] = Json::object(); }, "none", ""},
      {"wells empty text", [](Json& m) { m["wells"] = ""; }, "none", ""},
      {"wells a number", [](Json& m) { m["wells"] = 3; }, "Type", "wells"},
      {"well without events", [](Json& m) { m["wells"][0].erase("events"); }, "MissingKey", "events"},
      {"well without wellId", [](Json& m) { m["wells"][0].erase("wellId"); }, "MissingKey", "wellId"},
      {"empty events needs no wellId",
       [](Json& m) { m["wells"][0].erase("wellId"); m["wells"][0]["events"] = Json::array(); }, "none", ""},
      // Numbers that name no event index are harmless: nothing looks them up.
      {"negative event index", [](Json& m) { m["wells"][0]["events"] = {-1}; }, "none", ""},
      {"event index beyond 32 bits", [](Json& m) { m["wells"][0]["events"] = {-1, 0, 4294967296ull}; }, "none", ""},
      {"event index with a fraction", [](Json& m) { m["wells"][0]["events"] = {0, 1.5}; }, "Type", "events"},
      {"event index an array", [](Json& m) { m["wells"][0]["events"] = Json::parse("[[0]]"); }, "Type", "events"},
      {"event index as text", [](Json& m) { m["wells"][0]["events"] = {"0"}; }, "Type", "events"},
      {"lasers missing", [](Json& m) { m.erase("lasers"); }, "MissingKey", "lasers"},
      {"lasers empty", [](Json& m) { m["lasers"] = Json::array(); }, "Format", "lasers"},
      {"lasers not an array", [](Json& m) { m["lasers"] = Json::object(); }, "Type", "lasers"},
      {"refPhasors missing", [](Json& m) { m["lasers"][0].erase("refPhasors"); }, "MissingKey", "refPhasors"},
      {"refPhasors null", [](Json& m) { m["lasers"][0]["refPhasors"] = nullptr; }, "Conversion", "null"},
      {"refPhasors with text", [](Json& m) { m["lasers"][0]["refPhasors"] = {1, "x"}; }, "Conversion", "\"x\""},
      {"intrinsicPhasors missing", [](Json& m) { m["lasers"][0].erase("intrinsicPhasors"); }, "MissingKey",
       "intrinsicPhasors"},
      {"intrinsicPhasors an array", [](Json& m) { m["lasers"][0]["intrinsicPhasors"] = Json::array(); }, "Type",
       "intrinsicPhasors"},
      {"names missing", [](Json& m) { m.erase("namesForImageChannels"); }, "MissingKey", "namesForImageChannels"},
      {"names an array", [](Json& m) { m["namesForImageChannels"] = Json::array(); }, "Type", "namesForImageChannels"},
      {"names empty", [](Json& m) { m["namesForImageChannels"] = Json::object(); }, "MissingKey", "0"},
      {"key not a number", [](Json& m) { m["namesForImageChannels"]["BF"] = "x"; }, "Conversion", "BF"},
      // A channel number of any size is read; it fails only when imaged.
      {"key beyond 64 bits", [](Json& m) { m["namesForImageChannels"]["99999999999999999999999"] = "x"; }, "none", ""},
      {"name not a text", [](Json& m) { m["namesForImageChannels"]["0"] = 5; }, "Type", "0"},
      {"lightloss without a name", [](Json& m) { m["lasers"][0]["lightlossIndex"] = 5; }, "MissingKey", "5"},
      {"lightloss 0.0", [](Json& m) { m["lasers"][0]["lightlossIndex"] = 0.0; }, "MissingKey", "0.0"},
      {"lightloss true", [](Json& m) { m["lasers"][0]["lightlossIndex"] = true; }, "MissingKey", "true"},
      {"lightloss text", [](Json& m) { m["lasers"][0]["lightlossIndex"] = "0"; }, "Type", "lightlossIndex"},
      {"lightloss missing", [](Json& m) { m["lasers"][0].erase("lightlossIndex"); }, "MissingKey", "lightlossIndex"},
      {"aspect missing", [](Json& m) { m["lasers"][0].erase("pixelAspectRatio"); }, "MissingKey", "pixelAspectRatio"},
      {"aspect zero", [](Json& m) { m["lasers"][0]["pixelAspectRatio"] = 0; }, "DivisionByZero", ""},
      {"aspect text", [](Json& m) { m["lasers"][0]["pixelAspectRatio"] = "1"; }, "Type", "pixelAspectRatio"},
      {"recordingName missing is fine here", [](Json& m) { m.erase("recordingName"); }, "none", ""},
      // Order of construction: wells are read before lasers, the names'
      // keys before lightlossIndex, the aspect ratio before the names.
      {"wells before lasers", [](Json& m) { m.erase("wells"); m.erase("lasers"); }, "MissingKey", "wells"},
      {"aspect before lightloss name",
       [](Json& m) { m["lasers"][0]["lightlossIndex"] = 2.0; m["lasers"][0]["pixelAspectRatio"] = 0; },
       "DivisionByZero", ""},
      {"keys before lightloss", [](Json& m) { m["lasers"][0].erase("lightlossIndex"); m["namesForImageChannels"]["x"] = "y"; },
       "Conversion", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBuilder rb = one_event();
    // The change works on the builder's own metadata and must come before bytes(), which writes it
    // into the file.
    c.change(rb.metadata());
    const auto [kind, arg] = error_of([&] { open(rb.bytes()); });
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(arg, c.arg);
  }
}

TEST_F(ReaderTest, NoFileFailsBeforeReading) {
  EXPECT_EQ(error_of([&] { Recording r(std::string(), out); }).first, "IO");
  EXPECT_EQ(error_of([&] { Recording r((dir / "missing").string(), out); }).first, "IO");
  // On Linux a folder can be opened for reading even though it cannot be read as a file, so this
  // case is not covered by the missing path above.
  EXPECT_EQ(error_of([&] { Recording r(dir.path().string(), out); }).first, "IO");  // a folder
}

// The light-loss channel comes first, then the other keys in the order of the metadata. Keys are
// converted to numbers, but each name is looked up under the plain decimal text of the number:
// "03" and "3" give two pages for channel 3, both named by "3".
TEST_F(ReaderTest, ImageChannelsInPageOrder) {
  struct Case {
    Json names;
    std::int64_t lightloss;
    // Keys equal to the light-loss number give no page of their own. In the last case " +0 " and
    // "0" both read as 0, yet channel 0 appears once, in front, with the name "Z".
    std::vector<std::int64_t> channels;
    std::vector<std::string> page_names;
    const char* error_arg;  // null when construction succeeds
  } cases[] = {
      {{{"3", "C"}, {"0", "BF"}, {"1", "A"}}, 0, {0, 3, 1}, {"BF", "C", "A"}, nullptr},
      {{{"3", "C"}, {"0", "BF"}, {"1", "A"}}, 5, {}, {}, "5"},
      {{{"03", "C"}, {"0", "BF"}}, 0, {}, {}, "3"},  // found as 3, named under "3" only
      {{{"03", "C"}, {"0", "BF"}, {"3", "D"}}, 0, {0, 3, 3}, {"BF", "D", "D"}, nullptr},
      // Any Unicode decimal digit counts: Arabic-Indic three, fullwidth two.
      {{{"\xD9\xA3", "X"}, {"\xEF\xBC\x92", "Y"}, {"0", "BF"}, {"3", "T"}, {"2", "W"}}, 0, {0, 3, 2, 3, 2},
       {"BF", "T", "W", "T", "W"}, nullptr},
      {{{"-1", "M"}, {" +0 ", "BF"}, {"0", "Z"}}, 0, {0, -1}, {"Z", "M"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.dump());
    RecordingBuilder rb = one_event();
    rb.metadata()["namesForImageChannels"] = c.names;
    rb.metadata()["lasers"][0]["lightlossIndex"] = c.lightloss;
    if (c.error_arg) {
      // Both parts are compared: the missing key is the converted number, so a lone "03" is
      // reported as "3".
      EXPECT_EQ(error_of([&] { open(rb.bytes()); }), std::make_pair(std::string("MissingKey"), std::string(c.error_arg)));
      continue;
    }
    auto r = open(rb.bytes());
    EXPECT_EQ(channel_numbers(r->settings()), c.channels);
    EXPECT_EQ(r->settings().img_channel_names, c.page_names);
  }
}

// A window and band that no event can be imaged with still open (a
// recording is listed and its events counted without imaging any); imaging
// an event then says what is wrong.
TEST_F(ReaderTest, DerivedSettings) {
  struct {
    std::uint32_t n, min, max;
    // A quarter of the window, rounded down: 256 gives 64, 8 gives 2 and 3 gives 0.
    std::uint32_t stride;
    // The width of the band, max - min: 120 - 16 = 104 and 4 - 1 = 3.
    std::int64_t cols;          // the image width, when events can be imaged
    const char* imaging_error;  // otherwise, what imaging an event says
  } cases[] = {
      {256, 16, 120, 64, 104, nullptr},
      {8, 1, 4, 2, 3, nullptr},
      {256, 120, 16, 64, 0, "frequency band 120..16 is empty or reversed"},
      {3, 120, 16, 0, 0, "samplesPerRow 3 is below 4: windows would not advance (stride 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    RecordingBuilder rb = one_event();
    rb.samples_per_row(c.n).band(c.min, c.max);
    auto r = open(rb.bytes());
    EXPECT_EQ(r->settings().num_per_row, c.n);
    EXPECT_EQ(r->settings().stride, c.stride);
    EXPECT_EQ(r->settings().image_bin_min, c.min);
    EXPECT_EQ(r->settings().image_bin_max, c.max);
    EXPECT_EQ(r->settings().num_channels, 2u);
    // The column count is checked only for settings that can be imaged; a reversed band has no
    // meaningful width.
    if (!c.imaging_error) {
      EXPECT_EQ(r->settings().num_columns, c.cols);
      continue;
    }
    try {
      fixture::image_of(*r, event_with_id(*r, 1));
      ADD_FAILURE() << "imaged";
    } catch (const FormatError& e) {
      // The case with 3 samples per row also has a reversed band, but the message names the
      // stride. That check must therefore stay ahead of the band check.
      EXPECT_EQ(std::string(e.what()), c.imaging_error);
    }
  }
  // With the builder's defaults the first resolution is 22 divided by the aspect ratio, and the
  // second stays 88. The comparison is exact, so 22 / 0.3 must be computed in double precision.
  struct { double aspect, x; } res[] = {{1, 22.0}, {0.5, 44.0}, {2, 11.0}, {0.25, 88.0}, {0.3, 73.33333333333334}};
  for (const auto& c : res) {
    RecordingBuilder rb = one_event();
    rb.metadata()["lasers"][0]["pixelAspectRatio"] = c.aspect;
    auto r = open(rb.bytes());
    EXPECT_EQ(r->settings().resolutions.first, c.x) << c.aspect;
    EXPECT_EQ(r->settings().resolutions.second, 88.0);
  }
}

TEST_F(ReaderTest, ReferencePhasorsAreCutToTheBandPositions) {
  // The numbers are pairs of real and imaginary part, and the first 16 pairs are dropped: 240
  // numbers make 120 pairs and leave 104, while 100 make 50 and leave 34. An odd last number has
  // no partner and is ignored, so 241 gives the same as 240.
  struct { std::size_t numbers; std::size_t kept; } cases[] = {{240, 104}, {241, 104}, {100, 34}, {32, 0}, {1, 0}, {0, 0}};
  for (const auto& c : cases) {
    Json list = Json::array();
    // Each number equals its place in the list, so a phasor shows which pair it came from: pair 16
    // is (32, 33). The builder's band is 1..4 here, so the start at 16 does not come from the
    // recording's band.
    for (std::size_t i = 0; i < c.numbers; ++i) list.push_back(static_cast<double>(i));
    RecordingBuilder rb = one_event();
    rb.metadata()["lasers"][0]["refPhasors"] = list;
    auto r = open(rb.bytes());
    ASSERT_EQ(r->settings().refPhasors.size(), c.kept) << c.numbers;
    if (c.kept) {
      EXPECT_EQ(r->settings().refPhasors.front(), Phasor(32, 33));  // value 16
      // The last kept pair is number 15 + kept. For 104 that is 119, the phasor (238, 239).
      EXPECT_EQ(r->settings().refPhasors.back(), Phasor(static_cast<float>(2 * (15 + c.kept)), static_cast<float>(2 * (15 + c.kept) + 1)));
    }
  }
}

// A member that cannot be converted is reported on the output stream and left out, and the
// recording still opens. This differs from refPhasors, where null is an error.
TEST_F(ReaderTest, IntrinsicPhasorsSkipWhatCannotBeConverted) {
  RecordingBuilder rb = one_event();
  rb.metadata()["lasers"][0]["intrinsicPhasors"] =
      Json::parse(R"({"0": [1, 2, 3, 4], "1": null, "2": [5, 6, 7], "03": [0.1, 1e300]})");
  auto r = open(rb.bytes());
  // Of the four members only "1", which is null, is dropped; the others keep their order.
  ASSERT_EQ(r->settings().intrinsicPhasors.size(), 3u);
  EXPECT_EQ(r->settings().intrinsicPhasors[0].first, "0");
  EXPECT_EQ(r->settings().intrinsicPhasors[0].second, (std::vector<Phasor>{{1, 2}, {3, 4}}));
  EXPECT_EQ(r->settings().intrinsicPhasors[1].first, "2");
  // The 7 has no partner and is ignored, as in the reference phasors.
  EXPECT_EQ(r->settings().intrinsicPhasors[1].second, (std::vector<Phasor>{{5, 6}}));
  // Key kept exactly as written; values rounded to single precision.
  EXPECT_EQ(r->settings().intrinsicPhasors[2].first, "03");
  EXPECT_EQ(r->settings().intrinsicPhasors[2].second[0].real(), 0.1f);
  // 1e300 is beyond the range of a float and becomes infinity; it does not count as a failed
  // conversion.
  EXPECT_TRUE(std::isinf(r->settings().intrinsicPhasors[2].second[0].imag()));
  for (const auto& [key, phasors] : r->settings().intrinsicPhasors) EXPECT_NE(key, "3");
  // One message line for member 1, holding the conversion error's message only.
  const std::string printed = out.str();
  // `out` belongs to the fixture and this test opens one recording, so the single line break
  // belongs to the message for member "1".
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  EXPECT_EQ(printed.find("\"1\""), std::string::npos);
}

TEST_F(ReaderTest, WellInformationByEventIndex) {
  RecordingBuilder rb = one_event();
  // Event 7 stands in two wells, and the last well has no wellId, which is accepted because its
  // event list is empty.
  rb.metadata()["wells"] = Json::parse(R"([
      {"wellId": "A01", "populationName": "P1", "events": [0, 5, 7]},
      {"wellId": "B02", "populationName": "live/dead", "events": [7, 1000000]},
      {"events": []}])");
  auto r = open(rb.bytes());
  const auto wells = wells_by_index(*r);
  // The distinct indexes are 0, 5, 7 and 1000000.
  ASSERT_EQ(wells.size(), 4u);
  EXPECT_EQ(wells.at(5).first, "A01");
  EXPECT_EQ(wells.at(7).first, "B02");  // the later well wins
  EXPECT_EQ(wells.at(7).second, "live/dead");
  // The recording has a single event, yet the index is kept: well entries are not checked against
  // the event table.
  EXPECT_EQ(wells.count(1000000), 1u);
}

}  // namespace
}  // namespace wfx
