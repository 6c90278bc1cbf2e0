/*
 * Copies a fixed list of process variables into a map of its own strings and builds the
 * Environment from it; a variable not in the list is not captured.
 */
#include "cli/environment.h"

#include <cstdlib>

namespace tavix {

Environment captureEnvironment() {
  static constexpr const char* names[] = {
      "HF_ENDPOINT",   "HF_TOKEN",       "HOME",           "PATH",          "HTTP_PROXY",
      "http_proxy",    "HTTPS_PROXY",    "https_proxy",    "NO_PROXY",      "no_proxy",
      "SSL_CERT_FILE", "CURL_CA_BUNDLE", "HF_HUB_CACHE",   "HF_HOME",       "TAVIX_CONNECTIONS",
      "TAVIX_REUSE",   "TAVIX_FORMAT",   "TAVIX_PROGRESS", "TAVIX_PATIENCE"};
  std::map<std::string, std::string, std::less<>> values;
  for (const char* name : names) {
    // An unset variable gets no entry, while one set to nothing is kept as an empty string.
    if (const char* value = std::getenv(name)) values.emplace(name, value);
  }
  return Environment(std::move(values));
}

}  // namespace tavix
