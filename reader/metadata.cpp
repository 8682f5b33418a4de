// Parsing of the metadata block: the checks on its bytes, the compaction
// pre-pass, and a handler of the JSON parser's events that builds the
// document itself (see metadata.h for why).
#include "reader/metadata.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"

namespace wfx {

namespace {

constexpr std::size_t kMaxJsonDepth = 1000;
constexpr std::size_t kMaxWhiteSpaceRun = 4096;

bool json_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Prepares JSON text for the parser, in place, in one pass outside strings:
//  - nesting deeper than kMaxJsonDepth is refused: the parsed value is
//    copied and printed by recursive code, and thousands of levels would
//    exhaust the stack there (no recording's metadata comes near this);
//  - a run of white space longer than kMaxWhiteSpaceRun between tokens is
//    cut to one character (a line feed when it held one): the parser keeps
//    every character it skips until the next text or number, so hundreds of
//    megabytes of padding would cost as much memory again.
// Neither changes the value the text holds.
void prepare_json_text(std::vector<std::uint8_t>& bytes) {
  std::size_t depth = 0;
  bool in_string = false;
  std::size_t w = 0;
  const std::size_t n = bytes.size();
  for (std::size_t r = 0; r < n;) {
    const std::uint8_t c = bytes[r];
    if (in_string) {
      bytes[w++] = c;
      ++r;
      if (c == '\\' && r < n) {
        bytes[w++] = bytes[r++];  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (json_space(c)) {
      std::size_t end = r;
      bool line_feed = false;
      while (end < n && json_space(bytes[end])) line_feed |= bytes[end++] == '\n';
      if (end - r > kMaxWhiteSpaceRun) {
        bytes[w++] = line_feed ? '\n' : ' ';
      } else {
        while (r < end) bytes[w++] = bytes[r++];
      }
      r = end;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        throw FormatError("metadata is nested more than " + std::to_string(kMaxJsonDepth) +
                          " levels deep (at metadata offset " + std::to_string(r) + ")");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    bytes[w++] = c;
    ++r;
  }
  bytes.resize(w);
}

// The members of an object being read, in document order. The key is not
// const here (unlike in the finished object), so that growing the vector
// moves members instead of copying them with all their contents.
using Member = std::pair<std::string, Json>;
using Members = std::vector<Member>;

// Finds a key among the members of the object being read. Up to a handful
// of members a linear scan is cheapest; beyond that an open-addressing
// table (linear probing, at most half full) maps the key's hash to the
// member's position, so that each insertion costs O(1) on average and an
// object of n keys O(n), where a scan per key would cost O(n^2).
//
// A slot holds 0 when empty, else the member's position + 1 in its low
// kPositionBits bits and the top bits of the key's hash above them: most
// probes that would hit another key are told apart without comparing text.
class KeyIndex {
 public:
  // The position of `key` in `members`; a new key is first appended, with a
  // null value (it is moved from `key`).
  std::size_t place(Members& members, std::string& key) {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first == key) return i;
      append(members, key);
      if (members.size() > kLinearLimit) rebuild(members);
      return members.size() - 1;
    }
    const std::uint64_t hash = hash_of(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        append(members, key);
        slots_[i] = make_slot(hash, members.size() - 1);
        if (2 * members.size() > slots_.size()) rebuild(members);
        return members.size() - 1;
      }
      if ((slot >> kPositionBits) == (hash >> kPositionBits)) {
        const auto position = static_cast<std::size_t>((slot & kPositionMask) - 1);
        if (members[position].first == key) return position;
      }
    }
  }

 private:
  static constexpr std::size_t kLinearLimit = 8;
  static constexpr unsigned kPositionBits = 40;
  static constexpr std::uint64_t kPositionMask = (std::uint64_t{1} << kPositionBits) - 1;

  static std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }
  static std::uint64_t make_slot(std::uint64_t hash, std::size_t position) {
    return (hash & ~kPositionMask) | (static_cast<std::uint64_t>(position) + 1);
  }

  static void append(Members& members, std::string& key) {
    // 2^40 members would take tens of terabytes; the check keeps the slot
    // layout honest rather than guarding a case that can occur.
    if (members.size() + 1 >= kPositionMask) throw FormatError("metadata has an object with too many members");
    members.emplace_back(std::move(key), Json());
  }

  // Sizes the table to four slots per member (a power of two), so that it
  // is a quarter full after the rebuild and rebuilt again at half full.
  void rebuild(const Members& members) {
    std::size_t size = 16;
    while (size < 4 * members.size()) size *= 2;
    slots_.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t p = 0; p < members.size(); ++p) {
      const std::uint64_t hash = hash_of(members[p].first);
      std::size_t i = static_cast<std::size_t>(hash) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = make_slot(hash, p);
    }
  }

  std::vector<std::uint64_t> slots_;
};

using ListedPair = std::pair<std::uint32_t, std::uint32_t>;

