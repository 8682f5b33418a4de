// The command-line tools' front door: their options table, the help made
// from it, the one handler of their errors and their exit status.
//
// A tool describes its options once, as a table of `Option`s (names, the
// value's name, the help, and what to do with the value), and hands it to
// `tool::main` with the text of its --help and the body that runs it:
//
//   int main(int argc, char** argv) {
//     Options o;                                    // the tool's own settings
//     const wfx::tool::Table table({
//         {"--output", "P", "the file to write (required)", [&](std::string_view v) { o.output = v; }},
//         {"--events", "K", "events to draw (default 10)",
//          [&](std::string_view v) { o.events = wfx::tool::parse_uint(v, "--events", 1, 1000); }},
//         {"--help", "", "show this help", nullptr},   // no action: the help option
//     });
//     const std::string help = std::string(kAbout) + "Options:\n" + table.list(21);
//     return wfx::tool::main({"my-tool", help}, table, argc, argv,
//                            [&](const std::vector<std::string>& operands) { return run(o, operands); });
//   }
//
// What every tool then does alike:
//  - Options may come anywhere among the operands, as `--name VALUE` or
//    `--name=VALUE`, or as a prefix of one name only (`--ev 5`); `--`
//    ends the options. The table is read in command-line order, so the
//    first wrong option is the one reported, and --help answers as soon as
//    it is read.
//  - A command line the tool cannot run with is a `UsageError` (thrown by
//    the parser, by an option's action or by the body): "<tool>: <message>"
//    on standard error, then the tool's usage hint, and status 2.
//  - Any other error ends the run with status 1 and one line on standard
//    error: "<tool>: <Kind>: <message>" for the project's errors
//    (common/errors.h) and for file-system failures (IO) and exhausted
//    memory (OutOfMemory), "<tool>: <message>" for a std::runtime_error
//    the tool raised with its own words, "<tool>: Internal: <message>" for
//    anything else. The message is escaped to one line (escape_line).
//  - Standard output goes through CheckedStdout (common/checked_stdout.h):
//    a tool whose answer there (its help, the line naming what it wrote)
//    was lost says so and ends with status 1, never 0.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wfx::tool {

// A command line the tool cannot run with: reported with the usage hint,
// status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One option of a tool's command line.
struct Option {
  // "--events", or several spellings: "-h, --help". Only long names
  // ("--...") may be abbreviated.
  std::string names;
  // The value's name in the help ("K", "PATH"); empty for an option that
  // takes no value.
  std::string arg;
  // The help; each "\n" starts a line of its own under the first.
  std::string help;
  // Called with the value (empty for an option without one), in
  // command-line order. No action: the option that shows the help.
  std::function<void(std::string_view)> take;
};

class Table {
 public:
  explicit Table(std::vector<Option> options);

  // The options' help, one entry per option (or those named in `only`, in
  // that order): "  --name ARG" and the help starting at `column`.
  std::string list(std::size_t column, const std::vector<std::string_view>& only = {}) const;

  // Reads argv[1..]: calls each option's action in order and returns the
  // operands in order, or sets `help` and stops at the help option. Raises
  // UsageError for an unknown or ambiguous option, a missing value or a
  // value given to an option that takes none.
  std::vector<std::string> parse(int argc, char** argv, bool& help) const;

 private:
  const Option& find(std::string_view name) const;
  std::vector<Option> options_;
};

struct Program {
  const char* name;
  std::string help;  // what --help prints on standard output
  // What follows a usage error's message on standard error; empty:
  // "(see <name> --help)".
  std::string usage_hint = {};
};

// Runs a tool: parses the command line with `table`, prints the help when
// asked, else calls `body` with the operands; turns every error into its
// report and returns the exit status (0, 1 or 2), as the header says.
int main(const Program& program, const Table& table, int argc, char** argv,
         const std::function<int(const std::vector<std::string>&)>& body);

// The whole number `text`, from `lo` to `hi`, for the option `what`.
std::uint64_t parse_uint(std::string_view text, const char* what, std::uint64_t lo, std::uint64_t hi);
// The finite number `text` (decimal or scientific), from `lo` to `hi`.
double parse_double(std::string_view text, const char* what, double lo, double hi);

}  // namespace wfx::tool
