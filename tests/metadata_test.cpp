// The metadata parser: the document it builds (compared with the JSON
// library's own parse), the streamed event indexes of the wells, the
// literal of an out-of-range light-loss index, and its error messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "reader/metadata.h"

namespace wfx {
namespace {

// Built from the string's begin and end, so zero bytes inside the text reach parse_metadata too;
// the zero-byte cases of ByteErrors depend on that.
ParsedMetadata parse(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return parse_metadata(bytes);
}

// The message parse_metadata gives for a text the JSON library refuses.
std::string library_message(const std::string& text) {
  // A text the library accepts gives a string holding its dump, which matches no parser message,
  // so a text wrongly listed as bad fails its comparison and shows what it was read as.
  try {
    const Json accepted = Json::parse(text);
    return "(the library accepts " + accepted.dump() + ")";
  } catch (const Json::exception& e) {
    // Caught as the base exception because not every refusal is a parse error: a number too large
    // for a double, such as 1e400, raises the library's out_of_range.
    std::string what = e.what();
    return "metadata is not one JSON value: " + what.substr(what.find("] ") + 2);
  }
}

// Gives the text of the FormatError the parser raises. Another type of exception is not caught
// here and fails the calling test, so the type is checked along with the words.
std::string message_of(const std::string& text) {
  try {
    (void)parse(text);
  } catch (const FormatError& e) {
    return e.what();
  }
  // Reached when parsing succeeds; the fixed text equals no expected message, so a missing error
  // shows up as a failed comparison.
  return "(no FormatError)";
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// An object of n members "k<j>" in a scrambled order, then the first
// `repeats` of those keys again with new values.
std::string scrambled_object(std::size_t n, std::size_t repeats) {
  // The step 7919 is prime, so for an n it does not divide, (i * 7919) % n takes every value from
  // 0 to n - 1 once. With n = 40 the step is 39 modulo 40, and the keys run k0, k39, k38 and so
  // on. A multiple of 7919 as n would make every key k0.
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    text += "\"k" + std::to_string((i * 7919) % n) + "\":" + std::to_string(i) + ",";
  }
  // Repeats the keys of the first members, in the same order, now with strings for values.
  // `repeats` must not exceed n, or a key would come a third time and the tests' expected values
  // would no longer hold.
  for (std::size_t i = 0; i < repeats; ++i) {
    text += "\"k" + std::to_string((i * 7919) % n) + "\":\"again " + std::to_string(i) + "\",";
  }
  // Overwrites the comma after the last member. With n = 0 there is no comma and the opening brace
  // would be lost, so n must be at least 1.
  text.back() = '}';
  return text;
}

// Texts whose "wells" (if any) are not streamed: the document must equal
// the library's, member order included.
TEST(MetadataTest, DocumentEqualsTheLibrarysParse) {
  const std::vector<std::string> texts = {
      "0",
      "-0",
      " \t\n\"text \\u00e9\\ud83d\\ude00 \\\" \\\\ \" \r\n",
      "[]",
      "{}",
      "[1, -2, 3.5, 1e3, 2E-2, -0.0, true, false, null, \"\"]",
      "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, "
      "99999999999999999999999]",
      "{\"z\": 1, \"a\": 2, \"m\": {\"y\": [], \"b\": {}}}",
      // Repeated keys: first place, last value; at the top and nested, also
      // inside arrays, and with a value of another type.
      "{\"b\": 1, \"a\": 2, \"b\": 3}",
      "{\"o\": {\"x\": 1, \"y\": 2, \"x\": [3], \"x\": {\"x\": 4, \"x\": 5}}, \"o\": {\"q\": 0, \"o\": 1}, \"p\": 9}",
      "[{\"k\": 1, \"k\": 2}, {\"k\": 3}, [{\"a\": 0, \"b\": 1, \"a\": null}]]",
      "{\"\": 1, \"\": 2, \"\\u0061\": 3, \"a\": 4}",
      // A large first value replaced by a small one.
      "{\"big\": [" + repeated("777, ", 20000) + "{\"deep\": [[[1]]]}, \"" + std::string(5000, 's') +
          "\"], \"n\": 1, \"big\": 0}",
      // More members than the linear scan handles: the hash index, with repeats.
      scrambled_object(40, 15),
      scrambled_object(2000, 700),
      // Paths that look like the streamed ones but are not.
      "{\"wells\": {\"events\": [1, 2]}}",
      "{\"wells\": null, \"x\": {\"wells\": [{\"events\": [1]}]}}",
      "[{\"wells\": [{\"events\": [1]}]}]",
      "{\"lasers\": [{\"lightlossIndex\": 3}], \"lasers\": [[{\"lightlossIndex\": 4}]]}",
      // The deepest nesting allowed, and long white space (compacted).
      std::string(1000, '[') + std::string(1000, ']'),
      "{\"a\":" + std::string(10000, ' ') + "1," + std::string(5000, '\n') + "\"b\": 2}",
  };
  for (const std::string& text : texts) {
    // Some of the texts run to many thousands of characters; the first 120 are enough to tell
    // which one failed.
    SCOPED_TRACE(text.substr(0, 120));
    const ParsedMetadata parsed = parse(text);
    const Json expected = Json::parse(text);
    EXPECT_EQ(parsed.document, expected);
    // The dump is stricter about numbers as well: the library holds 1 and 1.0 to be equal, but
    // writes them differently.
    EXPECT_EQ(parsed.document.dump(), expected.dump());  // the same order
    // No well is reported even where a "wells" key exists, because its value is an object or null,
    // or it does not lie directly in the top-level object.
    EXPECT_TRUE(parsed.wells.empty());
    EXPECT_TRUE(parsed.listed.empty());
  }
}

// Signed and unsigned integers of one value compare equal and dump alike, so the comparison with
// the library's document cannot tell them apart; the kinds are asked for here. 2^64 - 1 is still
// unsigned, 2^64 becomes a float, and -0 is a signed integer because of its minus sign.
// is_number_integer is also true for unsigned values, hence the double checks.
TEST(MetadataTest, NumberKindsAreTheLibrarys) {
  const Json doc = parse("[1, -1, 1.0, 18446744073709551615, 18446744073709551616, -0]").document;
  EXPECT_TRUE(doc[0].is_number_unsigned());
  EXPECT_TRUE(doc[1].is_number_integer() && !doc[1].is_number_unsigned());
  EXPECT_TRUE(doc[2].is_number_float());
  EXPECT_TRUE(doc[3].is_number_unsigned());
  EXPECT_TRUE(doc[4].is_number_float());
  EXPECT_TRUE(doc[5].is_number_integer() && !doc[5].is_number_unsigned());
}

// 10^5 distinct keys (and 10^4 repeats) in one object: all kept, in order
// of first occurrence, with the last values.
TEST(MetadataTest, HundredThousandKeysKeepTheirOrder) {
  constexpr std::size_t n = 100000;
  constexpr std::size_t repeats = 10000;
  const ParsedMetadata parsed = parse(scrambled_object(n, repeats));
  ASSERT_TRUE(parsed.document.is_object());
  // The text holds 110,000 members; the 10,000 repeats must replace values and add no members.
  ASSERT_EQ(parsed.document.size(), n);
  std::size_t i = 0;
  for (const auto& [key, value] : parsed.document.items()) {
    ASSERT_EQ(key, "k" + std::to_string((i * 7919) % n)) << "member " << i;
    // Member i carries the key (i * 7919) % n, so member 13 is k2947 (102947 modulo 100000). The
    // first 10,000 members were repeated and hold "again i"; the others keep the number i.
    const Json expected = i < repeats ? Json("again " + std::to_string(i)) : Json(i);
    ASSERT_EQ(value, expected) << "member " << i;
    ++i;
  }
}

// What is expected for one element of "wells". Elements that are no objects, or have no "events"
// array, get an entry too, with present false and a count of 0, so that positions here match
// positions in the array. The count takes in every element of "events", while first_non_integer is
// an index into that same array.
struct ExpectedWell {
  bool present;
  std::uint64_t count;
  std::optional<std::uint64_t> first_non_integer;
  const char* first_value;  // JSON text; "null" when there is none
};

// One text and all that parsing it must give. In the expected document the streamed "events"
// arrays stand empty; their ids appear in `listed` as pairs of event id and index of the well in
// "wells", in text order with duplicates kept.
struct WellsCase {
  const char* name;
  std::string text;
  std::string document;  // the expected document
  std::vector<ExpectedWell> wells;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;
};

TEST(MetadataTest, WellEventsAreStreamed) {
  // An id is listed when it is an integer from 0 to 4294967295: -0 is listed as 0, while -2 and
  // 4294967296 are only counted. Integers too large for 64 bits still count as integers, but 3.0
  // and 1e3 do not, whole as they are. Integers after a non-integer are still listed. A later
  // "events" or "wells" member discards the ids, count and first non-integer of the earlier one,
  // even when the new value is no array.
  const std::vector<WellsCase> cases = {
      {"plain",
       R"({"v": 1, "wells": [{"wellId": "A1", "events": [3, 1, 4], "n": 2}, {"events": []}], "z": 0})",
       R"({"v": 1, "wells": [{"wellId": "A1", "events": [], "n": 2}, {"events": []}], "z": 0})",
       {{true, 3, {}, "null"}, {true, 0, {}, "null"}},
       {{3, 0}, {1, 0}, {4, 0}}},
      {"integers that name no event are counted only",
       R"({"wells": [{"events": [1, -2, 4294967295, 4294967296, 18446744073709551615,
            99999999999999999999999, -99999999999999999999999, -9223372036854775809, 7, -0]}]})",
       R"({"wells": [{"events": []}]})",
       {{true, 10, {}, "null"}},
       {{1, 0}, {4294967295u, 0}, {7, 0}, {0, 0}}},
      {"the first non-integer of each well, arrays and objects included",
       R"({"wells": [{"events": [5, 3.0, "x", [1, 2], 6]},
                     {"events": [[9, {"a": 1, "a": 2}], 1e3, null, 8]},
                     {"events": [{"k": [1]}, true, [[2]]]},
                     {"events": [1E2]}, {"events": [false, {"skipped": [1, {"events": [2]}]}, 4]}]})",
       R"({"wells": [{"events": []}, {"events": []}, {"events": []}, {"events": []}, {"events": []}]})",
       {{true, 5, 1, "3.0"},
        {true, 4, 0, R"([9, {"a": 2}])"},
        {true, 3, 0, R"({"k": [1]})"},
        {true, 1, 0, "100.0"},
        {true, 3, 0, "false"}},
       {{5, 0}, {6, 0}, {8, 1}, {4, 4}}},
      {"a repeated events member: the last one counts",
       R"({"wells": [{"events": [1, "a", 2], "x": 0, "events": [3]}, {"events": [4], "events": "no"},
                     {"events": 5, "events": [6]}]})",
       R"({"wells": [{"events": [], "x": 0}, {"events": "no"}, {"events": []}]})",
       {{true, 1, {}, "null"}, {false, 0, {}, "null"}, {true, 1, {}, "null"}},
       {{3, 0}, {6, 2}}},
      {"a repeated wells member: the last one counts",
       R"({"wells": [{"events": [1]}, 2], "n": 1, "wells": [{"events": [2]}, {"events": [3, 3]}]})",
       R"({"wells": [{"events": []}, {"events": []}], "n": 1})",
       {{true, 1, {}, "null"}, {true, 2, {}, "null"}},
       {{2, 0}, {3, 1}, {3, 1}}},
      {"wells replaced by a value that is not an array",
       R"({"wells": [{"events": [1]}], "wells": null})",
       R"({"wells": null})",
       {},
       {}},
      {"elements that are not objects, and objects without events",
       R"({"wells": [5, {"events": [1]}, [{"events": [2]}], "s", {"noevents": [3]}, {"events": {"a": [4]}}, null]})",
       R"({"wells": [5, {"events": []}, [{"events": [2]}], "s", {"noevents": [3]}, {"events": {"a": [4]}}, null]})",
       {{false, 0, {}, "null"},
        {true, 1, {}, "null"},
        {false, 0, {}, "null"},
        {false, 0, {}, "null"},
        {false, 0, {}, "null"},
        {false, 0, {}, "null"},
        {false, 0, {}, "null"}},
       {{1, 1}}},
  };
  for (const WellsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMetadata parsed = parse(c.text);
    EXPECT_EQ(parsed.document.dump(), Json::parse(c.document).dump());
    // Must stop the test on a mismatch, since the loop below indexes parsed.wells by the expected
    // size.
    ASSERT_EQ(parsed.wells.size(), c.wells.size());
    for (std::size_t w = 0; w < c.wells.size(); ++w) {
      SCOPED_TRACE("well " + std::to_string(w));
      EXPECT_EQ(parsed.wells[w].events_present, c.wells[w].present);
      EXPECT_EQ(parsed.wells[w].count, c.wells[w].count);
      EXPECT_EQ(parsed.wells[w].first_non_integer, c.wells[w].first_non_integer);
      // "null" is expected both where no non-integer was found and where the value itself is null;
      // the index compared above tells the two apart.
      EXPECT_EQ(parsed.wells[w].first_non_integer_value.dump(), Json::parse(c.wells[w].first_value).dump());
    }
    EXPECT_EQ(parsed.listed, c.listed);
  }
}

