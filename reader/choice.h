// Choosing events by population and well: POPULATIONS=a,b and WELLS=x,y.
//
// An event belongs to the well that lists its event index (the last such
// well, the same well information that names its file). It is chosen when
// its well's population name is one of POPULATIONS and its well id one of
// WELLS; a key that is absent or empty chooses nothing away. An event that
// no well lists is chosen only when neither key is set.
//
// The choice is worked out once per well, not per event: a flag for each of
// the recording's wells, so choosing an event costs the one lookup of its
// well that naming its file costs anyway. The extraction chooses with it in
// its ordered pipeline (driver/pipeline.h); contact-sheet --recording draws
// the events it chooses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/recording.h"

namespace wfx {

// The names of a comma-separated list, each with the white space around it
// trimmed; empty names (",," or a trailing comma) are left out.
std::vector<std::string> split_names(std::string_view text);

class EventChoice {
 public:
  // Every event.
  EventChoice() = default;
  // The events of the wells whose population name is one of `populations`
  // (when not empty) and whose well id is one of `wells` (when not empty).
  // Raises MissingKeyError for a name that none of the recording's wells
  // carries, naming it, the option or key it came from (`population_key`,
  // `well_key`) and the recording's names (at most 20).
  EventChoice(const Recording& recording, const std::vector<std::string>& populations,
              const std::vector<std::string>& wells, const std::string& population_key = "POPULATIONS",
              const std::string& well_key = "WELLS");

  // Whether every event is chosen.
  bool all() const { return all_; }
  bool chosen(const Event& event) const {
    return all_ || (event.well != kNoWell && chosen_wells_[event.well]);
  }
  // The event at relative position p of `recording` (0 <= p < num_events()).
  bool chosen(const Recording& recording, std::uint64_t position) const;

 private:
  bool all_ = true;
  std::vector<bool> chosen_wells_;  // by place in Recording::wells()
};

}  // namespace wfx
