#include "common/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/errors.h"

namespace wfx::module {

namespace {

// The folder of the object that holds this function: the program, or the
// shared object this code was linked into (the Python module).
std::string folder_of_this_code() {
  Dl_info info{};
  link_map* map = nullptr;
  const int found = dladdr1(reinterpret_cast<void*>(&folder_of_this_code), &info, reinterpret_cast<void**>(&map),
                            RTLD_DL_LINKMAP);
  std::string file;
  if (found != 0 && map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    file = map->l_name;
  } else {
    // The program itself, which the loader lists without a name.
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
      throw IOError("/proc/self/exe", "cannot find the program's folder, where " + std::string(kContainersModule) +
                                          " lies", n < 0 ? errno : ENAMETOOLONG);
    file.assign(buf.data(), static_cast<std::size_t>(n));
  }
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash);
}

struct Loaded {
  std::string path;
  void* handle = nullptr;
  std::string error;
};

const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded out;
    out.path = containers_module_path();
    // RTLD_NODELETE: the module's objects (sinks, readers) may outlive any
    // handle, so it stays mapped until the process ends.
    out.handle = ::dlopen(out.path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (out.handle == nullptr) {
      const char* why = ::dlerror();
      out.error = why ? why : "unknown reason";
      return out;
    }
    // Its classes are this build's: a module of another build (an older
    // install, a copy) would disagree with them about their layout.
    const auto stamp = reinterpret_cast<const char* (*)()>(::dlsym(out.handle, "wfx_containers_stamp"));
    const std::string theirs = stamp ? stamp() : "none";
    if (theirs != WFX_BUILD_STAMP) {
      out.handle = nullptr;
      out.error = "it is of another build (" + theirs + ") than this program (" + WFX_BUILD_STAMP + ")";
    }
    return out;
  }();
  return l;
}

}  // namespace

std::string containers_module_path() {
  const std::string folder = folder_of_this_code();
  return (folder.ends_with('/') ? folder : folder + "/") + kContainersModule;
}

void* containers_entry(const char* name) {
  const Loaded& l = loaded();
  if (l.handle == nullptr)
    throw IOError(l.path, "cannot load the containers' module \"" + l.path +
                              "\", which reads and writes HDF5 files and is installed beside the programs: " + l.error);
  ::dlerror();  // its state is the calling thread's
  void* entry = ::dlsym(l.handle, name);
  if (entry == nullptr) {
    const char* why = ::dlerror();
    throw IOError(l.path, "the containers' module \"" + l.path + "\" has no entry " + name +
                              " (a module of another build?): " + (why ? why : "unknown reason"));
  }
  return entry;
}

}  // namespace wfx::module