// Enough ids to fill several storage chunks, with a repeated events member
// that drops a tail spanning chunks.
TEST(MetadataTest, ManyListedIds) {
  constexpr std::uint32_t n = 300000;
  std::string text = R"({"wells": [{"events": [)";
  for (std::uint32_t i = 0; i < n; ++i) text += std::to_string(i) + ",";
  text.back() = ']';
  text += R"(}, {"events": [)";
  // These 300,001 ids, 300000 down to 0, belong to the first "events" of well 1 and must all
  // vanish when the second one replaces it.
  for (std::uint32_t i = 0; i < n; ++i) text += std::to_string(n - i) + ",";
  text += R"(0], "events": [)";
  // Ids from 4,000,000,000 lie above the signed 32-bit range but below 2^32, so they must be
  // listed unchanged.
  for (std::uint32_t i = 0; i < 100000; ++i) text += std::to_string(4000000000u + i) + ",";
  text.back() = ']';
  text += "}]}";
  const ParsedMetadata parsed = parse(text);
  // 300,000 ids of well 0 and 100,000 of the second list of well 1; those of well 0 must survive
  // the dropping of the tail behind them.
  ASSERT_EQ(parsed.listed.size(), n + 100000);
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(parsed.listed[i], std::make_pair(i, 0u)) << i;
  for (std::uint32_t i = 0; i < 100000; ++i)
    ASSERT_EQ(parsed.listed[n + i], std::make_pair(4000000000u + i, 1u)) << i;
  EXPECT_EQ(parsed.wells[0].count, n);
  EXPECT_EQ(parsed.wells[1].count, 100000u);
}

