#include "common/tool.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <new>

#include "common/checked_stdout.h"
#include "common/errors.h"
#include "common/text.h"

namespace wfx::tool {

namespace {

// The spellings of one option: "-h, --help" -> {"-h", "--help"}.
std::vector<std::string_view> spellings(std::string_view names) {
  std::vector<std::string_view> out;
  while (!names.empty()) {
    const std::size_t comma = names.find(',');
    std::string_view one = names.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) out.push_back(one);
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
  }
  return out;
}

// Reports the exception being handled; returns the exit status.
int report_current(const Program& program) {
  std::ostream& err = std::cerr;
  const std::string name = program.name;
  try {
    throw;
  } catch (const UsageError& e) {
    err << name << ": " << escape_line(e.what()) << '\n'
        << (program.usage_hint.empty() ? "(see " + name + " --help)\n" : program.usage_hint);
    return 2;
  } catch (const Error& e) {
    // The kind and message that the extraction's report would show.
    err << name << ": " << e.kind() << ": " << escape_line(e.message()) << '\n';
  } catch (const std::filesystem::filesystem_error& e) {
    err << name << ": IO: " << escape_line(e.what()) << '\n';
  } catch (const std::bad_alloc&) {
    err << name << ": OutOfMemory: out of memory\n";
  } catch (const std::runtime_error& e) {
    // The tool's own words for what it cannot do.
    err << name << ": " << escape_line(e.what()) << '\n';
  } catch (const std::exception& e) {
    err << name << ": Internal: " << escape_line(e.what()) << '\n';
  } catch (...) {
    err << name << ": Internal: an exception that is not an error\n";
  }
  return 1;
}

}  // namespace

Table::Table(std::vector<Option> options) : options_(std::move(options)) {}

std::string Table::list(std::size_t column, const std::vector<std::string_view>& only) const {
  std::vector<const Option*> shown;
  if (only.empty()) {
    for (const Option& o : options_) shown.push_back(&o);
  } else {
    for (std::string_view name : only) shown.push_back(&find(name));
  }
  std::string out;
  for (const Option* o : shown) {
    std::string line = "  " + o->names + (o->arg.empty() ? "" : " " + o->arg);
    line.append(line.size() + 2 > column ? 2 : column - line.size(), ' ');
    std::string_view help = o->help;
    for (bool first = true; first || !help.empty(); first = false) {
      const std::size_t newline = help.find('\n');
      if (!first) line.append(column, ' ');
      line += help.substr(0, newline);
      line += '\n';
      help = newline == std::string_view::npos ? std::string_view{} : help.substr(newline + 1);
    }
    out += line;
  }
  return out;
}

// The option of exactly this spelling: for list's `only`.
const Option& Table::find(std::string_view name) const {
  for (const Option& o : options_)
    for (std::string_view s : spellings(o.names))
      if (s == name) return o;
  throw InternalError("the options table has no " + std::string(name));
}

std::vector<std::string> Table::parse(int argc, char** argv, bool& help) const {
  help = false;
  std::vector<std::string> operands;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (options_end || a.size() < 2 || a[0] != '-') {
      operands.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    // "--name=value" gives its value in the same word; only long names do.
    const bool is_long = a.starts_with("--");
    const std::size_t equals = is_long ? a.find('=') : std::string_view::npos;
    const std::string_view name = a.substr(0, equals);
    if (name == "--") throw UsageError("unknown option: " + std::string(a));  // "--=x": no name at all
    // The spelling itself, else the one long option that it begins.
    const Option* match = nullptr;
    std::vector<std::string_view> begun;
    for (const Option& o : options_)
      for (std::string_view s : spellings(o.names)) {
        if (s == name) match = &o;
        if (is_long && s.starts_with("--") && s.starts_with(name) && (begun.empty() || begun.back() != s))
          begun.push_back(s);
      }
    if (!match && begun.size() == 1) {
      for (const Option& o : options_)
        for (std::string_view s : spellings(o.names))
          if (s == begun.front()) match = &o;
    }
    if (!match && begun.size() > 1) {
      std::string which;
      for (std::string_view s : begun) which += (which.empty() ? "" : ", ") + std::string(s);
      throw UsageError("ambiguous option: " + std::string(name) + " (" + which + ")");
    }
    if (!match) throw UsageError("unknown option: " + std::string(name));
    const std::string spelled(spellings(match->names).back());
    if (match->arg.empty() && equals != std::string_view::npos) throw UsageError(spelled + " takes no value");
    if (!match->take) {
      help = true;
      return operands;
    }
    if (match->arg.empty()) {
      match->take({});
    } else if (equals != std::string_view::npos) {
      match->take(a.substr(equals + 1));
    } else if (i + 1 < argc) {
      match->take(argv[++i]);
    } else {
      throw UsageError(spelled + " needs a value: " + spelled + " " + match->arg);
    }
  }
  return operands;
}

int main(const Program& program, const Table& table, int argc, char** argv,
         const std::function<int(const std::vector<std::string>&)>& body) {
  CheckedStdout out;
  std::streambuf* const before = std::cout.rdbuf(out.stream().rdbuf());
  int status = 1;
  try {
    bool help = false;
    const std::vector<std::string> operands = table.parse(argc, argv, help);
    if (help) {
      std::cout << program.help;
      status = 0;
    } else {
      status = body(operands);
    }
  } catch (...) {
    status = report_current(program);
  }
  std::cout.rdbuf(before);
  return out.finish(status, std::cerr, program.name, false);
}

std::uint64_t parse_uint(std::string_view text, const char* what, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end)
    throw UsageError(std::string(what) + ": not a whole number: \"" + std::string(text) + "\"");
  if (v < lo || v > hi)
    throw UsageError(std::string(what) + ": " + std::to_string(v) + " is outside " + std::to_string(lo) + ".." +
                     std::to_string(hi));
  return v;
}

double parse_double(std::string_view text, const char* what, double lo, double hi) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v))
    throw UsageError(std::string(what) + ": not a number: \"" + std::string(text) + "\"");
  if (v < lo || v > hi) throw UsageError(std::string(what) + ": " + std::string(text) + " is out of range");
  return v;
}

}  // namespace wfx::tool
