// Guards against repository paths that could name a place outside the
// download folder. Pure; neither function touches the file system.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tavix {

// The path unchanged when it is a plain relative "/"-separated path; an error
// for an empty path, a backslash or NUL byte, a leading "/", a drive letter
// (second byte ":"), an empty, "." or ".." component, or, checked last, a
// control character (C0, DEL, C1).
Result<std::string> sanitizeRemotePath(std::string_view path);

// True when target, cleaned lexically, lies strictly inside dir (the
// directory itself is not inside). No symbolic link is resolved.
bool pathWithinDir(std::string_view dir, std::string_view target);

}  // namespace tavix
