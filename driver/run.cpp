/*
 * Turns a command line into one export run and its report. The properties file becomes a map of
 * text, from which small parsers take the event count, thread count, share and choice of wells;
 * doMain opens the recording, builds the sink from the output settings and hands all of it to
 * export_positions. Faults found before the recording is opened go to the error stream, while
 * later exceptions end in a report on the output stream. The recording must exist before the sink
 * and the choice, as both are built from it.
 */
#include "driver/run.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <filesystem>
#include <new>
#include <ostream>

#include "common/errors.h"
#include "common/text.h"
#include "driver/hints.h"
#include "driver/options.h"
#include "driver/pipeline.h"
#include "driver/progress.h"
#include "driver/properties.h"
#include "export/output.h"
#include "reader/choice.h"
#include "reader/recording.h"
#include "store/posix_file_system.h"

namespace wfx {

namespace {

// An absent key gives no value and a key set to nothing gives an empty string. THREADS and SHARD
// treat the two alike, but NUM_EVENTS raises a different error for an absent key, and the output
// settings pass the difference on to the sink.
std::optional<std::string> lookup(const Properties& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  return it->second;
}

// NUM_EVENTS as a whole number; values beyond 64 bits saturate, which asks
// for every event (or none).
std::int64_t num_events(const Properties& props) {
  const auto text = lookup(props, "NUM_EVENTS");
  if (!text) throw MissingKeyError("NUM_EVENTS", "NUM_EVENTS is not set" + missing_key_hint(props, "NUM_EVENTS"));
  const auto value = parse_decimal_utf8(*text);
  if (!value) throw ConversionError(*text, "NUM_EVENTS is not a whole number: \"" + *text + "\"");
  return value->clamped();
}

// THREADS: worker threads that image and encode events; absent, empty or
// 1 is the plain single-threaded run, 0 one per processor this process may
// run on.
unsigned num_threads(const Properties& props) {
  const auto text = lookup(props, "THREADS");
  if (!text || text->empty()) return 1;
  constexpr std::uint64_t kMaxThreads = 1024;
  const auto value = parse_decimal_utf8(*text);
  // The range is checked on the 64-bit magnitude before the cast to unsigned, so a huge number
  // cannot wrap into a small thread count. 1024 is accepted and 1025 is refused.
  if (!value || value->negative || value->saturated || value->magnitude > kMaxThreads)
    throw ConversionError(*text, "THREADS must be a whole number from 0 to " + std::to_string(kMaxThreads) +
                                     " (0: one per processor), not \"" + *text + "\"");
  if (value->magnitude > 0) return static_cast<unsigned>(value->magnitude);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The affinity mask respects limits such as taskset, so a process pinned to 4 of 64 processors
  // gets 4 threads. The call fails when the kernel's mask is larger than cpu_set_t, and then the
  // line below decides.
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return static_cast<unsigned>(CPU_COUNT(&cpus));
  // hardware_concurrency may return 0 when the number is unknown, so at least one thread is asked
  // for.
  return std::max(1u, std::thread::hardware_concurrency());
}

// SHARD=i/n: this process handles share i of n (0 <= i < n).
Shard shard_of(const Properties& props) {
  const auto text = lookup(props, "SHARD");
  if (!text || text->empty()) return {};
  // Builds the exception without throwing it, so that both checks below raise the same message.
  const auto fail = [&] {
    return ConversionError(*text, "SHARD must be i/n, this process's share i of n shares (0 <= i < n), not \"" +
                                      *text + "\"");
  };
  const auto slash = text->find('/');
  if (slash == std::string::npos) throw fail();
  const auto i = parse_decimal_utf8(std::string_view(*text).substr(0, slash));
  const auto n = parse_decimal_utf8(std::string_view(*text).substr(slash + 1));
  constexpr std::uint64_t kMaxShards = std::uint64_t{1} << 32;
  // Both numbers must have parsed before their fields are read, so the null tests come first.
  // "2/8" gives index 2 of 8; "8/8" fails because shares count from 0, and "0/0" fails on the zero
  // count.
  if (!i || !n || i->negative || n->negative || i->saturated || n->saturated || n->magnitude == 0 ||
      n->magnitude > kMaxShards || i->magnitude >= n->magnitude)
    throw fail();
  return {i->magnitude, n->magnitude};
}

// POPULATIONS and WELLS: the events of the wells with those population
// names and well ids (both, when both are set); absent or empty, every
// event. Raises for a name the recording does not have.
EventChoice choice_of(const Properties& props, const Recording& recording) {
  const auto names = [&](const char* key) {
    const auto text = lookup(props, key);
    // An absent key becomes an empty list, the same as a key that names nothing.
    return text ? split_names(*text) : std::vector<std::string>();
  };
  return EventChoice(recording, names("POPULATIONS"), names("WELLS"));
}

// The recording named by KPX_FILE, opened.
Recording open_recording(const Properties& props, std::ostream& out) {
  const auto path = lookup(props, "KPX_FILE");
  if (!path)
    throw MissingKeyError("KPX_FILE",
                          "KPX_FILE is not set" + missing_key_hint(props, "KPX_FILE") + ": no waveform file to read");
  try {
    return Recording(*path, out);
  } catch (const IOError& e) {
    const std::string hint = path_hint(*path);
    // The hint is about this path, so it is added only when the path is the error's sole argument.
    // Any other IOError, or one without a hint, is rethrown unchanged.
    if (hint.empty() || e.args() != std::vector<std::string>{*path}) throw;
    throw e.annotated(hint);
  }
}

void report_line(std::ostream& out, const std::string& text) { out << escape_line(text) << '\n'; }

void report(std::ostream& out, const std::string& kind, const std::vector<std::string>& args, const std::string& message) {
  out << "Exception in extraction script\n";
  // The kind, the arguments and the message each go through escape_line and end in one newline,
  // which the four-line layout relies on.
  report_line(out, kind);
  // Built in place: a value may be megabytes long.
  std::size_t size = 2;
  // Two bytes for the parentheses, and four per argument for its quotes and the separator.
  // Arguments "a" and "bc" reserve 2 + 5 + 6 = 13 bytes and use 11, as the first has no separator
  // before it.
  for (const std::string& a : args) size += a.size() + 4;
  std::string shown;
  shown.reserve(size);
  shown += '(';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) shown += ", ";
    shown += '"';
    shown += args[i];
    shown += '"';
  }
  shown += ')';
  report_line(out, shown);
  report_line(out, message);
}

}  // namespace

