// Hostile recordings: fields that claim far more than the file holds, sizes
// whose sums overflow, nesting and padding meant to exhaust the stack or the
// memory. Each case must end in its error, or in its result where the format
// allows one, and the peak memory of the work must stay within a bound set
// by the size of the file itself, never by what its fields claim.
//
// Every case runs in a child process, so that its peak resident memory can
// be measured on its own: the child resets the kernel's high-water mark
// (/proc/self/clear_refs), runs the case and reports the growth of VmHWM over
// its resident size before the case, together with the outcome.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "fixture/recording_builder.h"
#include "reader/format.h"
#include "fixture/events.h"

namespace wfx {
namespace {

namespace fs = std::filesystem;
using fixture::Bytes;
using fixture::RecordingBuilder;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A field of /proc/self/status in KiB, or -1.
long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

struct Measured {
  std::string outcome;
  std::uint64_t growth_bytes = 0;
};

// Runs `work` in a child process and returns its outcome text and the growth
// of its peak resident memory. An error of the tool's own kinds becomes
// "error <Kind>"; anything else escaping is reported as such.
Measured measure(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(300);  // a hang ends the child instead of the test run
    std::string outcome;
    long growth = -1;
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // resets VmHWM to the current resident size
    reset.close();
    if (!reset) {
      outcome = "cannot reset the peak memory mark";
    } else {
      const long before = status_kib("VmRSS");
      try {
        outcome = work();
      } catch (const Error& e) {
        outcome = "error " + e.kind();
      } catch (const std::exception& e) {
        outcome = std::string("unexpected exception: ") + e.what();
      }
      growth = status_kib("VmHWM") - before;
    }
    const std::string msg = std::to_string(growth < 0 ? 0 : growth) + "\n" + outcome;
    std::size_t done = 0;
    while (done < msg.size()) {
      const ssize_t n = ::write(fds[1], msg.data() + done, msg.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measured m;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    m.outcome = "child died with status " + std::to_string(status);
    return m;
  }
  const auto nl = msg.find('\n');
  m.growth_bytes = std::stoull(msg.substr(0, nl)) * 1024;
  m.outcome = msg.substr(nl + 1);
  return m;
}

// What a reader makes of a file: the construction's error, or the number of
// events and, for the first and last event, the payload's length (or error)
// and the image's shape (or error).
std::string examine(const std::string& path) {
  std::ostringstream sink;
  const Recording rd(path, sink);
  std::string out = "reader with " + std::to_string(rd.num_events()) + " events";
  const auto n = static_cast<std::int64_t>(rd.num_events());
  std::vector<std::int64_t> positions;
  if (n > 0) positions.push_back(0);
  if (n > 1) positions.push_back(n - 1);
  for (std::int64_t p : positions) {
    const Event event = *rd.at_position(p);
    out += "; event " + std::to_string(event.id) + ": ";
    try {
      out += std::to_string(rd.read_payload(event).size()) + " bytes";
    } catch (const Error& e) {
      out += "payload error " + e.kind();
      continue;
    }
    try {
      const ImageStack img = to_stack(fixture::image_of(rd, event));
      out += ", image " + std::to_string(img.rows) + "x" + std::to_string(img.cols) + "x" + std::to_string(img.channels);
    } catch (const Error& e) {
      out += ", image error " + e.kind();
    }
  }
  return out;
}

// A payload of `rows` sample rows of `channels` channels and its trailer.
Bytes payload(std::size_t rows, std::size_t channels) {
  return fixture::samples_payload(std::vector<std::vector<std::uint16_t>>(rows, std::vector<std::uint16_t>(channels, 100)));
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Metadata whose key "padding" holds `value` (raw JSON text).
std::string metadata_with(const std::string& key, const std::string& value) {
  std::string text = fixture::default_metadata(3).dump();
  text.insert(1, "\"" + key + "\":" + value + ",");
  return text;
}

// Writes metadata made of `padding` bytes of white space followed by a
// valid JSON object, streamed to the file so that the test itself never holds
// it in memory.
void write_padded_metadata(const fs::path& p, std::uint64_t padding) {
  RecordingBuilder rb;
  rb.add_event(1, payload(8, 2)).metadata_text("");
  fixture::write_file(p, rb.bytes());
  std::ofstream f(p, std::ios::binary | std::ios::app);
  const std::string block = [] {
    std::string b(1 << 20, ' ');
    for (std::size_t i = 0; i < b.size(); i += 80) b[i] = '\n';
    b[7] = '\t';
    b[9] = '\r';
    return b;
  }();
  for (std::uint64_t done = 0; done < padding; done += block.size()) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  f << fixture::default_metadata(3).dump();
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

struct HostileCase {
  const char* name;
  // Writes the file at the given path and returns the expected outcome, a
  // regular expression over the text that `examine` gives.
  std::function<std::string(const fs::path&)> make;
};

// The outcome of event 1 of every case below: 8 rows of 2 channels and the
// trailer, one window of 8 rows, band 1..4, one image channel.
const std::string kEvent1 = "event 1: 4128 bytes, image 1x3x1";

std::vector<HostileCase> cases() {
  using namespace format;
  const auto all_ones = ~std::uint64_t{0};
  std::vector<HostileCase> v;
  v.push_back({"payload offset plus length overflows 64 bits", [=](const fs::path& p) {
                 RecordingBuilder rb;
                 rb.add_event(1, payload(8, 2)).add_raw_entry(2, 0, 0);
                 Bytes b = rb.bytes();
                 // Event 2 starts 10 bytes before the end and claims 2^64 - 1 bytes.
                 const std::uint64_t entry2 = load_u64(&b[kEventTablePosition]) + kEntrySize;
                 fixture::set_u64(b, entry2 + 8, b.size() - 10);
                 fixture::set_u64(b, entry2 + 16, all_ones);
                 fixture::write_file(p, b);
                 return "reader with 2 events; " + kEvent1 + "; event 2: 10 bytes, image error Format";
               }});
  v.push_back({"payload offset beyond any seekable position", [=](const fs::path& p) {
                 RecordingBuilder rb;
                 rb.add_event(1, payload(8, 2)).add_raw_entry(2, all_ones - 15, 64);
                 rb.write(p);
                 return "reader with 2 events; " + kEvent1 + "; event 2: payload error IO";
               }});
  v.push_back({"event table position plus its size overflows 64 bits", [=](const fs::path& p) {
                 RecordingBuilder rb;
                 rb.add_event(1, payload(8, 2));
                 Bytes b = rb.bytes();
                 fixture::set_u64(b, kEventTablePosition, all_ones - 23);
                 fixture::write_file(p, b);
                 return std::string("error IO");
               }});
  v.push_back({"metadata position at the end of the 64-bit range", [=](const fs::path& p) {
                 RecordingBuilder rb;
                 rb.add_event(1, payload(8, 2));
                 Bytes b = rb.bytes();
                 fixture::set_u64(b, kMetadataPosition, all_ones);
                 fixture::write_file(p, b);
                 return std::string("error IO");
               }});
  v.push_back({"payload length far beyond the file", [=](const fs::path& p) {
                 // Event 2 starts where event 1 does and runs on through the metadata.
                 RecordingBuilder rb;
                 const std::uint64_t start = kHeaderSize + kConfigSize + 2 * kEntrySize;
                 rb.add_event(1, payload(8, 2)).add_raw_entry(2, start, std::uint64_t{1} << 50);
                 const Bytes b = rb.bytes();
                 fixture::write_file(p, b);
                 return "reader with 2 events; " + kEvent1 + "; event 2: " + std::to_string(b.size() - start) +
                        " bytes, image error Format";
               }});
  v.push_back({"event count of 2^32 - 1 over a short table", [=](const fs::path& p) {
                 // The entries past the two real ones read the payloads and the
                 // metadata as entries; however many of them count as events,
                 // the file cannot hold more than one per 24 bytes.
                 RecordingBuilder rb;
                 rb.add_event(1, payload(8, 2)).add_event(2, payload(9, 2));
                 Bytes b = rb.bytes();
                 fixture::set_u32(b, kEventCount, 0xFFFFFFFFu);
                 fixture::write_file(p, b);
                 // A file of under 24,000 bytes holds fewer than 1,000 entries.
                 if (b.size() >= 24'000) throw std::logic_error("the recording grew; adjust the bound");
                 return "reader with [0-9]{1,3} events; " + kEvent1 + "; event [0-9]+: .*";
               }});
  v.push_back({"2^32 - 1 channels", [=](const fs::path& p) {
                 RecordingBuilder rb;
                 rb.channels(0xFFFFFFFFu).add_event(1, payload(8, 2));
                 rb.write(p);
                 return std::string("reader with 1 events; event 1: 4128 bytes, image error Format");
               }});
  v.push_back({"a band of a billion bins", [=](const fs::path& p) {
                 RecordingBuilder rb;
                 rb.metadata();  // the default metadata, not a phasor per bin
                 rb.samples_per_row(0x7FFFFFFEu).band(0, 1'000'000'000u).add_event(1, payload(8, 2));
                 rb.write(p);
                 return std::string("reader with 1 events; event 1: 4128 bytes, image error Format");
               }});
  v.push_back({"the widest band and window the fields can hold", [=](const fs::path& p) {
                 RecordingBuilder rb;
                 rb.metadata();
                 rb.samples_per_row(0xFFFFFFFFu).band(0, 0xFFFFFFFFu).add_event(1, payload(8, 2));
                 rb.write(p);
                 return std::string("reader with 1 events; event 1: 4128 bytes, image error Format");
               }});
  v.push_back({"JSON nested 100,000 deep at the top level", [=](const fs::path& p) {
                 RecordingBuilder rb;
                 rb.add_event(1, payload(8, 2)).metadata_text(nested(100'000));
                 rb.write(p);
                 return std::string("error Format");
               }});
  v.push_back({"JSON nested 100,000 deep under a key nothing reads", [=](const fs::path& p) {
                 RecordingBuilder rb;
                 rb.add_event(1, payload(8, 2)).metadata_text(metadata_with("padding", nested(100'000)));
                 rb.write(p);
                 return std::string("error Format");
               }});
  v.push_back({"JSON nested 100,000 deep as a phasor list element", [=](const fs::path& p) {
                 std::string text = fixture::default_metadata(3).dump();
                 const std::string key = "\"refPhasors\":[";
                 text.insert(text.find(key) + key.size(), nested(100'000) + ",");
                 RecordingBuilder rb;
                 rb.add_event(1, payload(8, 2)).metadata_text(text);
                 rb.write(p);
                 return std::string("error Format");
               }});
  v.push_back({"JSON nested 1,000 deep as a well id", [=](const fs::path& p) {
                 // At the limit: the reader copies the well id, level by level.
                 std::string text = fixture::default_metadata(3).dump();
                 const std::string key = "\"wellId\":\"A01\"";
                 text.replace(text.find(key), key.size(), "\"wellId\":" + nested(997));
                 RecordingBuilder rb;
                 rb.add_event(1, payload(8, 2)).metadata_text(text);
                 rb.write(p);
                 return "reader with 1 events; " + kEvent1;
               }});
  v.push_back({"metadata of 300 MB of white space before its object", [=](const fs::path& p) {
                 write_padded_metadata(p, 300 * kMiB);
                 return "reader with 1 events; " + kEvent1;
               }});
  return v;
}

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, EndInTheirErrorOrResultWithinMemoryTheFileJustifies) {
  const HostileCase& c = GetParam();
  fixture::TempDir dir;
  const fs::path path = dir / "hostile.wfm";
  const std::string expected = c.make(path);
  const std::uint64_t size = fs::file_size(path);
  const Measured m = measure([&] { return examine(path.string()); });
  EXPECT_TRUE(std::regex_match(m.outcome, std::regex(expected))) << "outcome:  " << m.outcome << "\nexpected: " << expected;
  // The reader, an FFT plan and the sanitizers' own bookkeeping fit in 48 MiB
  // for files of a few kilobytes; beyond that, up to twice the file's size.
  EXPECT_LE(m.growth_bytes, 2 * size + 48 * kMiB)
      << "peak memory grew by " << m.growth_bytes / kMiB << " MiB for a file of " << size << " bytes";
  std::printf("  %s: %llu KiB peak growth, file of %llu bytes\n", c.name,
              static_cast<unsigned long long>(m.growth_bytes / 1024), static_cast<unsigned long long>(size));
}

// Printed by GoogleTest instead of the value's bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Cases, HostileFiles, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& p) {
                           std::string n;
                           for (char ch : std::string(p.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// Long runs of white space between tokens are cut before parsing (the
// parser would hold them); white space inside texts is data and must stay.
TEST(HostileMetadata, LongWhiteSpaceRunsChangeNoValue) {
  const std::string run(10'000, ' ');
  // As JSON text: an escaped quote between two runs, which must not end the text.
  const std::string name = "R" + run + "\\\"" + run + "1";
  Json m = fixture::default_metadata(3);
  std::string text = m.dump();
  text.replace(text.find("\"R1\""), 4, "\"" + name + "\"");
  // A run between every pair of tokens, line feeds in some of them.
  std::string padded;
  for (char c : text) {
    padded += c;
    if (c == ',' || c == ':') padded += run + "\n" + run;
  }
  RecordingBuilder rb;
  rb.add_event(1, payload(8, 2)).metadata_text(run + padded + "\r\n" + run);
  fixture::TempDir dir;
  rb.write(dir / "padded.wfm");
  std::ostringstream sink;
  const Recording rd((dir / "padded.wfm").string(), sink);
  EXPECT_EQ(rd.recording_name().value, "R" + run + "\"" + run + "1");
  EXPECT_EQ(rd.settings().refPhasors.size(), 3u);
  EXPECT_EQ(rd.settings().img_channel_names, std::vector<std::string>{"BF"});
}

// A payload is handed over in a buffer of its own size: reading it must not
// reserve room for more than the file held.
TEST(HostilePayload, BufferHoldsNoSpareRoom) {
  RecordingBuilder rb;
  rb.add_event(1, payload(8, 2)).add_raw_entry(2, 256 + 2 * format::kEntrySize, std::uint64_t{1} << 40);
  fixture::TempDir dir;
  rb.write(dir / "rec.wfm");
  std::ostringstream sink;
  const Recording rd((dir / "rec.wfm").string(), sink);
  for (std::uint64_t id : {1u, 2u}) {
    const std::vector<std::uint8_t> bytes = rd.read_payload(*rd.find_id(id));
    EXPECT_LT(bytes.capacity(), bytes.size() + 4096) << "event " << id << ": " << bytes.size() << " bytes in a buffer of "
                                                     << bytes.capacity();
  }
}

}  // namespace
}  // namespace wfx
