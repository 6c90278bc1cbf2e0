// The network settings the HTTP client takes from the environment: proxies,
// proxy exceptions and the CA bundle, worked out once from the run's
// variables and handed to every client.
#pragma once

#include <string>

#include "common/environment.h"

namespace tavix::hub {

struct NetworkEnvironment {
  std::string httpProxy;   // for http:// URLs
  std::string httpsProxy;  // for https:// URLs
  std::string noProxy;     // hosts reached directly, in libcurl's NOPROXY form
  std::string caBundle;    // a regular file of trusted roots; empty: the system's
  // The variables that named the proxies ("HTTPS_PROXY" or "https_proxy"), for advice.
  std::string httpProxyVariable{};
  std::string httpsProxyVariable{};
  std::string caVariable{};  // the variable that named caBundle
  // The hub's address when HF_ENDPOINT gave it, for advice to name; filled by
  // the run sequence, not read here.
  std::string endpoint{};
};

// Reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each in either letter case with
// the upper-case one winning when it is set and not empty (ALL_PROXY is not
// read), and the CA bundle from SSL_CERT_FILE, then CURL_CA_BUNDLE: the first
// that names a regular file. Never fails: a value that is missing, or a bundle
// that is not a regular file, leaves its field empty.
NetworkEnvironment networkEnvironment(const Environment& environment);

}  // namespace tavix::hub