// The (event index, well position) pairs while they are read, in fixed
// chunks: growing never copies nor holds the old and the new storage at
// once, as a doubling vector would (3 pairs of memory per pair at the
// moment it grows). take() then moves them into one vector of the exact
// size, freeing each chunk once copied: at most 2 pairs (16 bytes) per
// listed id at any moment, plus one chunk.
class ListedPairs {
 public:
  std::size_t size() const { return size_; }

  void push(ListedPair pair) {
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<ListedPair[]>(kChunk));
    chunks_[size_ / kChunk][size_ % kChunk] = pair;
    ++size_;
  }

  // Drops the pairs from position n on.
  void truncate(std::size_t n) {
    if (n >= size_) return;
    size_ = n;
    chunks_.resize((n + kChunk - 1) / kChunk);
  }

  void clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
  }

  std::vector<ListedPair> take() {
    std::vector<ListedPair> all;
    all.reserve(size_);
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::size_t n = std::min(kChunk, size_ - c * kChunk);
      all.insert(all.end(), chunks_[c].get(), chunks_[c].get() + n);
      chunks_[c].reset();
    }
    clear();
    return all;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 16;  // 512 KiB of pairs
  std::vector<std::unique_ptr<ListedPair[]>> chunks_;
  std::size_t size_ = 0;
};

// What an open array or object is, for the few places of the document that
// are read differently from the rest.
enum class Role : std::uint8_t {
  plain,
  root,              // the top-level object
  wells,             // its "wells" array
  well,              // an object element of that array
  events,            // that object's "events" array: elements streamed, not stored
  first_non_integer, // an array or object element of "events", kept as the well's first non-integer
  lasers,            // the top-level "lasers" array
  first_laser,       // its element 0, when an object
};

// An array or object being read.
struct Frame {
  Role role = Role::plain;
  bool object = false;
  Members members;         // object: its members so far
  KeyIndex index;          // object: finds a key among them
  std::size_t slot = 0;    // object: the member whose value comes next
  Json::array_t elements;  // array: its elements so far
  std::uint32_t well = 0;  // well, events, first_non_integer: the well's position
  std::size_t listed_mark = 0;  // well: the number of listed pairs when the well began
};

bool is_integer_literal(std::string_view literal) { return literal.find_first_of(".eE") == std::string_view::npos; }

