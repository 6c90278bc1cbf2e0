// What to tell a person whose network set-up keeps the hub out of reach: the
// environment checked before the first request, and the one line of advice
// added to a failed exchange whose cause is known.
#pragma once

#include <string>
#include <string_view>

#include "common/environment.h"
#include "common/result.h"

namespace tavix::hub {

// Checks the variables a request depends on before anything is sent: an
// HF_ENDPOINT without an http:// or https:// scheme, and an SSL_CERT_FILE or
// CURL_CA_BUNDLE that names no regular file. Returns the first problem found,
// naming the variable and its value.
Status checkNetworkVariables(const Environment& environment);

// True when NO_PROXY (in libcurl's form: "*", or names separated by commas,
// each matching the host itself and the names under it) sends host direct.
bool bypassesProxy(std::string_view noProxy, std::string_view host);

// The advice line for a server certificate that no trusted authority signed.
std::string certificateHint();

// The advice line for a proxy that failed: which variable named it, and its
// address with the user part ("user:password") shown as "***".
std::string proxyHint(std::string_view variable, std::string_view proxyURL);

// A failure message made fit for the terminal: every control character
// escaped, except the line break before an advice line of this unit that ends
// it (the advice itself is escaped too, so a look-alike from a server cannot
// carry control characters either).
std::string escapeKeepingAdvice(std::string_view message);

}  // namespace tavix::hub