// The literal is kept only for an integer outside the 64-bit range, above 18446744073709551615 or
// below -9223372036854775808. A float such as 1e30 or a string of digits gives none, however
// large. The digits must come back exactly as written, which a double could not promise.
TEST(MetadataTest, LightlossBigInteger) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"lasers": [{"lightlossIndex": 99999999999999999999999}]})", "99999999999999999999999"},
      {R"({"lasers": [{"lightlossIndex": -99999999999999999999999}, {}]})", "-99999999999999999999999"},
      {R"({"lasers": [{"lightlossIndex": 18446744073709551616}]})", "18446744073709551616"},
      {R"({"lasers": [{"lightlossIndex": -9223372036854775809}]})", "-9223372036854775809"},
      {R"({"lasers": [{"lightlossIndex": 18446744073709551615}]})", std::nullopt},
      {R"({"lasers": [{"lightlossIndex": -9223372036854775808}]})", std::nullopt},
      {R"({"lasers": [{"lightlossIndex": 1e30}]})", std::nullopt},
      {R"({"lasers": [{"lightlossIndex": 99999999999999999999999.0}]})", std::nullopt},
      {R"({"lasers": [{"lightlossIndex": "99999999999999999999999"}]})", std::nullopt},
      // The last occurrence counts, of the key and of "lasers".
      {R"({"lasers": [{"lightlossIndex": 99999999999999999999999, "lightlossIndex": 3}]})", std::nullopt},
      {R"({"lasers": [{"lightlossIndex": 3, "x": 0, "lightlossIndex": 99999999999999999999998}]})",
       "99999999999999999999998"},
      {R"({"lasers": [{"lightlossIndex": 99999999999999999999999}], "lasers": []})", std::nullopt},
      // Only lasers[0] of the top-level object.
      {R"({"lasers": [{}, {"lightlossIndex": 99999999999999999999999}]})", std::nullopt},
      {R"({"lasers": [[{"lightlossIndex": 99999999999999999999999}]]})", std::nullopt},
      {R"({"lasers": [{"x": {"lightlossIndex": 99999999999999999999999}}]})", std::nullopt},
      {R"({"x": {"lasers": [{"lightlossIndex": 99999999999999999999999}]}})", std::nullopt},
      {R"({"lasers": {"lightlossIndex": 99999999999999999999999}})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const ParsedMetadata parsed = parse(text);
    EXPECT_EQ(parsed.lightloss_big_integer, expected);
    // The literal is reported beside the document, which stays as the library builds it.
    EXPECT_EQ(parsed.document, Json::parse(text));
  }
}

