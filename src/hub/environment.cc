#include "hub/environment.h"

#include <sys/stat.h>

namespace tavix::hub {
namespace {

// False for an empty path and for anything stat cannot reach.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The upper-case name when it is set and not empty, else the lower-case one
// when that is; empty when neither is.
std::string settingVariable(const Environment& environment, const char* upper, const char* lower) {
  if (!environment.value(upper).empty()) return upper;
  if (!environment.value(lower).empty()) return lower;
  return "";
}

}  // namespace

NetworkEnvironment networkEnvironment(const Environment& environment) {
  NetworkEnvironment env;
  env.httpProxyVariable = settingVariable(environment, "HTTP_PROXY", "http_proxy");
  env.httpsProxyVariable = settingVariable(environment, "HTTPS_PROXY", "https_proxy");
  env.httpProxy = environment.value(env.httpProxyVariable);
  env.httpsProxy = environment.value(env.httpsProxyVariable);
  env.noProxy = environment.first({"NO_PROXY", "no_proxy"});
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    std::string path = environment.value(name);
    if (isRegularFile(path)) {
      env.caBundle = path;
      env.caVariable = name;
      break;
    }
  }
  return env;
}

}  // namespace tavix::hub
