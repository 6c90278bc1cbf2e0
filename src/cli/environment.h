// Reading the process environment: done once, at the start of the run.
#pragma once

#include "common/environment.h"

namespace tavix {

// The variables the run uses (hub address, token, proxies, CA bundles, the
// merge tool's search path, the download settings), as set now.
Environment captureEnvironment();

}  // namespace tavix