TEST(MetadataTest, SyntaxErrorsGiveTheLibrarysMessage) {
  // Besides plain mistakes, the list breaks off inside streamed events, inside a first non-integer
  // that is being kept, inside a later value that is skipped, and at an overflowing
  // lightlossIndex, so each of those paths must report the same position and words as an ordinary
  // parse.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\": 1} x",
      "1 2",
      "{\"a\" 1}",
      "{1: 2}",
      "tru",
      "01",
      "1e400",
      "[-1e999]",
      "\"\\ud800\"",
      "\"tab\there\"",
      "[1]]",
      "{\"wells\": [{\"events\": [1, }]}",
      "{\"wells\": [{\"events\": [1, [2, }]}",
      "{\"wells\": [{\"events\": [\"a\", [2, }]}",
      "{\"lasers\": [{\"lightlossIndex\": 1e999}]}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message_of(text), library_message(text));
  }
  // One written out, so that the comparison above cannot agree on a wrong form.
  EXPECT_EQ(message_of("[1,]"),
            "metadata is not one JSON value: parse error at line 1, column 4: syntax error while parsing value - "
            "unexpected ']'; expected '[', '{', or a literal");
}

TEST(MetadataTest, ByteErrors) {
  // Texts with a zero byte are given their length, since a plain literal would end at that byte.
  // Offsets count from 0 and name the first offending byte: with 1001 brackets, the one at 1000 is
  // too deep. In the last case the 2000 brackets in the string do not count; the outer bracket and
  // the 1000 braces at 2005 to 3004 make 1001 levels. Its second brace is already a syntax error,
  // yet the depth is what gets reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF{}", "metadata begins with a byte-order mark"},
      {std::string("{\"a\": \"x\0\"}", 11), "metadata holds a zero byte at metadata offset 8"},
      {std::string("{}\0", 3), "metadata holds a zero byte at metadata offset 2"},
      {"{\"a\": \"\xC3\x28\"}", "metadata is not valid UTF-8 (bad byte sequence at metadata offset 7)"},
      {"[\"\xED\xA0\x80\"]", "metadata is not valid UTF-8 (bad byte sequence at metadata offset 2)"},
      {std::string(1001, '[') + std::string(1001, ']'),
       "metadata is nested more than 1000 levels deep (at metadata offset 1000)"},
      // Brackets inside text do not nest.
      {"[\"" + std::string(2000, '[') + "\", " + std::string(1000, '{') + "}",
       "metadata is nested more than 1000 levels deep (at metadata offset 3004)"},
  };
  for (const auto& [text, expected] : cases) {
    // The expected message labels the case because the texts themselves hold raw bytes or
    // thousands of brackets.
    SCOPED_TRACE(expected);
    EXPECT_EQ(message_of(text), expected);
  }
}

}  // namespace
}  // namespace wfx
