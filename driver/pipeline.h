// One event through the three parts: event -> payload -> image -> file.
#pragma once

#include <cstdint>

#include "export/exporter.h"
#include "imaging/image.h"
#include "imaging/reconstructor.h"
#include "reader/recording.h"

namespace wfx {

// Reads the event's payload, images it into `image` and has its file
// written (or found existing). When the file cannot be written whatever
// its pixels (no name, no images folder, a name too long), no pixel is
// computed: the errors that imaging would raise first are raised as if it
// had run, then the export's error.
void export_event(const Recording& recording, Reconstructor& reconstructor, Exporter& exporter, const Event& event,
                  MultipageImage& image);

// Exports the events at relative positions 0 .. count - 1 (none when count
// <= 0; no further than the recording's last event), saying "Extracted n"
// after position n for every n that is a multiple of 1000, and finishes the
// export. On an error, the files of earlier events are named and their
// lines printed first; if naming one of them fails, that error is the one
// raised.
void export_positions(const Recording& recording, Reconstructor& reconstructor, Exporter& exporter,
                      std::int64_t count);

inline constexpr std::uint64_t kProgressInterval = 1000;

}  // namespace wfx
