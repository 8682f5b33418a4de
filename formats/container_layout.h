// The container's layout, format version 1: the one definition of its
// names, which the container sink writes, the readers of formats/container.h
// read and the Python package takes from its compiled part (_core).
//
// One HDF5 file per block of 10,000 event indexes (the block a TIFF bucket
// folder holds), named <recording name part>_<first event index of the
// block, 8 digits>.h5 (formats/naming.h):
//
//   /images              float32 (pages, total rows, columns), chunked along
//                        rows; event k is images[:, row_start[k] :
//                        row_start[k] + rows[k], :], bit for bit the pages
//                        of its TIFF file in page order
//   /events/event_id     uint64    one entry per event, in position order
//   /events/event_index  uint64
//   /events/position     int64     the relative position
//   /events/row_start    uint64
//   /events/rows         uint32
//   /events/well         int32     index into /wells, -1 for none
//   /events/checksum     uint32    CRC-32 of the event's pixels (float32
//                                  little-endian, page by page, row by row),
//                                  as zlib.crc32 computes it; containers
//                                  written before it was added lack it
//   /wells/well_id       UTF-8 strings, every well of the metadata in order
//   /wells/population    UTF-8 strings
//   attributes of /: channel_names (UTF-8, page order), resolution (float64
//   x, y), recording_name, software, format_version = 1
//
// Thousands of small datasets read slowly, so the images of all events of a
// container share one dataset and the offsets sit in a column beside it.
#pragma once

#include <cstdint>
#include <string_view>

namespace wfx::formats {

inline constexpr int kContainerVersion = 1;

// The 8 bytes at the start of an HDF5 file (without a user block).
inline constexpr unsigned char kHdf5Signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// Events per block of event indexes: one container, one TIFF bucket folder.
inline constexpr std::uint64_t kBlockEvents = 10000;
inline constexpr std::string_view kContainerExtension = "h5";

inline constexpr const char* kImages = "images";
inline constexpr const char* kEventsGroup = "events";
inline constexpr const char* kWellsGroup = "wells";
inline constexpr const char* kWellId = "well_id";
inline constexpr const char* kPopulation = "population";

// The columns of /events, each one-dimensional and of one entry per event,
// with their stored types in NumPy's notation.
struct ColumnName {
  const char* name;
  const char* dtype;
};
inline constexpr ColumnName kEventId{"event_id", "<u8"};
inline constexpr ColumnName kEventIndex{"event_index", "<u8"};
inline constexpr ColumnName kPosition{"position", "<i8"};
inline constexpr ColumnName kRowStart{"row_start", "<u8"};
inline constexpr ColumnName kRows{"rows", "<u4"};
inline constexpr ColumnName kWell{"well", "<i4"};
inline constexpr ColumnName kChecksum{"checksum", "<u4"};  // absent in containers written before it
// In the order they are written (the checksum last).
inline constexpr ColumnName kColumns[] = {kEventId, kEventIndex, kPosition, kRowStart, kRows, kWell, kChecksum};

// Attributes of the file's root group.
inline constexpr const char* kChannelNamesAttr = "channel_names";
inline constexpr const char* kResolutionAttr = "resolution";
inline constexpr const char* kRecordingNameAttr = "recording_name";
inline constexpr const char* kSoftwareAttr = "software";
inline constexpr const char* kFormatVersionAttr = "format_version";

}  // namespace wfx::formats