void print_exception_report(std::ostream& out, std::exception_ptr error) {
  try {
    // Rethrowing lets the handlers sort the exception by type. The first match wins, so
    // filesystem_error and bad_alloc must stay above std::exception, their base class. The pointer
    // must not be null.
    std::rethrow_exception(error);
  } catch (const Error& e) {
    report(out, e.kind(), e.args(), e.message());
  } catch (const std::filesystem::filesystem_error& e) {
    report(out, "IO", {e.path1().string()}, e.what());
  } catch (const std::bad_alloc&) {
    report(out, "OutOfMemory", {}, "out of memory");
  } catch (const std::exception& e) {
    report(out, "Internal", {}, e.what());
  } catch (...) {
    report(out, "Internal", {}, "unknown error");
  }
}

int doMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::ostream* terminal) {
  // Lives on this frame until the other overload returns, so it outlasts the sink that is given a
  // reference to it.
  store::PosixFileSystem fs;
  return doMain(args, out, err, terminal, fs);
}

int doMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::ostream* terminal,
           store::FileSystem& fs) {
  CommandLine cl;
  switch (parse_command_line(args, cl, out, err)) {
    case ParseOutcome::help: return 0;
    case ParseOutcome::usage_error: return 2;
    case ParseOutcome::run: break;
  }
  if (cl.propertiesFile.empty()) {
    out << "Version: " << version << '\n';
    return 0;
  }

  Properties scriptProperties;
  // Kept apart from the later try block because a failure here goes to the error stream and gives
  // status 1, not an exception report.
  try {
    scriptProperties = readProperties(cl.propertiesFile);
  } catch (const std::exception& e) {
    err << "waveform-extract: cannot read properties file: " << e.what() << '\n';
    return 1;
  }
  // Warnings do not stop the run; they are written before the recording is opened.
  for (const std::string& warning : properties_warnings(scriptProperties)) err << warning << '\n';

  try {
    // Only the exact text "True" turns sorting on; "true", "1" or an absent key leaves it off.
    const bool isSort = lookup(scriptProperties, "IS_SORT") == "True";
    // The order decides which fault is reported when several settings are wrong: the recording
    // first, then NUM_EVENTS, THREADS and SHARD. All four are checked before the sink is made.
    const Recording recording = open_recording(scriptProperties, out);
    const std::int64_t numEvts = num_events(scriptProperties);
    const unsigned threads = num_threads(scriptProperties);
    const Shard shard = shard_of(scriptProperties);
    OutputOptions output;
    output.output = lookup(scriptProperties, "OUTPUT");
    output.compression = lookup(scriptProperties, "COMPRESSION");
    output.images_folder = lookup(scriptProperties, "IMAGE_DIR");
    output.sort = isSort;
    output.folder_hint = missing_key_hint(scriptProperties, "IMAGE_DIR");
    const std::unique_ptr<Sink> sink = make_sink(recording, std::move(output), fs);
    const ShareBy by = sink->share_by();
    const EventChoice choice = choice_of(scriptProperties, recording);
    if (shard.count > 1) {
      // A share can be empty when there are more shares than events. A share by positions is
      // tested by its range alone; otherwise asking for one position is enough. The run goes on
      // either way.
      const std::uint64_t end = positions_end(recording, numEvts);
      const bool empty = by == ShareBy::positions ? share_of_positions(end, shard).empty()
                                                  : !ShardPositions(recording, end, shard, by).next();
      if (empty)
        err << "waveform-extract: share " << shard.index << " of " << shard.count << " has no events to extract (the run has "
            << end << (end == 1 ? " event)\n" : " events)\n");
    }
    // A choice is accounted for on standard error: a warning before the
    // run when it holds none of the run's events, a summary after it.
    ChoiceCounts chosen;
    std::string keys, settings;
    if (!choice.all()) {
      // Names only the keys that hold at least one name. With POPULATIONS=A and WELLS=B, keys
      // becomes "POPULATIONS and WELLS" and settings "POPULATIONS=A and WELLS=B".
      for (const char* key : {"POPULATIONS", "WELLS"})
        if (const auto value = lookup(scriptProperties, key); value && !split_names(*value).empty()) {
          keys += (keys.empty() ? "" : " and ") + std::string(key);
          settings += (settings.empty() ? "" : " and ") + std::string(key) + "=" + *value;
        }
      // A separate pass over this share's positions that only counts. It must use the same event
      // count, shard and sharing rule as the export, or the warning and the summary would describe
      // other events.
      ShardPositions positions(recording, positions_end(recording, numEvts), shard, by);
      for (std::optional<std::uint64_t> p; (p = positions.next());) {
        ++chosen.all;
        chosen.chosen += choice.chosen(recording, *p) ? 1u : 0u;
      }
      if (chosen.chosen == 0) err << empty_choice_warning(settings, chosen.all) << '\n';
    }
    const ExportCounts stored = export_positions(recording, *sink, out, numEvts, shard, threads, choice, terminal);
    out << "Extraction script completed\n";
    if (!choice.all()) {
      // The settled count includes events that were found already, so 10 settled with 3 found
      // means 7 stored.
      chosen.stored = stored.settled - stored.found;
      chosen.found = stored.found;
      err << choice_summary(keys, chosen) << '\n';
    }
  } catch (...) {
    // Since every exception ends here, the function still returns 0; a caller has to read the
    // report to tell failure from success.
    print_exception_report(out, std::current_exception());
  }
  return 0;
}

}  // namespace wfx
