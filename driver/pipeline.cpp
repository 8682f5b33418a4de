#include "driver/pipeline.h"

#include <exception>
#include <string>
#include <vector>

namespace wfx {

void export_event(const Recording& recording, Reconstructor& reconstructor, Exporter& exporter, const Event& event,
                  MultipageImage& image) {
  const std::vector<std::uint8_t> payload = recording.read_payload(event);
  Exporter::Target target = exporter.target(event);
  if (target.write_fails) {
    reconstructor.check(payload.size());
    exporter.write(event, std::move(target), image);  // raises
    return;
  }
  reconstructor.reconstruct(payload, image);
  exporter.write(event, std::move(target), image);
}

void export_positions(const Recording& recording, Reconstructor& reconstructor, Exporter& exporter,
                      std::int64_t count) {
  const std::uint64_t end =
      count <= 0 ? 0 : std::min(recording.num_events(), static_cast<std::uint64_t>(count));
  MultipageImage image;
  try {
    for (std::uint64_t ct = 0; ct < end; ++ct) {
      export_event(recording, reconstructor, exporter, *recording.at_position(static_cast<std::int64_t>(ct)), image);
      if (ct % kProgressInterval == 0) exporter.say("Extracted " + std::to_string(ct));
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    exporter.finish();  // an earlier event's failure to be named comes first
    std::rethrow_exception(error);
  }
  exporter.finish();
}

}  // namespace wfx
