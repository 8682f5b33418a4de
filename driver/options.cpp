/*
 * Turns the argument list into a CommandLine and an outcome that tells the caller to run, or to
 * stop after help or a usage error. Arguments are taken left to right: long options are looked up
 * in a small table by exact name or prefix, and what matches nothing is collected and reported
 * together at the end. Help ends the parse at once, so it wins over unrecognized arguments before
 * it, but not over an error already met.
 */
#include "driver/options.h"

#include <ostream>
#include <string_view>

namespace wfx {

namespace {

constexpr std::string_view kProg = "waveform-extract";
constexpr std::string_view kUsage = "usage: waveform-extract [-h] [--propertiesFile PROPERTIESFILE]\n";

struct LongOption {
  std::string_view name;  // without the leading dashes
  bool takes_value;
};
constexpr LongOption kLongOptions[] = {{"help", false}, {"propertiesFile", true}};

// The option that a "--name" argument stands for: the exact name, or the one
// option that starts with it. Null when none or several match.
const LongOption* match_long(std::string_view name, std::string& problem) {
  const LongOption* found = nullptr;
  int matches = 0;
  for (const auto& o : kLongOptions) {
    if (o.name == name) return &o;
    // substr stops at the end of o.name, so a name longer than the option compares unequal: "prop"
    // matches propertiesFile, "propertiesFiles" does not.
    if (o.name.substr(0, name.size()) == name) {
      found = &o;
      ++matches;
    }
  }
  if (matches > 1) problem = "ambiguous option: --" + std::string(name);
  return matches == 1 ? found : nullptr;
}

void print_help(std::ostream& out) {
  out << kUsage << "\nExtract\n\noptions:\n"
      << "  -h, --help            show this help message and exit\n"
      << "  --propertiesFile PROPERTIESFILE\n"
      << "\nproperties file keys (key=value lines):\n"
      << "  KPX_FILE              the waveform recording to read\n"
      << "  IMAGE_DIR             the images folder\n"
      << "  NUM_EVENTS            how many events to extract, from the first\n"
      << "  IS_SORT               True: files straight into IMAGE_DIR, no bucket folders\n"
      << "  THREADS               optional: threads in all (0: one per processor)\n"
      << "  SHARD                 optional: i/n, this process's share i of n shares\n"
      << "  OUTPUT                optional: tiff (one file per event) or hdf5 (containers)\n"
      << "  COMPRESSION           optional, containers only: none or deflate\n"
      << "  POPULATIONS           optional: only the events of these populations (a,b)\n"
      << "  WELLS                 optional: only the events of these wells (a,b)\n"
      << "\nMore in README.md, section \"The properties file\".\n";
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, CommandLine& cl, std::ostream& out,
                                std::ostream& err) {
  std::vector<std::string> unrecognized;
  std::string error;
  for (std::size_t i = 0; i < args.size() && error.empty(); ++i) {
    const std::string& a = args[i];
    if (a == "-h") {
      print_help(out);
      return ParseOutcome::help;
    }
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      const auto eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      // "--=x" gives an empty name, which as a prefix would match every option; it counts as
      // unrecognized instead.
      const LongOption* opt = name.empty() ? nullptr : match_long(name, error);
      if (!error.empty()) break;
      if (!opt) {
        unrecognized.push_back(a);
        continue;
      }
      // The table does not say which option matched: one without a value is taken for help, one
      // with a value for propertiesFile. A further option needs a branch of its own here.
      if (!opt->takes_value) {
        if (eq != std::string::npos) {
          error = "argument -h/--help: ignored explicit argument '" + a.substr(eq + 1) + "'";
          break;
        }
        print_help(out);
        return ParseOutcome::help;
      }
      // The "=" form takes any text, even empty or starting with a dash; as a separate argument, a
      // value starting with "-" is refused. When the option is repeated, the last value stays.
      if (eq != std::string::npos) {
        cl.propertiesFile = a.substr(eq + 1);
      } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
        cl.propertiesFile = args[++i];
      } else {
        error = "argument --propertiesFile: expected one argument";
      }
      continue;
    }
    // A positional argument, "--", "-" or an unknown short option.
    unrecognized.push_back(a);
  }
  if (error.empty() && !unrecognized.empty()) {
    error = "unrecognized arguments:";
    for (const auto& u : unrecognized) error += " " + u;
  }
  // `cl` may already hold a path from an earlier argument when this returns usage_error.
  if (!error.empty()) {
    err << kUsage << kProg << ": error: " << error << '\n';
    return ParseOutcome::usage_error;
  }
  return ParseOutcome::run;
}

}  // namespace wfx
