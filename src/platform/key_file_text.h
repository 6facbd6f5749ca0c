#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/key_file.h"

namespace tw {

// The key-file format in plain C++, for the platforms without GLib: the same text as GLib's key
// files, so that one file reads the same everywhere. Groups in "[name]" lines, "key=value" lines
// below them, '#' comment lines and blank lines skipped; a value's escapes (\s \n \t \r \\) are
// undone on reading and made on writing, as GLib does for strings.

// False, with `error` set, for a line that is neither a group, a key nor a comment, or a key
// before the first group.
bool parseKeyFileText(std::string_view text, std::vector<KeyFileGroup>& groups, std::string& error);

std::string formatKeyFileText(const std::vector<KeyFileGroup>& groups);

}  // namespace tw
