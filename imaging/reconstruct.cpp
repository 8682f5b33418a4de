// Placeholder until the reconstruction lands.
#include <stdexcept>

#include "reader/waveform_file_reader.h"

namespace wfx {
struct WaveformFileReader::ImagingState {};
// The delete needs the complete ImagingState defined just above; on an incomplete type it could
// not run a non-trivial destructor. A null pointer is a no-op.
void WaveformFileReader::ImagingStateDeleter::operator()(ImagingState* s) const noexcept { delete s; }
ImageStack WaveformFileReader::get_image(EventKey, bool) const { throw std::logic_error("not built"); }
MultipageImage WaveformFileReader::get_multipage_image_for_tiff(EventKey, bool) const { throw std::logic_error("not built"); }
}  // namespace wfx
