/*
 * Pins down the pure text work behind hub access: choosing the endpoint, reducing what a user
 * typed to a repository ID, and building the URLs and headers of requests. The cases follow the
 * order of use: an endpoint becomes the base of a Hub, normalizeRepoID yields the ID, and the URL
 * methods join base, ID, revision and file path. The results are compared as strings and headers,
 * with no HTTP client involved. Most tests are tables whose failure text names the input, so a
 * broken row can be found directly.
 */
#include "hub/hub.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "hub/test_env.h"

namespace tavix::hub {
namespace {

TEST(HubURLs, EndpointFromTheEnvironment) {
  // An empty variable counts the same as an unset one, and all trailing slashes go, so "/hf//"
  // ends as "/hf". The URL builders can then append paths that start with a slash without doubling
  // it.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "https://huggingface.co"},
      {"", "https://huggingface.co"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://mirror.example/hf//", "https://mirror.example/hf"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(endpointFrom(testing::environmentOf({{"HF_ENDPOINT", value}})), want) << value.value_or("(unset)");
  }
}

TEST(HubURLs, NormalizeRepoID) {
  // The public hub, and a mirror on a port: an address on either reduces.
  for (const std::string h : {"huggingface.co", "127.0.0.1:8080"}) {
    const Hub hub("https://" + h, "");
    struct Case {
      std::string input, want;
    };
    // Surrounding whitespace goes, Unicode spaces included, then an address prefix, query and
    // fragment, and at most the first two slash-separated segments stay. Empty segments count:
    // "owner//name" splits into "owner", "" and "name", which gives "owner/". Such malformed IDs,
    // and the empty one, come back as successes, so a caller cannot take success as proof of a
    // usable ID.
    const std::vector<Case> cases = {
        {"owner/name", "owner/name"},
        {"  owner/name\n", "owner/name"},
        {"\u00a0owner/name\u2003", "owner/name"},
        {"owner/name/tree/main", "owner/name"},
        {"owner/name/blob/main/sub/model.gguf", "owner/name"},
        {"https://" + h + "/owner/name/tree/main", "owner/name"},
        {"http://www." + h + "/owner/name", "owner/name"},
        {h + "/owner/name", "owner/name"},
        {"www." + h + "/owner/name", "owner/name"},
        {"HTTPS://WWW." + lowerASCII(h) + "/owner/name", "owner/name"},
        {"https://huggingface.co/owner/name", "owner/name"},
        {"owner/name?show_file_info=model.gguf", "owner/name"},
        {"https://" + h + "/owner/name?x=1#readme", "owner/name"},
        {"owner/name#files", "owner/name"},
        {"name", "name"},
        {"owner//name", "owner/"},
        {"/owner/name", "/owner"},
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& c : cases) {
      auto got = hub.normalizeRepoID(c.input);
      // ASSERT, not EXPECT: the next line dereferences the result, which needs a value.
      ASSERT_TRUE(got) << c.input << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.input;
    }
  }
}

TEST(HubURLs, NormalizeRepoIDOnAMirror) {
  struct Case {
    std::string base, input, want;  // want empty: refused
  };
  // Host and scheme compare without regard to case, and huggingface.co addresses are accepted even
  // when the base is a mirror.
  const Case cases[] = {
      // The mirror's own address, path prefix included.
      {"https://mirror.example/hf", "https://mirror.example/hf/acme/Model-GGUF", "acme/Model-GGUF"},
      {"https://mirror.example/hf", "mirror.example/hf/acme/Model-GGUF/tree/main", "acme/Model-GGUF"},
      {"https://mirror.example/hf", "https://huggingface.co/acme/Model-GGUF", "acme/Model-GGUF"},
      {"https://Mirror.Example", "https://mirror.example/acme/Model-GGUF", "acme/Model-GGUF"},
      {"https://mirror.example", "HTTPS://MIRROR.EXAMPLE/acme/Model-GGUF", "acme/Model-GGUF"},
      // The path prefix is compared exactly, as paths are.
      {"https://mirror.example/hf", "https://mirror.example/HF/acme/Model-GGUF", ""},
      {"https://mirror.example/hf", "https://mirror.example/acme/Model-GGUF", ""},
      // Any other address with a scheme would be sent as a nonsense ID.
      {"https://huggingface.co", "https://other.example/owner/name", ""},
      {"https://huggingface.co", "https://huggingface.co", ""},
      {"https://mirror.example", "ftp://mirror.example/owner/name", ""},
  };
  for (const auto& c : cases) {
    auto got = Hub(c.base, "").normalizeRepoID(c.input);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the assertion fails, so *got is read only when
      // there is a value.
      ASSERT_FALSE(got) << c.input << " gave " << *got;
      // The message names the public hub as a second choice only when the base is not already that
      // hub.
      EXPECT_EQ(got.error().message, "cannot take a repository ID from \"" + c.input +
                                         "\": give owner/name, or an address on " + c.base +
                                         (c.base == "https://huggingface.co" ? "" : " or https://huggingface.co"));
    } else {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.input;
    }
  }
}

TEST(HubURLs, RequestURLsEscapeEachPathSegment) {
  const std::string b = "http://127.0.0.1:8080";
  const Hub hub(b, "hf_abc");
  EXPECT_EQ(hub.listingURL("o/m"), b + "/api/models/o/m?blobs=true");
  EXPECT_EQ(hub.metadataURL("o/m", "sub/a b.gguf"), b + "/api/models/o/m/revision/main/file/sub/a%20b.gguf");
  EXPECT_EQ(hub.resolveURL("o/m", "sub/model.gguf"), b + "/o/m/resolve/main/sub/model.gguf");
  struct Case {
    std::string path, escaped;
  };
  // A percent sign in a name is itself escaped, so "p%41" is sent as "p%2541" and cannot be
  // decoded as "pA". Slashes stay as separators, and non-ASCII text is escaped byte by byte.
  const Case cases[] = {
      {"Az09-._~/x.gguf", "Az09-._~/x.gguf"}, {"p%41-F16.gguf", "p%2541-F16.gguf"},
      {"a#b?c.gguf", "a%23b%3Fc.gguf"},       {"d+e/f;g=h:i@j&k.gguf", "d%2Be/f%3Bg%3Dh%3Ai%40j%26k.gguf"},
      {"\xc3\xa9.gguf", "%C3%A9.gguf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub.resolveURL("o/m", c.path), b + "/o/m/resolve/main/" + c.escaped) << c.path;
    EXPECT_EQ(hub.metadataURL("o/m", c.path), b + "/api/models/o/m/revision/main/file/" + c.escaped) << c.path;
  }
  Request r = hub.request(Method::Head, hub.resolveURL("o/m", "a.gguf"));
  EXPECT_EQ(r.method, Method::Head);
  EXPECT_EQ(r.headers, authHeaders("hf_abc"));
  EXPECT_TRUE(Hub(b, "").request(Method::Get, b).headers.empty());
}

// File requests of a run name the commit its listing described; anything
// that is not a commit id never reaches a request path.
TEST(HubURLs, FileRequestsAtAPinnedRevision) {
  const std::string b = "http://h";
  const std::string commit(40, 'c');
  const Hub hub(b, "t");
  const Hub pinned = hub.atRevision(commit);
  EXPECT_EQ(pinned.revision(), commit);
  EXPECT_EQ(pinned.resolveURL("o/m", "a.gguf"), b + "/o/m/resolve/" + commit + "/a.gguf");
  EXPECT_EQ(pinned.metadataURL("o/m", "a.gguf"), b + "/api/models/o/m/revision/" + commit + "/file/a.gguf");
  // The listing URL ignores the pin, since the listing is what supplies the commit.
  EXPECT_EQ(pinned.listingURL("o/m"), hub.listingURL("o/m"));
  EXPECT_EQ(pinned.request(Method::Get, "x").headers, authHeaders("t"));
  // Accepted ids are 40 or 64 hex digits. The "../../" entry is 6 + 34 = 40 characters long, so
  // only the check on characters, not the one on length, turns it away.
  for (const std::string& bad :
       std::vector<std::string>{"", "main", "abc123", std::string(39, 'a'), std::string(41, 'a'),
                                std::string(39, 'a') + "g", "../../" + std::string(34, 'a'), std::string(65, 'a')})
    EXPECT_EQ(hub.atRevision(bad).revision(), "main") << bad;
  // Upper-case digits are accepted and kept as given.
  EXPECT_EQ(hub.atRevision(std::string(64, 'F')).revision(), std::string(64, 'F'));
  // A bad revision falls back to main, not to the commit pinned before.
  EXPECT_EQ(pinned.atRevision("nonsense").revision(), "main");
}

TEST(HubURLs, AuthHeaders) {
  EXPECT_TRUE(authHeaders("").empty());
  Headers h = authHeaders("hf_abc");
  // Must hold before h[0] is read below.
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].first, "Authorization");
  EXPECT_EQ(h[0].second, "Bearer hf_abc");
}

}  // namespace
}  // namespace tavix::hub
