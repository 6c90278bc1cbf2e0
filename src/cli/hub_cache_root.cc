/*
 * Settles first whether reuse is on, then takes the first cache place whose variable is set, so a
 * bad TAVIX_REUSE fails even when HF_HUB_CACHE is given.
 */
#include "cli/hub_cache_root.h"

#include "common/paths.h"
#include "common/text.h"

namespace tavix {

Result<std::string> hubCacheFromEnvironment(const Environment& environment) {
  auto value = [&](const char* name) { return environment.value(name); };
  const std::string reuse = value("TAVIX_REUSE");
  if (reuse == "0") return std::string();
  if (!reuse.empty() && reuse != "1") return errorf("invalid TAVIX_REUSE {}: expected 0 or 1", quote(reuse));

  const std::string home = value("HOME");
  auto expanded = [&](const std::string& path) { return cleanPath(expandHome(path, home)); };
  if (std::string cache = value("HF_HUB_CACHE"); !cache.empty()) return expanded(cache);
  // With HOME "/home/u", an HF_HOME of "~/hf" gives "/home/u/hf/hub".
  if (std::string hfHome = value("HF_HOME"); !hfHome.empty()) return joinPath(expanded(hfHome), "hub");
  if (home.empty()) return std::string();
  return joinPath(home, ".cache/huggingface/hub");
}

}  // namespace tavix
