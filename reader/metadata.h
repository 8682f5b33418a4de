// Parsing of the recording's metadata block: one JSON object in UTF-8.
//
// The document is built by our own handler of the JSON parser's events
// rather than by the library's tree builder, for two reasons of scale:
//  - members are inserted through a hash index of the open object's keys,
//    so an object of n keys costs O(n) rather than O(n^2);
//  - the event indexes that the wells list (up to tens of millions of
//    integers) are never held as JSON values: they are streamed into a
//    compact list of (event index, well position) pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace wfx {

using Json = nlohmann::ordered_json;

// What one element of the top-level "wells" array listed in its "events"
// array. The elements themselves are not in the document.
struct WellEvents {
  bool events_present = false;  // the well object has an "events" member that is an array (streamed)
  std::uint64_t count = 0;      // its number of elements
  std::optional<std::uint64_t> first_non_integer;  // position of its first element that is not an integer literal
  Json first_non_integer_value;                    // that element
};

struct ParsedMetadata {
  // The whole value. Members keep document order; a key repeated in one
  // object is kept once, at its first place, with its last value. Each
  // streamed "events" array of a well is here as an empty array.
  Json document;
  // By position in the "wells" array, when that is an array; empty otherwise.
  // A well that is not an object has an entry too, without events.
  std::vector<WellEvents> wells;
  // (event index, well position) for each element of a well's "events"
  // written as an integer from 0 to 4294967295, in document order. Other
  // integers (negative, or of more than 32 bits) name no event: they are
  // counted in WellEvents::count but not listed here.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;
  // The literal text of lasers[0].lightlossIndex (its last occurrence) when
  // it is an integer literal outside the 64-bit range (such as
  // "99999999999999999999999" or "-99999999999999999999999"): the JSON
  // library holds those as floating-point numbers, which lose the digits.
  std::optional<std::string> lightloss_big_integer;
};

// Checks the metadata bytes (UTF-8, no zero byte, no byte-order mark),
// compacts them in place (nesting depth limit, long white-space runs cut),
// and parses them as exactly one JSON value. Raises FormatError when any of
// that fails.
ParsedMetadata parse_metadata(std::vector<std::uint8_t>& bytes);

}  // namespace wfx
