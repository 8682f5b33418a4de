#include "export/output.h"

#include "common/errors.h"
#include "export/container/sink.h"
#include "export/tiff/sink.h"

namespace wfx {

std::unique_ptr<Sink> make_sink(const Recording& recording, OutputOptions options, store::FileSystem& fs) {
  // OUTPUT: absent, empty or tiff: one TIFF file per event; hdf5: one
  // container per block of event indexes.
  const std::optional<std::string>& output = options.output;
  const bool containers = output && *output == "hdf5";
  if (output && !output->empty() && *output != "tiff" && !containers)
    throw ConversionError(*output, "OUTPUT must be tiff (one TIFF file per event) or hdf5 (one container per block of "
                                   "event indexes), not \"" + *output + "\"");
  // COMPRESSION: how a container's images are stored. Absent, empty or
  // none: as they are; deflate: shuffled and deflated. TIFF files are not
  // compressed, so any other value there is refused rather than ignored.
  Compression compression = Compression::none;
  if (const std::optional<std::string>& text = options.compression; text && !text->empty() && *text != "none") {
    if (*text != "deflate")
      throw ConversionError(*text, "COMPRESSION must be none or deflate, not \"" + *text + "\"");
    if (!containers)
      throw ConversionError(*text, "COMPRESSION=deflate applies to containers only (OUTPUT=hdf5); TIFF files are "
                                   "written uncompressed");
    compression = Compression::deflate;
  }
  if (containers) {
    ContainerOptions c;
    c.images_folder = std::move(options.images_folder);
    c.sort = options.sort;
    c.folder_hint = std::move(options.folder_hint);
    c.compression = compression;
    return std::make_unique<Hdf5Sink>(recording, std::move(c), fs);
  }
  ExportOptions t;
  t.images_folder = std::move(options.images_folder);
  t.sort = options.sort;
  t.folder_hint = std::move(options.folder_hint);
  return std::make_unique<TiffSink>(recording, std::move(t), fs);
}

}  // namespace wfx
