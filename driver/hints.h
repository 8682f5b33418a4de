// Hints that make a run's error messages say what probably went wrong in
// the properties file. Pure functions: they look at text and return text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/properties.h"

namespace wfx {

// For a required key that the properties do not hold: a hint naming the key
// the user most likely meant to write, or "" when there is none (also when
// `key` is there). Two mistakes are recognised:
//  - the key with a UTF-8 byte-order mark (EF BB BF) in front: an editor
//    saved the file with one, and it stays part of the first key;
//  - a key that differs from `key` in letter case (ASCII) and by at most one
//    letter inserted, deleted or replaced (Image_Dir, KPX_FLE, KPX_FILES).
// A non-empty hint begins with a space, to be appended to a message such as
// "KPX_FILE is not set": "KPX_FILE is not set (found KPX_FLE: a typo?)".
std::string missing_key_hint(const Properties& props, std::string_view key);

// For a path taken from the properties file that cannot be opened or made:
// a hint when the value looks as if quotes or a trailing comment were meant
// to be removed (it starts and ends with the same quote character, or holds
// " #"), else "". A non-empty hint begins with a space.
std::string path_hint(std::string_view value);

// Warnings about lines of the properties file that a run reads otherwise
// than they were probably meant, one text each (without a line end), for
// standard error. The run itself does not change.
//  - A key that the tool does not know but that is one or two letters
//    (inserted, deleted or replaced; ASCII case ignored) from an optional
//    key: THREADS, SHARD, IS_SORT, OUTPUT, COMPRESSION, POPULATIONS, WELLS.
//    A mistyped optional key is otherwise silently ignored: THREAD=2 runs
//    single-threaded, SHARDS=0/2 makes every share do the whole run.
//  - IS_SORT with a value that is "True" in other case, or 1 or yes: sort
//    mode needs exactly "True".
std::vector<std::string> properties_warnings(const Properties& props);


}  // namespace wfx
