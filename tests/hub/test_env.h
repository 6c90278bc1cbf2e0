// Small helpers shared by the hub tests.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tavix::testing {

// Sets (or, with nullopt, removes) environment variables for one scope and
// puts the previous values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Clears every proxy and CA variable, so a client built in the scope goes
// direct and trusts the system's roots whatever the test machine has set.
inline std::map<std::string, std::optional<std::string>> cleanNetworkEnv() {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                           "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "CURL_CA_BUNDLE"})
    env[name] = std::nullopt;
  return env;
}

}  // namespace tavix::testing
