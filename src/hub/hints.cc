#include "hub/hints.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/text.h"
#include "hub/url.h"

namespace tavix::hub {
namespace {

// How each advice line begins, so a message can be told to end with one.
constexpr std::string_view certificateAdvice = "The server's certificate is not signed by a trusted authority.";
constexpr std::string_view proxyAdvice = "The proxy failed:";

}  // namespace

Status checkNetworkVariables(const Environment& environment) {
  const std::string endpoint = environment.value("HF_ENDPOINT");
  if (!endpoint.empty()) {
    const std::string lower = lowerASCII(endpoint);
    if (!startsWith(lower, "https://") && !startsWith(lower, "http://")) {
      return errorf(
          "HF_ENDPOINT {} has no scheme: write the address with https:// (or http:// for a plain-HTTP mirror)",
          quote(endpoint));
    }
  }
  // Both are checked: a name that points nowhere is a mistake worth hearing
  // about even when the other variable would have been used.
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const std::string path = environment.value(name);
    if (path.empty()) continue;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errorf("{} names a file that does not exist: {}", name, quote(path));
    if (!S_ISREG(st.st_mode)) return errorf("{} names something that is not a file: {}", name, quote(path));
  }
  return {};
}

bool bypassesProxy(std::string_view noProxy, std::string_view host) {
  const std::string name = lowerASCII(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string entry = lowerASCII(trimSpace(noProxy.substr(start, end - start)));
    start = end + 1;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry || endsWith(name, "." + entry)) return true;
  }
  return false;
}

std::string certificateHint() {
  return std::string(certificateAdvice) +
         " To trust a private CA, set SSL_CERT_FILE (or CURL_CA_BUNDLE; SSL_CERT_FILE wins when both are set)"
         " to its PEM file.";
}

std::string proxyHint(std::string_view variable, std::string_view proxyURL) {
  return fmt::format("{} {} is {}. Check its address and credentials, or list the host in NO_PROXY.", proxyAdvice,
                     variable, quote(withoutUserInfo(proxyURL, proxyURL)));
}

std::string escapeKeepingAdvice(std::string_view message) {
  const auto lineBreak = message.rfind('\n');
  if (lineBreak != std::string_view::npos) {
    const std::string_view advice = message.substr(lineBreak + 1);
    if (advice.starts_with(certificateAdvice) || advice.starts_with(proxyAdvice)) {
      return escapeControls(message.substr(0, lineBreak)) + "\n" + escapeControls(advice);
    }
  }
  return escapeControls(message);
}

}  // namespace tavix::hub
