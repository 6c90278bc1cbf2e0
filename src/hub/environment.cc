#include "hub/environment.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tavix::hub {
namespace {

// The variable's value; empty when it is not set.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Upper-case name first: it wins over the lower-case one when both are set.
std::string envEitherCase(const char* upper, const char* lower) {
  std::string v = envValue(upper);
  return v.empty() ? envValue(lower) : v;
}

// False for an empty path and for anything stat cannot reach.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

NetworkEnvironment readNetworkEnvironment() {
  NetworkEnvironment env;
  env.httpProxy = envEitherCase("HTTP_PROXY", "http_proxy");
  env.httpsProxy = envEitherCase("HTTPS_PROXY", "https_proxy");
  env.noProxy = envEitherCase("NO_PROXY", "no_proxy");
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    std::string path = envValue(name);
    if (isRegularFile(path)) {
      env.caBundle = path;
      env.caVariable = name;
      break;
    }
  }
  return env;
}

}  // namespace tavix::hub
