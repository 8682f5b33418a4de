#pragma once

// The containers' module: the code that reads and writes HDF5 files (the
// container reader's file access, the container sink, the AnnData table
// writer) is built into one shared object, libwfx-containers.so, with the
// HDF5 library linked into it from its static archive (the shared one
// would bring thirty-odd libraries: curl, TLS, Kerberos, LDAP ...).
// Programs and the Python module load it only when they first touch a
// container or an .h5ad file, so that a run with TIFF output, or a tool
// given a folder of TIFF files, maps none of the HDF5 library.
//
// The module is looked for at one fixed place: the folder of the program
// or shared object that holds this code (/proc/self/exe's folder for a
// program, the folder of _core for the Python module). No variable of the
// environment and nothing the user gives changes where it is loaded from.
// It is loaded once and never unloaded, and only when it comes from the
// same build as the caller (it shares the parts' classes with it).

#include <string>

namespace wfx::module {

// The file name of the containers' module.
inline constexpr const char* kContainersModule = "libwfx-containers.so";

// The address of the entry `name` of the containers' module, loading the
// module on the first call. Raises IOError naming the file that was looked
// for and the loader's reason when it is missing or does not load, or
// when it lacks the entry.
void* containers_entry(const char* name);

// Where the module is looked for: the folder holding the calling code.
std::string containers_module_path();

}  // namespace wfx::module
