#include "hub/url.h"

#include <gtest/gtest.h>

namespace tavix::hub {
namespace {

TEST(PrepareURL, EncodesWhatTheWireCannotCarryAndRefusesBrokenText) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;    // expected URL, when it prepares
    std::string error;  // expected reason, when it fails
  };
  const Case cases[] = {
      {"unchanged", "https://h/o/m/resolve/main/a%2Fb.gguf?x=1", "https://h/o/m/resolve/main/a%2Fb.gguf?x=1", ""},
      {"unsafe ASCII", "https://h/a b\"<>\\^`{|}", "https://h/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D", ""},
      {"non-ASCII", "https://h/caf\xc3\xa9", "https://h/caf%C3%A9", ""},
      {"space in the query", "https://h/x?q=a b", "https://h/x?q=a%20b", ""},
      {"fragment dropped", "https://h/x?q=1#part two", "https://h/x?q=1", ""},
      {"bad escape in the query", "https://h/x?q=%zz", "https://h/x?q=%zz", ""},
      {"bad escape in the fragment", "https://h/x#%zz", "https://h/x", ""},
      {"escape in the authority", "https://u%zz@h/x", "https://u%zz@h/x", ""},
      {"bad escape in the path", "https://h/x%zz", "", "invalid URL escape \"%zz\""},
      {"cut escape before the query", "https://h/x%4?q=1", "", "invalid URL escape \"%4\""},
      {"lone percent at the end", "https://h/x%", "", "invalid URL escape \"%\""},
      {"newline", "https://h/a\nb", "", "invalid control character in URL"},
      {"DEL", "https://h/a\x7f", "", "invalid control character in URL"},
      {"NUL", std::string("https://h/a\0b", 13), "", "invalid control character in URL"},
      {"control byte in the fragment", "https://h/x#a\tb", "", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto r = prepareURL(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, c.out) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << ": " << *r;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(ParseURL, HttpSchemesOnlyWithTheHostInLowerCase) {
  auto parsed = parseURL("HTTPS://Cdn.Example.COM:8443/a?b");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "https");
  EXPECT_EQ(parsed->host, "cdn.example.com");
  EXPECT_EQ(parsed->port, 8443);
  for (const char* plain : {"https://h/a", "https://h:443/a", "http://h:80/a"}) EXPECT_EQ(parseURL(plain)->port, 0);
  for (const char* bad : {"ftp://example.com/a", "file:///etc/passwd", "no scheme/at/all", ""})
    EXPECT_FALSE(parseURL(bad)) << bad;
}

TEST(ResolveLocation, AgainstTheURLItCameFrom) {
  const std::string base = "https://host.com/o/m/resolve/main/a.gguf?x=1";
  struct Case {
    const char* location;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"b.gguf", "https://host.com/o/m/resolve/main/b.gguf"},
      {"../c.gguf", "https://host.com/o/m/resolve/c.gguf"},
      {"/api/x?y=2", "https://host.com/api/x?y=2"},
      {"http://other.org:8080/z", "http://other.org:8080/z"},
      {"//cdn.host.com/p", "https://cdn.host.com/p"},
      {"/a b#frag", "https://host.com/a%20b"},
      {"/x%zz", std::nullopt},
      {"#only-a-fragment", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveLocation(base, c.location), c.out) << c.location;
}

// The hosts come from parseURL, as the client takes them from each hop.
TEST(KeepsAuthorization, SameHostOrASubdomainOnSamePortOnly) {
  struct Case {
    const char *from, *to;
    bool keeps;
  };
  const Case cases[] = {
      {"https://host.com/a", "https://host.com/b", true},
      // Another port is another service; the default port written out is none.
      {"https://host.com/a", "https://host.com:8443/b", false},
      {"http://127.0.0.1:8000/a", "http://127.0.0.1:9000/b", false},
      {"https://host.com:8443/a", "https://host.com/b", false},
      {"https://host.com/a", "https://cdn.host.com:8443/b", false},
      {"https://host.com:8443/a", "https://cdn.host.com:8443/b", true},
      {"https://host.com/a", "https://host.com:443/b", true},
      {"http://host.com:80/a", "http://cdn.host.com/b", true},
      {"http://host.com:8080/a", "https://host.com:8443/b", false},
      {"https://host.com/a", "https://cdn.host.com/b", true},
      {"https://host.com/a", "https://a.b.host.com/b", true},
      {"https://HOST.com/a", "https://Cdn.Host.COM/b", true},
      {"https://host.com/a", "https://evilhost.com/b", false},
      {"https://host.com/a", "https://host.com.evil.org/b", false},
      {"https://cdn.host.com/a", "https://host.com/b", false},
      {"https://cdn.host.com/a", "https://other.host.com/b", false},
      {"https://host.com/a", "https://other.org/b", false},
      {"http://127.0.0.1:8000/a", "http://127.0.0.2:8000/b", false},
      // Never from https into the clear, not even on the same host.
      {"https://host.com/a", "http://host.com/b", false},
      {"https://127.0.0.1:8443/a", "http://127.0.0.1:8080/b", false},
      {"https://host.com/a", "http://cdn.host.com/b", false},
      {"http://host.com/a", "https://host.com/b", true},
      {"http://host.com/a", "http://host.com/b", true},
  };
  for (const auto& c : cases) {
    auto from = parseURL(c.from), to = parseURL(c.to);
    ASSERT_TRUE(from && to) << c.from << " -> " << c.to;
    EXPECT_EQ(keepsAuthorization(*from, *to), c.keeps) << c.from << " -> " << c.to;
  }
  // Without regard to case even for hosts that did not come through parseURL.
  EXPECT_TRUE(keepsAuthorization("Host.com", "cdn.HOST.COM"));
}

TEST(WithoutUserInfo, NeverLeavesTheProxyPasswordInAMessage) {
  struct Case {
    std::string text, proxy, out;
  };
  const Case cases[] = {
      {"Unsupported proxy syntax in 'http://bob:p@ss:w/rd%@127.0.0.1:13129'", "http://bob:p@ss:w/rd%@127.0.0.1:13129",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:13129'"},
      {"bad 'bob:secret@proxy:1' and secret again", "bob:secret@proxy:1", "bad '***@proxy:1' and *** again"},
      {"Could not resolve proxy: proxy.test", "http://u:pw@proxy.test", "Could not resolve proxy: proxy.test"},
      {"no user info in http://proxy.test:3128", "http://proxy.test:3128", "no user info in http://proxy.test:3128"},
      {"nothing", "", "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserInfo(c.text, c.proxy), c.out) << c.text;
}

// In a request's address an "@" of the path or query is no user-info.
TEST(WithoutURLUserInfo, OnlyBeforeThePath) {
  struct Case {
    std::string url, out;
  };
  const Case cases[] = {
      {"http://me:secret-pw@hub.test/a@b?sig=x@y", "http://***@hub.test/a@b?sig=x@y"},
      {"http://127.0.0.1:1/a@b", "http://127.0.0.1:1/a@b"},
      {"https://cdn.test/x?sig=ab@cd", "https://cdn.test/x?sig=ab@cd"},
      {"https://cdn.test#me@x", "https://cdn.test#me@x"},
      {"http://me:pw@hub.test", "http://***@hub.test"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withoutURLUserInfo("Get \"" + c.url + "\": failed", c.url), "Get \"" + c.out + "\": failed") << c.url;
}

}  // namespace
}  // namespace tavix::hub
