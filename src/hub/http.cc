#include "hub/http.h"

#include <algorithm>
#include <cctype>

namespace tavix::hub {

std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); }))
      return value;
  }
  return std::nullopt;
}

}  // namespace tavix::hub
