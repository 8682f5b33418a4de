// The command line: one option, --propertiesFile, plus -h/--help.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace wfx {

struct CommandLine {
  std::string propertiesFile;  // empty: no properties file named
};

enum class ParseOutcome { run, help, usage_error };

// Parses the arguments (without the program name). Help goes to `out`, the
// usage line and the error line to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, CommandLine& cl, std::ostream& out,
                                std::ostream& err);

}  // namespace wfx
