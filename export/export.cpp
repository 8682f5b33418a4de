// The batch export: requested items to event ids, each event's image to
// its TIFF file in its bucket folder, with counts and progress lines.
#include <filesystem>
#include <limits>
#include <ostream>
#include <system_error>
#include <vector>

#include "export/export_state.h"
#include "export/naming.h"

namespace wfx {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressInterval = 1000;

// The folder an event's file goes into, created with its missing parents
// when nothing stands at its path. Something else standing there (a file,
// a dangling link) is left alone; the write into it fails later. Every
// folder made here is reported to the publisher, which makes its entry in
// its parent durable by the end of the batch, so that the folder's name
// is as durable as the files in it.
fs::path bucket_folder(const fs::path& images_folder, std::uint64_t event_index, publish::FilePublisher& publisher) {
  fs::path folder = images_folder / naming::bucket_folder_name(event_index);
  if (!publish::exists_at(folder)) {
    // The folders about to be made: the bucket folder and each missing
    // ancestor, innermost first.
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !publish::exists_at(p);) {
      missing.push_back(p);
      fs::path up = p.parent_path();
      if (up == p) break;
      p = std::move(up);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw IOError(folder.string(), "cannot create folder", ec.value());
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (publish::exists_at(*it)) publisher.folder_created(*it);
  }
  return folder;
}

}  // namespace

WaveformFileReader::ExportState& WaveformFileReader::export_state() const {
  if (!export_state_) export_state_.reset(new ExportState());
  return *export_state_;
}

void WaveformFileReader::ExportStateDeleter::operator()(ExportState* s) const noexcept { delete s; }

MultipageImage WaveformFileReader::get_and_write_tiff(const std::optional<std::string>& fdir_out, EventKey eventId,
                                                      bool rel_id, bool isSort, const NamingOptions& naming) const {
  // The image comes first: an event that cannot be found fails here,
  // before any name, folder or file is made.
  EventKey id = eventId;
  if (rel_id) id = eventId ? get_eventId(static_cast<std::int64_t>(*eventId)) : std::nullopt;
  MultipageImage image = get_multipage_image_for_tiff(id, false);
  if (!id) throw EventIDNotFoundException("no event id");  // not reached: the image step raises first

  const std::string name = get_tiff_name(*id, naming);

  if (!fdir_out) throw MissingKeyError("IMAGE_DIR", "no images folder (IMAGE_DIR) to write " + name + " into");
  naming::reject_nul(*fdir_out, "images folder");
  // An empty images folder is the current working directory: "" / "x" is "x".
  ExportState& state = export_state();
  const fs::path folder =
      isSort ? fs::path(*fdir_out) : bucket_folder(*fdir_out, *get_eventIndex(*id), state.publisher);
  const fs::path path = folder / name;

  // A file of this batch that waits for its name counts as existing, just
  // as it would once linked (the same event requested twice).
  if (state.publisher.taken(path) || write_tiff_file(*this, state, image, path) == publish::Outcome::existing)
    out() << "Found existing image file " << name << '\n';
  return image;
}

ExportResult WaveformFileReader::export_tiffs(const std::optional<std::string>& fpath_out, ItemSource& items,
                                              bool rel_id, bool is_eventIndex, bool return_images, bool isSort,
                                              const NamingOptions& naming) const {
  ExportResult result;
  std::vector<MultipageImage> images;
  // Loop positions are bounded by the number of events, whatever the items.
  const std::uint64_t maxEventIds = eventIds.size();

  // Files are published in batches (export/publish.h): written unnamed,
  // made durable together, then named. The batch is flushed before this
  // function returns, and also when an error leaves it, so the files
  // completed before the error are published; the one being written when
  // it happened never is.
  publish::FilePublisher::Batch batch(export_state().publisher);
  for (std::uint64_t ct = 0; ct < maxEventIds; ++ct) {
    const std::optional<std::uint64_t> item = items.next();
    if (!item) break;
    try {
      EventKey key = *item;
      if (!rel_id && is_eventIndex) {
        const auto it = *item <= std::numeric_limits<std::uint32_t>::max()
                            ? eventIndex_to_eventId.find(static_cast<std::uint32_t>(*item))
                            : eventIndex_to_eventId.end();
        if (it == eventIndex_to_eventId.end())
          throw EventIDNotFoundException("event index " + std::to_string(*item) + " is not in the event table");
        key = it->second;
      }
      MultipageImage image = get_and_write_tiff(fpath_out, key, rel_id, isSort, naming);
      ++result.exportCount;
      if (ct % kProgressInterval == 0) out() << "Extracted " << ct << '\n';
      if (return_images) images.push_back(std::move(image));
    } catch (const EventIDNotFoundException&) {
      ++result.failureCount;
    }
  }
  batch.finish();
  if (return_images) result.images = std::move(images);
  return result;
}

}  // namespace wfx
