// End-to-end runs of the real binary for what a person meets when setting
// up: repository references pasted from a browser or a mirror, and network
// set-ups (certificates, CA bundles, proxies, HF_ENDPOINT) that fail with a
// line saying what to do.
#include <gtest/gtest.h>

#include <map>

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

TEST(NetworkHints, UntrustedCertificateSaysHowToTrustAPrivateCA) {
  TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  RunOptions gen;
  gen.args = {"req",     "-x509", "-newkey",       "rsa:2048", "-nodes",
              "-keyout", key,     "-out",          cert,       "-days",
              "2",       "-subj", "/CN=127.0.0.1", "-addext",  "subjectAltName=IP:127.0.0.1"};
  gen.env = {{"PATH", "/usr/bin:/bin"}};
  ASSERT_EQ(runProgram("/usr/bin/openssl", gen).exitCode, 0);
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

}  // namespace
}  // namespace tavix
