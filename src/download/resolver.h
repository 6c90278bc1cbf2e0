// Where the bytes of a large file come from. The first request goes to the
// hub, which redirects it (to a CDN, for the public hub); the address it ends
// at is then asked directly for the other pieces, with the token only when
// the redirects kept it. When that address stops working (a signed address
// expires) the hub is asked again, a bounded number of times. Not locked:
// its owner guards it.
#pragma once

#include <string>

namespace tavix::download {

class Resolver {
 public:
  explicit Resolver(std::string hubURL) : hubURL_(std::move(hubURL)) {}

  struct Target {
    std::string url;
    bool viaHub = false;   // the request goes to the hub and finds the address
    bool sendAuth = true;  // the token goes with it
    int generation = 0;    // of the address, for expired()
  };

  // Where the next request goes; false while another request is finding
  // the address (ask again once it is found or has failed).
  bool target(Target& out);

  // The address is known: requests go there, not to the hub.
  bool found() const { return resolved_; }
  // A request sent to the hub was answered, at url after its redirects.
  void resolved(const std::string& url, bool authorizationDropped);
  // A request sent to the hub ended without finding the address.
  void resolveFailed();
  // The address of this generation refused a request as expired. Returns
  // false once it has been replaced too often: the attempt should end.
  bool expired(int generation);

 private:
  static constexpr int maxResolves = 3;  // per attempt

  std::string hubURL_;
  std::string url_;
  bool sendAuth_ = true;
  bool resolved_ = false;
  bool resolving_ = false;
  int generation_ = 0;
  int resolves_ = 0;
};

}  // namespace tavix::download
