/*
 * Gives access to a recording's events by id, event index or relative position, and returns their
 * bytes, images or TIFF files. The constructor opens the recording and copies its tables and
 * settings into the public members. Later calls turn the caller's key into an Event through
 * resolve, read its payload and pass it to a Reconstructor, which is built on first use. The
 * export methods instead run a Preparer and a Committer over a TiffSink made for that call, so
 * nothing of the export state outlives it.
 */
#include "driver/waveform_file_reader.h"

#include <cerrno>
#include <iostream>
#include <limits>

#include "common/file.h"
#include "driver/pipeline.h"
#include "imaging/reconstructor.h"

namespace wfx {

const WaveformFileReader::EventEntry* WaveformFileReader::EventTable::find(std::uint64_t id) const {
  if (!recording_) return nullptr;
  const std::optional<Event> e = recording_->find_id(id);
  if (!e) return nullptr;
  // The result lives in one mutable slot that the next hit overwrites, so copy the entry to keep
  // it, and do not share a table between threads. A miss leaves the slot as it was.
  found_ = {e->offset, e->length, e->index};
  return &found_;
}

WaveformFileReader::WaveformFileReader(std::optional<std::string> path) : WaveformFileReader(std::move(path), std::cout) {}

WaveformFileReader::WaveformFileReader(std::optional<std::string> path, std::ostream& out) : out_(&out) {
  if (!path) throw MissingKeyError("KPX_FILE", "KPX_FILE is not set: no waveform file to read");
  fpath = *path;
  // Held on the heap and never replaced, so the raw pointer given to eventTable below stays good
  // for the reader's life.
  recording_ = std::make_unique<const Recording>(fpath, out);
  const Recording& rec = *recording_;
  _header = rec.header();
  _config = rec.config();
  eventTable = EventTable(&rec);
  const auto n = static_cast<std::int64_t>(rec.num_events());
  eventIds.reserve(static_cast<std::size_t>(n));
  eventIndexes.reserve(static_cast<std::size_t>(n));
  for (std::int64_t p = 0; p < n; ++p) {
    // The dereference relies on every position from 0 to n - 1 having an event.
    const Event e = *rec.at_position(p);
    eventIds.push_back(e.id);
    eventIndexes.push_back(e.index);
    // emplace keeps the first entry for a repeated index: if index 7 occurs with id 100 and later
    // with id 200, it maps to 100. The two vectors keep both.
    eventIndex_to_eventId.emplace(e.index, e.id);
  }
  for (const auto& [index, well] : rec.listed_wells()) {
    const WellName& w = rec.wells()[well];
    event_well_info[index] = {w.wellId.value, w.populationName.value};
  }
  const Settings& s = rec.settings();
  refPhasors = s.refPhasors;
  intrinsicPhasors = s.intrinsicPhasors;
  num_per_row = s.num_per_row;
  stride = s.stride;
  image_bin_min = s.image_bin_min;
  image_bin_max = s.image_bin_max;
  num_columns = s.num_columns;
  num_channels = s.num_channels;
  // A number without a 64-bit value takes the nearest limit, with its sign read from the canonical
  // text: one starting with "-" becomes the smallest int64, any other the largest.
  auto clamped = [](const ChannelNumber& c) {
    if (c.value) return *c.value;
    return c.canonical.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                        : std::numeric_limits<std::int64_t>::max();
  };
  for (const ChannelNumber& c : s.img_channels) img_channels.push_back(clamped(c));
  brightfield_channel = clamped(s.brightfield_channel);
  pixel_aspect_ratio = s.pixel_aspect_ratio;
  resolutions = s.resolutions;
  img_channel_names = s.img_channel_names;
}

// Defined here because the header only declares Reconstructor, and unique_ptr needs the complete
// type to delete it.
WaveformFileReader::~WaveformFileReader() = default;

std::optional<std::uint64_t> WaveformFileReader::get_eventId(std::int64_t relative_eventId) const {
  const std::optional<Event> e = recording_->at_position(relative_eventId);
  if (!e) return std::nullopt;
  return e->id;
}

std::optional<std::uint32_t> WaveformFileReader::get_eventIndex(std::uint64_t eventId) const {
  const std::optional<Event> e = recording_->find_id(eventId);
  if (!e) return std::nullopt;
  return e->index;
}

// A linear search, as the pairs are kept in document order. The pointer refers to the member
// itself and is valid while the reader lives.
const std::vector<Phasor>* WaveformFileReader::intrinsic_phasors_for(std::string_view key) const {
  for (const auto& [k, v] : intrinsicPhasors)
    if (k == key) return &v;
  return nullptr;
}

Event WaveformFileReader::resolve(EventKey key, bool rel_id) const {
  if (rel_id && key) {
    // Undoes the cast made by relative(): position -1 travels as 18446744073709551615 and becomes
    // -1 again here.
    const auto position = static_cast<std::int64_t>(*key);
    const std::optional<Event> e = recording_->at_position(position);
    if (!e)
      throw EventIDNotFoundException("relative position " + std::to_string(position) + " is outside the " +
                                     std::to_string(recording_->num_events()) + " events");
    return *e;
  }
  // Reached with or without rel_id, so a missing key gives the same error in both modes.
  if (!key) throw EventIDNotFoundException("no event id given");
  const std::optional<Event> e = recording_->find_id(*key);
  if (!e) throw EventIDNotFoundException("event id " + std::to_string(*key) + " is not in the event table");
  return *e;
}

std::vector<std::uint8_t> WaveformFileReader::get_waveform(EventKey eventId, bool rel_id) const {
  return recording_->read_payload(resolve(eventId, rel_id));
}

namespace {

ExportOptions export_options(const std::optional<std::string>& folder, bool sort, const NamingOptions& naming) {
  ExportOptions options;
  options.images_folder = folder;
  options.sort = sort;
  options.naming = naming;
  return options;
}

}  // namespace

Reconstructor& WaveformFileReader::reconstructor() const {
  // Built on the first image request and then reused. This const method writes a member, so
  // threads sharing a reader must not call it at the same time.
  if (!reconstructor_) reconstructor_ = std::make_unique<Reconstructor>(recording_->settings());
  return *reconstructor_;
}

MultipageImage WaveformFileReader::get_multipage_image_for_tiff(EventKey eventId, bool rel_id) const {
  const std::vector<std::uint8_t> payload = get_waveform(eventId, rel_id);
  return reconstructor().reconstruct(payload);
}

ImageStack WaveformFileReader::get_image(EventKey eventId, bool rel_id) const {
  return to_stack(get_multipage_image_for_tiff(eventId, rel_id));
}

std::string WaveformFileReader::get_tiff_name(std::uint64_t eventId, const NamingOptions& naming) const {
  // The number is taken as an event id, never as a position, and an unknown id raises
  // EventIDNotFoundException.
  return tiff_name(*recording_, resolve(eventId, false), naming);
}

MultipageImage WaveformFileReader::get_and_write_tiff(const std::optional<std::string>& fdir_out, EventKey eventId,
                                                      bool rel_id, bool isSort, const NamingOptions& naming) const {
  // An event that cannot be found fails here, before any name, folder or
  // file is made.
  const Event event = resolve(eventId, rel_id);
  TiffSink sink(*recording_, export_options(fdir_out, isSort, naming));
  sink.settle(1);
  Preparer preparer(*recording_, sink);
  Prepared prepared;
  // Preparing must come before the commit, which takes its input from prepared. The image returned
  // at the end is the one the preparer still holds from this step.
  preparer.prepare(event, prepared);
  Committer committer(sink, out());
  committer.run([&] { committer.commit(prepared); });
  return preparer.image();
}

ExportResult WaveformFileReader::export_tiffs(const std::optional<std::string>& fpath_out, ItemSource& items,
                                              bool rel_id, bool is_eventIndex, bool return_images, bool isSort,
                                              const NamingOptions& naming) const {
  ExportResult result;
  std::vector<MultipageImage> images;
  // Loop positions are bounded by the number of events, whatever the items.
  const std::uint64_t maxEventIds = recording_->num_events();
  TiffSink sink(*recording_, export_options(fpath_out, isSort, naming));
  sink.settle(1);
  Preparer preparer(*recording_, sink);
  Prepared prepared;
  Committer committer(sink, out());
  committer.run([&] {
    // Failed items use up a turn too. With 10 events and a list of 12 items, the last two are
    // never asked for, even if some of the first ten failed.
    for (std::uint64_t ct = 0; ct < maxEventIds; ++ct) {
      const std::optional<std::uint64_t> item = items.next();
      if (!item) break;
      try {
        EventKey key = *item;
        // rel_id wins over is_eventIndex, which is true by default. An item above 32 bits is
        // refused before the cast, as 4294967297 would otherwise wrap to index 1 and export the
        // wrong event.
        if (!rel_id && is_eventIndex) {
          const auto it = *item <= std::numeric_limits<std::uint32_t>::max()
                              ? eventIndex_to_eventId.find(static_cast<std::uint32_t>(*item))
                              : eventIndex_to_eventId.end();
          if (it == eventIndex_to_eventId.end())
            throw EventIDNotFoundException("event index " + std::to_string(*item) + " is not in the event table");
          key = it->second;
        }
        preparer.prepare(resolve(key, rel_id), prepared);
        committer.commit(prepared);
        ++result.exportCount;
        // Reports the loop position, not the number exported: the first item gives "Extracted 0".
        // An item that fails skips its message.
        if (ct % kProgressInterval == 0) committer.say("Extracted " + std::to_string(ct));
        if (return_images) images.push_back(preparer.image());
      } catch (const EventIDNotFoundException&) {
        ++result.failureCount;
      }
    }
  });
  // Left without a value when images were not asked for, which differs from an empty list when
  // none could be extracted.
  if (return_images) result.images = std::move(images);
  return result;
}

std::vector<TiffTagEntry> WaveformFileReader::get_tiff_tag(std::size_t rel_ch_idx) const {
  return page_tags(img_channel_names, rel_ch_idx);
}

void WaveformFileReader::write_multipage_tiff(const MultipageImage& multipage_image, const std::string& fpath_out) const {
  std::vector<std::uint8_t> bytes;
  // This sink has default options and serves only to encode; the file is written by the publisher
  // below.
  TiffSink(*recording_, {}).encode(multipage_image, bytes);
  publish::FilePublisher publisher;
  // publish reports an existing file as an outcome, not an exception, so it is turned into an
  // IOError with EEXIST here.
  if (publisher.publish(fpath_out, bytes) == publish::Outcome::existing) throw IOError(fpath_out, "cannot write", EEXIST);
}

std::string canonical_decimal(std::int64_t value) { return std::to_string(value); }

}  // namespace wfx
