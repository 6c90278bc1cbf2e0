// End-to-end runs of the real binary for what a person meets when setting
// up: repository references pasted from a browser or a mirror, and network
// set-ups (certificates, CA bundles, proxies, HF_ENDPOINT) that fail with a
// line saying what to do.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/fake_hub.h"
#include "support/process.h"
#include "support/raw_server.h"

namespace tavix {
namespace {

using testing::FakeHub;
using testing::RawServer;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::tavixBinary;
using testing::TempDir;

const std::string kRepo = "acme/Model-GGUF";
const std::string kBanner = "tavix (v2.3)\n";

// A dry run with a private HOME; `env` adds to or replaces the defaults.
RunResult dryRun(const std::string& endpoint, const std::string& reference,
                 const std::map<std::string, std::string>& env = {}) {
  static TempDir home;
  RunOptions o;
  o.args = {"-d", reference};
  o.env = {{"HOME", home.path()}, {"HF_TOKEN", "secret-token"}, {"HF_ENDPOINT", endpoint}, {"PATH", "/usr/bin:/bin"}};
  for (const auto& [k, v] : env) o.env[k] = v;
  o.stdinText = "\n";
  return runProgram(tavixBinary(), o);
}

TEST(RepoReference, EachFormListsTheRightRepository) {
  FakeHub hub;
  hub.addFile(kRepo, "model-Q4_K_M.gguf", std::string(1500, 'x'));
  const std::string base = hub.baseURL();
  const std::string port = base.substr(base.rfind(':') + 1);
  struct Case {
    std::string name, endpoint, reference, listingPath;
  };
  const Case cases[] = {
      {"mirror address with its path prefix", base + "/hf", base + "/hf/" + kRepo + "/tree/main",
       "/hf/api/models/" + kRepo},
      {"public hub address while a mirror is set", base + "/hf", "https://huggingface.co/" + kRepo,
       "/hf/api/models/" + kRepo},
      {"endpoint host in upper case", "http://LocalHost:" + port, "http://localhost:" + port + "/" + kRepo,
       "/api/models/" + kRepo},
      {"address in upper case", base, "HTTP://127.0.0.1:" + port + "/" + kRepo + "/blob/main/x.gguf",
       "/api/models/" + kRepo},
      {"query and fragment", base, kRepo + "?show_file_info=model-Q4_K_M.gguf#files", "/api/models/" + kRepo},
  };
  for (const auto& c : cases) {
    hub.clearLog();
    RunResult r = dryRun(c.endpoint, c.reference);
    auto requests = hub.requests();
    ASSERT_FALSE(requests.empty()) << c.name << "\n" << r.out;
    EXPECT_EQ(requests.front().path, c.listingPath) << c.name;
    EXPECT_NE(r.out.find("Fetching file list for " + kRepo + "...\n"), std::string::npos) << c.name << "\n" << r.out;
    if (!c.endpoint.ends_with("/hf")) {
      // The whole repository was read: the quant has its real size.
      EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out;
      EXPECT_NE(r.out.find(" 1.50 KB │ 1.46 KiB "), std::string::npos) << c.name << "\n" << r.out;
    }
  }

  // Any other address would be sent as a nonsense ID: refused before a request.
  hub.clearLog();
  RunResult other = dryRun(base, "https://other.example/" + kRepo);
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_TRUE(other.out.ends_with("Error: cannot take a repository ID from \"https://other.example/" + kRepo +
                                  "\": give owner/name, or an address on " + base + " or https://huggingface.co\n"))
      << other.out;
  EXPECT_TRUE(hub.requests().empty());
}

TEST(NetworkHints, VariablesThatCannotWorkStopBeforeAnyRequest) {
  FakeHub hub;
  hub.addFile(kRepo, "model-Q4_K_M.gguf", "x");
  const std::string base = hub.baseURL();
  const std::string hostPort = base.substr(std::string("http://").size());
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{{"SSL_CERT_FILE", "/nonexistent/ca.pem"}},
       "SSL_CERT_FILE names a file that does not exist: \"/nonexistent/ca.pem\""},
      {{{"CURL_CA_BUNDLE", "/nonexistent/ca.pem"}},
       "CURL_CA_BUNDLE names a file that does not exist: \"/nonexistent/ca.pem\""},
      {{{"SSL_CERT_FILE", "/tmp"}}, "SSL_CERT_FILE names something that is not a file: \"/tmp\""},
      {{{"HF_ENDPOINT", hostPort}},
       "HF_ENDPOINT \"" + hostPort +
           "\" has no scheme: write the address with https:// (or http:// for a plain-HTTP mirror)"},
  };
  for (const auto& c : cases) {
    hub.clearLog();
    RunResult r = dryRun(base, kRepo, c.env);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out, kBanner + "Error: " + c.error + "\n");
    EXPECT_TRUE(hub.requests().empty());
  }
}

