// The module's own stdout and stderr variables, for the HDF5 library that
// is linked into it from Debian's static archive (libhdf5.a).
//
// That archive is compiled for executables (position-independent, but
// not for a shared object): it reads the C library's `stdout` and `stderr`
// variables PC-relative, as a program does whose loader copies them next to
// its code, and no shared object can be linked so. These two definitions
// sit inside the module, hidden like everything else in it
// (hdf5_module/exports.map), so the archive's references bind to them; when
// the module is loaded they are set to the process's own streams, read
// from the C library through the loader. Nothing outside the module sees
// them. Only these two of the C library's variables are read that way: any
// other would fail the module's link, not the run.
#include <dlfcn.h>

#include <cstdio>

FILE* stdout = nullptr;
FILE* stderr = nullptr;

namespace {

// The process's stream named `name` (the C library's variable, or a
// program's copy of it, whichever the loader binds programs to); a stream
// of its own on `fd` if the loader cannot say, which cannot happen with
// the GNU C library.
FILE* process_stream(const char* name, int fd) {
  if (auto* variable = static_cast<FILE**>(dlsym(RTLD_DEFAULT, name)); variable != nullptr && *variable != nullptr)
    return *variable;
  return fdopen(fd, "w");
}

// Before any entry of the module runs: constructors run when it is loaded.
[[maybe_unused]] const bool streams_set = [] {
  stdout = process_stream("stdout", 1);
  stderr = process_stream("stderr", 2);
  return true;
}();

}  // namespace
