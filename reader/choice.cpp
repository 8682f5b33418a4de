#include "reader/choice.h"

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"

namespace wfx {

namespace {

// How many of the recording's names an unknown name's message lists.
constexpr std::size_t kNamesShown = 20;

// The distinct texts of one name of the wells (population or well id), in
// the order they first appear. Names that are no text cannot be chosen.
std::vector<std::string> names_of(const Recording& recording, NameText WellName::*part) {
  std::vector<std::string> out;
  for (const WellName& well : recording.wells()) {
    const NameText& name = well.*part;
    if (name.kind == NameText::Kind::text && std::find(out.begin(), out.end(), name.value) == out.end())
      out.push_back(name.value);
  }
  return out;
}

// Raises for the first of `wanted` that is not among `have`.
void check_names(const std::vector<std::string>& wanted, const std::vector<std::string>& have,
                 const std::string& key, const char* what) {
  for (const std::string& name : wanted) {
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    std::string message = key + " names \"" + name + "\", but no well of the recording has that " +
                          what + "; ";
    if (have.empty()) {
      message += std::string("the recording has no ") + what + "s";
    } else {
      message += std::string("its ") + what + "s: ";
      const std::size_t shown = std::min(have.size(), kNamesShown);
      for (std::size_t i = 0; i < shown; ++i) message += (i ? ", \"" : "\"") + have[i] + "\"";
      if (have.size() > shown) message += " and " + std::to_string(have.size() - shown) + " more";
    }
    throw MissingKeyError(name, message);
  }
}

bool listed(const std::vector<std::string>& names, const NameText& name) {
  return names.empty() ||
         (name.kind == NameText::Kind::text && std::find(names.begin(), names.end(), name.value) != names.end());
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
  check_names(populations, names_of(recording, &WellName::populationName), population_key, "population");
  check_names(wells, names_of(recording, &WellName::wellId), well_key, "well");
  if (populations.empty() && wells.empty()) return;
  all_ = false;
  chosen_wells_.resize(recording.wells().size());
  for (std::size_t w = 0; w < recording.wells().size(); ++w) {
    const WellName& well = recording.wells()[w];
    chosen_wells_[w] = listed(populations, well.populationName) && listed(wells, well.wellId);
  }
}

bool EventChoice::chosen(const Recording& recording, std::uint64_t position) const {
  if (all_) return true;
  const std::optional<Event> event = recording.at_position(static_cast<std::int64_t>(position));
  return event && chosen(*event);
}

}  // namespace wfx