// A self-signed certificate for 127.0.0.1 and its key, in dir.
void makeCertificate(const TempDir& dir) {
  RunOptions gen;
  gen.args = {"req",     "-x509",         "-newkey",       "rsa:2048",       "-nodes",
              "-keyout", dir / "key.pem", "-out",          dir / "cert.pem", "-days",
              "2",       "-subj",         "/CN=127.0.0.1", "-addext",        "subjectAltName=IP:127.0.0.1"};
  gen.env = {{"PATH", "/usr/bin:/bin"}};
  ASSERT_EQ(runProgram("/usr/bin/openssl", gen).exitCode, 0);
}

TEST(NetworkHints, UntrustedCertificateSaysHowToTrustAPrivateCA) {
  TempDir dir;
  makeCertificate(dir);
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  FakeHub hub({.certFile = cert, .keyFile = key});
  hub.addFile(kRepo, "model-Q4_K_M.gguf", "x");

  RunResult r = dryRun(hub.baseURL(), kRepo);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("SSL certificate problem"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "\nThe server's certificate is not signed by a trusted authority. To trust a private CA, set SSL_CERT_FILE "
      "(or CURL_CA_BUNDLE; SSL_CERT_FILE wins when both are set) to its PEM file.\n"))
      << r.out;

  EXPECT_EQ(dryRun(hub.baseURL(), kRepo, {{"SSL_CERT_FILE", cert}}).exitCode, 0);
}

TEST(NetworkHints, ProxyFailuresNameTheVariableWithoutThePassword) {
  FakeHub hub;
  hub.addFile(kRepo, "model-Q4_K_M.gguf", "x");
  // A stand-in proxy that answers every request, CONNECT included, with 407.
  RawServer proxy(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"office\"\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string proxyAddress = proxy.url("");  // http://127.0.0.1:PORT
  const std::string withUser = "http://me:pw@" + proxyAddress.substr(std::string("http://").size());
  const std::string closed = "http://user:s3cret@127.0.0.1:1";
  auto hint = [](const std::string& variable, const std::string& shown) {
    return "\nThe proxy failed: " + variable + " is \"" + shown +
           "\". Check its address and credentials, or list the host in NO_PROXY.\n";
  };
  struct Case {
    std::string name, endpoint;
    std::map<std::string, std::string> env;
    std::string detail, hint;
  };
  const Case cases[] = {
      {"proxy refuses connections",
       hub.baseURL(),
       {{"HTTP_PROXY", closed}},
       "Failed to connect",
       hint("HTTP_PROXY", "http://***@127.0.0.1:1")},
      {"lower-case variable",
       hub.baseURL(),
       {{"http_proxy", closed}},
       "Failed to connect",
       hint("http_proxy", "http://***@127.0.0.1:1")},
      {"plain-HTTP proxy answers 407",
       hub.baseURL(),
       {{"HTTP_PROXY", withUser}},
       "the proxy answered 407 Proxy Authentication Required",
       hint("HTTP_PROXY", "http://***@" + proxyAddress.substr(std::string("http://").size()))},
      {"tunnel refused with 407",
       "https://hub.invalid",
       {{"HTTPS_PROXY", proxyAddress}},
       "CONNECT tunnel failed, response 407",
       hint("HTTPS_PROXY", proxyAddress)},
  };
  for (const auto& c : cases) {
    RunResult r = dryRun(c.endpoint, kRepo, c.env);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_NE(r.out.find("Error analyzing repo: "), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.detail), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(c.hint)) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("pw@"), std::string::npos) << c.name;
  }
  // Going direct past the proxy gives no proxy advice.
  RunResult direct = dryRun(hub.baseURL(), kRepo, {{"HTTP_PROXY", closed}, {"NO_PROXY", "127.0.0.1"}});
  EXPECT_EQ(direct.exitCode, 0) << direct.out;
}

