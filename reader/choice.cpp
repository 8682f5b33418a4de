#include "reader/choice.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"

namespace wfx {

namespace {

// How many of the recording's names an unknown name's message lists.
constexpr std::size_t kNamesShown = 20;

// The distinct texts of one name of the wells (population or well id), in
// the order they first appear. Names that are no text cannot be chosen.
// Linear in the wells: a recording may have hundreds of thousands.
std::vector<std::string> names_of(const Recording& recording, NameText WellName::*part) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const WellName& well : recording.wells()) {
    const NameText& name = well.*part;
    if (name.kind == NameText::Kind::text && seen.insert(name.value).second) out.push_back(name.value);
  }
  return out;
}

// A name as it compares for a hint: ASCII letters in upper case, and "/"
// and "\\" as "_", the way the extracted files' names write them.
std::string hint_form(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '/' || c == '\\') c = '_';
  }
  return out;
}

// Raises for the first of `wanted` that no well has as its `part`, naming
// the wells' names; asks nothing of the wells when nothing is wanted.
void check_names(const Recording& recording, const std::vector<std::string>& wanted, NameText WellName::*part,
                 const std::string& key, const char* what) {
  if (wanted.empty()) return;
  std::unordered_set<std::string_view> have;
  for (const WellName& well : recording.wells())
    if ((well.*part).kind == NameText::Kind::text) have.insert((well.*part).value);
  for (const std::string& name : wanted) {
    if (have.count(name)) continue;
    const std::vector<std::string> names = names_of(recording, part);
    std::string message = key + " names \"" + name + "\", but no well of the recording has that " + what + "; ";
    if (names.empty()) {
      message += std::string("the recording has no ") + what + "s";
    } else {
      message += std::string("its ") + what + "s: ";
      const std::size_t shown = std::min(names.size(), kNamesShown);
      for (std::size_t i = 0; i < shown; ++i) message += (i ? ", \"" : "\"") + names[i] + "\"";
      if (names.size() > shown) message += " and " + std::to_string(names.size() - shown) + " more";
      // A name that differs only in letter case, or writes "/" as "_" as
      // the file names do (live_singlets for Live/Singlets), is still
      // refused, with the name it probably means.
      const std::string folded = hint_form(name);
      const auto meant = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return hint_form(n) == folded; });
      if (meant != names.end()) message += "; did you mean \"" + *meant + "\"?";
    }
    throw MissingKeyError(name, message);
  }
}

// Whether `name` is one of `names`, or `names` asks for no name.
bool listed(const std::unordered_set<std::string_view>& names, const NameText& name) {
  return names.empty() || (name.kind == NameText::Kind::text && names.count(name.value));
}

}  // namespace

std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    const std::optional<std::u32string> letters = decode_utf8(piece);
    std::string name = letters ? encode_utf8(trim(*letters)) : std::string(piece);
    if (!name.empty()) out.push_back(std::move(name));
    start = comma + 1;
  }
  return out;
}

EventChoice::EventChoice(const Recording& recording, const std::vector<std::string>& populations,
                         const std::vector<std::string>& wells, const std::string& population_key,
                         const std::string& well_key) {
  check_names(recording, populations, &WellName::populationName, population_key, "population");
  check_names(recording, wells, &WellName::wellId, well_key, "well");
  if (populations.empty() && wells.empty()) return;
  all_ = false;
  const std::unordered_set<std::string_view> wanted_populations(populations.begin(), populations.end()),
      wanted_wells(wells.begin(), wells.end());
  chosen_wells_.resize(recording.wells().size());
  for (std::size_t w = 0; w < recording.wells().size(); ++w) {
    const WellName& well = recording.wells()[w];
    chosen_wells_[w] = listed(wanted_populations, well.populationName) && listed(wanted_wells, well.wellId);
  }
}

bool EventChoice::chosen(const Recording& recording, std::uint64_t position) const {
  if (all_) return true;
  const std::optional<Event> event = recording.at_position(static_cast<std::int64_t>(position));
  return event && chosen(*event);
}

}  // namespace wfx
