// Process limits adjusted once at start-up.
#pragma once

namespace tavix {

// Raises the soft limit on open descriptors to the hard limit, as many
// network tools do: listing a large repository keeps hundreds of connections
// open at once. Failure leaves the limit as it was; the HTTP client sizes its
// concurrency from whatever limit is in force.
void raiseOpenFileLimit();

}  // namespace tavix
