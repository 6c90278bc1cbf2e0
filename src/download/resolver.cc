/*
 * Lets one request at a time look up the address through the hub, and numbers the addresses so
 * that a late failure of a replaced one is told apart.
 */
#include "download/resolver.h"

namespace tavix::download {

bool Resolver::target(Target& out) {
  if (resolved_) {
    out = {url_, false, sendAuth_, generation_};
    return true;
  }
  if (resolving_) return false;
  resolving_ = true;
  out = {hubURL_, true, true, generation_};
  return true;
}

void Resolver::resolved(const std::string& url, bool authorizationDropped) {
  url_ = url;
  sendAuth_ = !authorizationDropped;
  resolved_ = true;
  resolving_ = false;
  ++generation_;
}

void Resolver::resolveFailed() {
  if (!resolved_) resolving_ = false;
}

// With generation 2 current, a failure reported for generation 1 changes nothing and returns true.
bool Resolver::expired(int generation) {
  // Only the first connection to see an address fail asks anew.
  if (generation == generation_ && resolved_) {
    if (resolves_ >= maxResolves) return false;
    resolved_ = false;
    ++resolves_;
  }
  return true;
}

}  // namespace tavix::download
