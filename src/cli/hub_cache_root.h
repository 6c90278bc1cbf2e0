// Where the hub's shared local cache lies, as the environment says, and
// whether tavix may take files from it.
#pragma once

#include <string>

#include "common/environment.h"
#include "common/result.h"

namespace tavix {

// The cache's root folder: HF_HUB_CACHE, else HF_HOME/hub, else
// HOME/.cache/huggingface/hub (a variable that is empty counts as unset; a
// leading "~/" stands for HOME). Empty when TAVIX_REUSE is 0 (reuse off) or
// no place is known. Fails with "invalid TAVIX_REUSE "VALUE": expected 0 or
// 1" for any other value than 0, 1 or empty.
Result<std::string> hubCacheFromEnvironment(const Environment& environment);

}  // namespace tavix
