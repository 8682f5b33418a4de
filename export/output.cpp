#include "export/output.h"

#include "common/errors.h"
#include "common/module.h"
#include "export/container_sinks.h"
#include "export/tiff/sink.h"

namespace wfx {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The values of OUTPUT and COMPRESSION, and common other names for them.
struct ValueName {
  std::string_view key, name, value;
};
constexpr ValueName kValueNames[] = {
    {"OUTPUT", "tiff", "tiff"},         {"OUTPUT", "hdf5", "hdf5"},         {"OUTPUT", "tif", "tiff"},
    {"OUTPUT", "h5", "hdf5"},           {"OUTPUT", "hdf", "hdf5"},          {"COMPRESSION", "none", "none"},
    {"COMPRESSION", "deflate", "deflate"}, {"COMPRESSION", "gzip", "deflate"}, {"COMPRESSION", "zlib", "deflate"},
    {"COMPRESSION", "zip", "deflate"},
};

}  // namespace

std::string value_hint(std::string_view key, std::string_view value) {
  const std::string upper = ascii_upper(value);
  for (const ValueName& v : kValueNames)
    if (v.key == key && ascii_upper(v.name) == upper && value != v.value)
      return "; did you mean " + std::string(key) + "=" + std::string(v.value) + "?";
  return "";
}

std::unique_ptr<Sink> make_sink(const Recording& recording, OutputOptions options, store::FileSystem& fs) {
  // OUTPUT: absent, empty or tiff: one TIFF file per event; hdf5: one
  // container per block of event indexes.
  const std::optional<std::string>& output = options.output;
  const bool containers = output && *output == "hdf5";
  if (output && !output->empty() && *output != "tiff" && !containers)
    throw ConversionError(*output, "OUTPUT must be tiff (one TIFF file per event) or hdf5 (one container per block of "
                                   "event indexes), not \"" + *output + "\"" + value_hint("OUTPUT", *output));
  // COMPRESSION: how a container's images are stored. Absent, empty or
  // none: as they are; deflate: shuffled and deflated. TIFF files are not
  // compressed, so any other value there is refused rather than ignored.
  bool deflate = false;
  if (const std::optional<std::string>& text = options.compression; text && !text->empty() && *text != "none") {
    if (*text != "deflate")
      throw ConversionError(*text, "COMPRESSION must be none or deflate, not \"" + *text + "\"" +
                                       value_hint("COMPRESSION", *text));
    if (!containers)
      throw ConversionError(*text, "COMPRESSION=deflate applies to containers only (OUTPUT=hdf5); TIFF files are "
                                   "written uncompressed");
    deflate = true;
  }
  if (containers) {
    ContainerSinkOptions c;
    c.images_folder = std::move(options.images_folder);
    c.sort = options.sort;
    c.folder_hint = std::move(options.folder_hint);
    c.deflate = deflate;
    // The sink and the HDF5 library are in the containers' module, loaded
    // here, for the first container run of the process.
    static const ContainerSinks* const sinks =
        reinterpret_cast<const ContainerSinks* (*)()>(module::containers_entry("wfx_container_sinks"))();
    return sinks->make(recording, std::move(c), fs);
  }
  ExportOptions t;
  t.images_folder = std::move(options.images_folder);
  t.sort = options.sort;
  t.folder_hint = std::move(options.folder_hint);
  return std::make_unique<TiffSink>(recording, std::move(t), fs);
}

}  // namespace wfx
