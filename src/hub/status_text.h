// Reason phrases for HTTP status codes, for status lines that carry none
// (HTTP/2 never sends one).
#pragma once

#include <string_view>

namespace tavix::hub {

// The standard reason phrase for the code ("Not Found" for 404); empty for a
// code that has none in the table.
std::string_view reasonPhrase(long status);

}  // namespace tavix::hub