// Failures a person can fix in the set-up end with one line that says what
// to change, naming the variable or file that is to blame.
TEST(NetworkHints, EachFailureSaysWhatToDo) {
  FakeHub hub;
  hub.addFile(kRepo, "model-Q4_K_M.gguf", "x");
  hub.addFault(FakeHub::listingPath("acme/Locked-GGUF"), {.status = 401});
  TempDir tls;
  makeCertificate(tls);
  FakeHub secure({.certFile = tls / "cert.pem", .keyFile = tls / "key.pem"});
  TempDir files;
  testing::writeFile(files / "ca.pem", "not a certificate\n");
  // A plain-http proxy that turns every request away itself.
  RawServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  TempDir home;
  testing::writeFile(home / ".config/tavix/hf-token", "saved-token\n");

  struct Case {
    std::string name, endpoint, repo;
    std::map<std::string, std::string> env;  // HF_TOKEN is left out when empty here
    std::string error, advice;
  };
  const Case cases[] = {
      {"token from HF_TOKEN refused",
       hub.baseURL(),
       "acme/Locked-GGUF",
       {{"HF_TOKEN", "bad"}},
       "HF API error: 401 Unauthorized (401)",
       "The hub refused the token from HF_TOKEN: check its value, or unset HF_TOKEN and save a valid token with "
       "tavix --set-hf-token."},
      {"saved token refused",
       hub.baseURL(),
       "acme/Locked-GGUF",
       {},
       "HF API error: 401 Unauthorized (401)",
       "The hub refused the token from the token file \"" + home / ".config/tavix/hf-token" +
           "\": save a valid token with tavix --set-hf-token, or set HF_TOKEN."},
      {"no such repository",
       hub.baseURL(),
       "acme/Nothing-GGUF",
       {{"HF_TOKEN", "t"}},
       "HF API error: 404 Not Found (404)",
       "Check the repository ID (owner/name); a private or gated repository needs a token with access to it."},
      {"connection refused",
       "http://127.0.0.1:1",
       kRepo,
       {{"HF_TOKEN", "t"}},
       "Couldn't connect to server",
       "Nothing accepts connections at http://127.0.0.1:1. The hub's address comes from HF_ENDPOINT "
       "(\"http://127.0.0.1:1\"): check it, or unset HF_ENDPOINT to use https://huggingface.co."},
      {"name that does not resolve",
       "http://hub.invalid",
       kRepo,
       {{"HF_TOKEN", "t"}},
       "Could not resolve host: hub.invalid",
       "The host name hub.invalid does not resolve. The hub's address comes from HF_ENDPOINT "
       "(\"http://hub.invalid\"): check it, or unset HF_ENDPOINT to use https://huggingface.co."},
      {"plain-http proxy answering 403",
       hub.baseURL(),
       kRepo,
       {{"HF_TOKEN", "t"}, {"http_proxy", proxy.url("")}},
       "HF API error: 403 Forbidden (403)",
       "The request went through the proxy http_proxy names, \"" + proxy.url("") +
           "\", which may have given this answer itself. Check the proxy, or list the host in NO_PROXY to go "
           "direct."},
      {"CA file that holds no certificate",
       secure.baseURL(),
       kRepo,
       {{"HF_TOKEN", "t"}, {"SSL_CERT_FILE", files / "ca.pem"}},
       "error setting certificate",
       "The CA file in SSL_CERT_FILE (\"" + files / "ca.pem" +
           "\") holds no certificate: point SSL_CERT_FILE at a PEM file of trusted certificates, or unset it."},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.args = {"-d", c.repo};
    o.env = {{"HOME", home.path()}, {"HF_ENDPOINT", c.endpoint}, {"PATH", "/usr/bin:/bin"}};
    for (const auto& [k, v] : c.env) o.env[k] = v;
    o.stdinText = "\n";
    RunResult r = runProgram(tavixBinary(), o);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_NE(r.out.find("Error analyzing repo: "), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("\n" + c.advice + "\n")) << c.name << "\n" << r.out;
  }
}

// A refusal whose cause the status tells ends with advice on a row of its
// own, after the error's row: a gated repository (403) names its page, and
// requests the hub still refuses after the waits (429) say when to try
// again, from Retry-After.
TEST(NetworkHints, RefusalsEndWithAdviceOnARowOfItsOwn) {
  FakeHub hub;
  hub.addFault(FakeHub::listingPath("acme/Gated-GGUF"), {.status = 403});
  hub.addFault(FakeHub::listingPath("acme/Busy-GGUF"), {.status = 429, .extraHeaders = {{"Retry-After", "1"}}});
  struct Case {
    std::string repo, error, advice, detail;
  };
  const Case cases[] = {
      {"acme/Gated-GGUF", "HF API error: 403 Forbidden (403)", "The repository is gated",
       hub.baseURL() + "/acme/Gated-GGUF"},
      {"acme/Busy-GGUF", "HF API error: 429 Too Many Requests (429)", "The hub limits", "Try again in 1s."},
  };
  for (const auto& c : cases) {
    RunResult r = dryRun(hub.baseURL(), c.repo);
    EXPECT_EQ(r.exitCode, 1) << c.repo;
    ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
    std::vector<std::string> rows;
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
      rows.push_back(r.out.substr(at, end - at));
    ASSERT_GE(rows.size(), 2u) << r.out;
    EXPECT_TRUE(rows[rows.size() - 2].ends_with(c.error)) << r.out;
    EXPECT_TRUE(rows.back().starts_with(c.advice)) << r.out;
    EXPECT_NE(rows.back().find(c.detail), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\\n"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tavix