// Receives the parser's events and builds the document from the innermost
// open array or object outwards: a finished value is moved into its parent.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(ParsedMetadata& out) : out_(out) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }

  bool number_integer(Json::number_integer_t value) {
    if (skip_ > 0) return true;
    if (in_events()) {
      // Only "-0" is not negative among the integers reported here.
      if (value >= 0) {
        event_integer(static_cast<std::uint64_t>(value));
      } else {
        ++events_well().count;
      }
      return true;
    }
    return scalar(Json(value));
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    if (skip_ > 0) return true;
    if (in_events()) {
      event_integer(value);
      return true;
    }
    return scalar(Json(value));
  }

  // The parser reports an integer literal beyond the 64-bit range as a
  // float too; its literal text tells it from one written with a fraction
  // or an exponent.
  bool number_float(Json::number_float_t value, const std::string& literal) {
    if (skip_ > 0) return true;
    const bool integer = is_integer_literal(literal);
    if (in_events()) {
      if (integer) {
        ++events_well().count;  // names no event
      } else {
        event_non_integer(Json(value));
      }
      return true;
    }
    if (integer && current_key_is(Role::first_laser, "lightlossIndex")) out_.lightloss_big_integer = literal;
    return scalar(Json(value));
  }

  bool string(std::string& value) { return scalar(Json(std::move(value))); }

  bool binary(Json::binary_t& /*unused: JSON text holds no binary values*/) { return true; }

  bool start_object(std::size_t /*unknown for JSON text*/) { return start(true); }
  bool start_array(std::size_t /*unknown for JSON text*/) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(std::string& key) {
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    // A repeated key replaces what its earlier occurrence said, for the
    // streamed parts as for the document.
    switch (f.role) {
      case Role::root:
        if (key == "wells") {
          out_.wells = {};
          listed_.clear();
        } else if (key == "lasers") {
          out_.lightloss_big_integer.reset();
        }
        break;
      case Role::well:
        if (key == "events") {
          out_.wells[f.well] = WellEvents{};
          listed_.truncate(f.listed_mark);
        }
        break;
      case Role::first_laser:
        if (key == "lightlossIndex") out_.lightloss_big_integer.reset();
        break;
      default: break;
    }
    f.slot = f.index.place(f.members, key);
    f.members[f.slot].second = Json();  // an earlier value of a repeated key is freed now
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> keep the useful part.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    throw FormatError("metadata is not one JSON value: " + what);
  }

  // After a successful parse: moves the listed pairs into the result.
  void finish() { out_.listed = listed_.take(); }

 private:
  bool in_events() const { return !stack_.empty() && stack_.back().role == Role::events; }
  WellEvents& events_well() { return out_.wells[stack_.back().well]; }

  bool current_key_is(Role role, std::string_view key) const {
    if (stack_.empty()) return false;
    const Frame& f = stack_.back();
    return f.role == role && f.object && f.members[f.slot].first == key;
  }

  void event_integer(std::uint64_t value) {
    WellEvents& w = events_well();
    ++w.count;
    if (value <= std::numeric_limits<std::uint32_t>::max())
      listed_.push({static_cast<std::uint32_t>(value), stack_.back().well});
  }

  void event_non_integer(Json&& value) {
    WellEvents& w = events_well();
    if (!w.first_non_integer) {
      w.first_non_integer = w.count;
      w.first_non_integer_value = std::move(value);
    }
    ++w.count;
  }

  // A new element of the "wells" array gets its entry whatever it is, so
  // that entries line up with positions.
  std::uint32_t add_well() {
    if (out_.wells.size() > std::numeric_limits<std::uint32_t>::max())
      throw FormatError("metadata lists more than 4294967296 wells");
    out_.wells.emplace_back();
    return static_cast<std::uint32_t>(out_.wells.size() - 1);
  }

  bool scalar(Json&& value) {
    if (skip_ > 0) return true;
    if (in_events()) {
      event_non_integer(std::move(value));
      return true;
    }
    if (!stack_.empty() && stack_.back().role == Role::wells) add_well();
    put(std::move(value));
    return true;
  }

  bool start(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Role role = Role::plain;
    std::uint32_t well = 0;
    if (stack_.empty()) {
      if (object) role = Role::root;
    } else {
      Frame& parent = stack_.back();
      switch (parent.role) {
        case Role::events: {
          // Not an integer. Built as a value only when it is the well's
          // first such element; otherwise only counted, and its contents skipped.
          WellEvents& w = out_.wells[parent.well];
          if (w.first_non_integer) {
            ++w.count;
            skip_ = 1;
            return true;
          }
          w.first_non_integer = w.count++;
          role = Role::first_non_integer;
          well = parent.well;
          break;
        }
        case Role::root:
          if (!object && parent.members[parent.slot].first == "wells") role = Role::wells;
          if (!object && parent.members[parent.slot].first == "lasers") role = Role::lasers;
          break;
        case Role::wells:
          well = add_well();
          if (object) role = Role::well;
          break;
        case Role::well:
          if (!object && parent.members[parent.slot].first == "events") {
            role = Role::events;
            well = parent.well;
            out_.wells[well].events_present = true;
          }
          break;
        case Role::lasers:
          if (object && parent.elements.empty()) role = Role::first_laser;
          break;
        default: break;
      }
    }
    Frame& f = stack_.emplace_back();
    f.role = role;
    f.object = object;
    f.well = well;
    f.listed_mark = listed_.size();
    return true;
  }

  bool end() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    Frame& f = stack_.back();
    Json value;
    if (f.role == Role::events) {
      value = Json::array();  // kept, empty: its elements went to the listed pairs
    } else if (f.object) {
      value = Json::object();
      // The finished object is sized once; appending to its vector directly
      // skips ordered_map's search of the keys, which are distinct here.
      Json::object_t::Container& members = value.get_ref<Json::object_t&>();
      members.reserve(f.members.size());
      for (Member& m : f.members) members.emplace_back(std::move(m.first), std::move(m.second));
    } else {
      value = Json::array();
      value.get_ref<Json::array_t&>() = std::move(f.elements);
    }
    const Role role = f.role;
    const std::uint32_t well = f.well;
    stack_.pop_back();
    if (role == Role::first_non_integer) {
      out_.wells[well].first_non_integer_value = std::move(value);
    } else {
      put(std::move(value));
    }
    return true;
  }

  // Moves a finished value into the open array or object, or makes it the
  // document.
  void put(Json&& value) {
    if (stack_.empty()) {
      out_.document = std::move(value);
      return;
    }
    Frame& f = stack_.back();
    if (f.object) {
      f.members[f.slot].second = std::move(value);
    } else {
      f.elements.push_back(std::move(value));
    }
  }

  ParsedMetadata& out_;
  std::vector<Frame> stack_;
  std::size_t skip_ = 0;  // > 0: inside an element of "events" that is only counted; its depth
  ListedPairs listed_;
};

}  // namespace

ParsedMetadata parse_metadata(std::vector<std::uint8_t>& bytes) {
  {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t bad = 0;
    if (!valid_utf8(text, &bad))
      throw FormatError("metadata is not valid UTF-8 (bad byte sequence at metadata offset " + std::to_string(bad) + ")");
    // The JSON parser takes a zero byte for the end of its input; valid JSON
    // text never holds one.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
      throw FormatError("metadata holds a zero byte at metadata offset " + std::to_string(nul));
    // The JSON parser would silently skip a byte-order mark; the format has none.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
      throw FormatError("metadata begins with a byte-order mark");
  }
  prepare_json_text(bytes);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ParsedMetadata out;
  DocumentBuilder builder(out);
  // Syntax errors come back through DocumentBuilder::parse_error, which
  // raises; a false result without one would be a fault of this code.
  if (!Json::sax_parse(text.begin(), text.end(), &builder))
    throw InternalError("the metadata parser stopped without reporting an error");
  builder.finish();
  return out;
}

}  // namespace wfx
