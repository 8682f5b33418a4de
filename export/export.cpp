// Placeholder until the export lands.
#include <stdexcept>

#include "reader/waveform_file_reader.h"

namespace wfx {
struct WaveformFileReader::ExportState {};
void WaveformFileReader::ExportStateDeleter::operator()(ExportState* s) const noexcept { delete s; }
ExportResult WaveformFileReader::export_tiffs(const std::optional<std::string>&, ItemSource& items, bool, bool, bool, bool,
                                              const NamingOptions&) const {
  if (items.next()) throw std::logic_error("export not built yet");
  return {};
}
}  // namespace wfx
