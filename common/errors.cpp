/*
 * Appends the system's text for `err` to the message and keeps the number.
 */
#include "common/errors.h"

#include <cstring>

namespace wfx {

IOError::IOError(const std::string& path, const std::string& what, int err)
    : Error("IO", {path}, what + " \"" + path + "\": " + std::strerror(err)), code_(err) {}

}  // namespace wfx
