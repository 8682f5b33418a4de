// One run of the tool: command line, properties, reader, export, report.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>
#include <vector>

namespace wfx {

namespace store {
class FileSystem;
}

inline constexpr const char* version = "1.1";

// Performs everything from the command line to the run report and returns
// the process's exit status: 0 after the version answer, help, completion or
// the exception report; 2 for a rejected command line; 1 when the properties
// file cannot be read. With `terminal` (standard error when it is a
// terminal), the run keeps a progress line up to date there.
int doMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           std::ostream* terminal = nullptr);
// The same with every file of the output written through `fs` (a run makes
// its own PosixFileSystem otherwise; tests pass one that fails on purpose).
int doMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::ostream* terminal,
           store::FileSystem& fs);

// Writes the four-line exception report for the exception in flight.
void print_exception_report(std::ostream& out, std::exception_ptr error);

}  // namespace wfx
