#include "hub/metadata.h"

#include <gtest/gtest.h>

#include "hub/hub.h"
#include "hub/test_env.h"
#include "support/fake_hub.h"

namespace tavix::hub {
namespace {

using namespace std::chrono_literals;
using testing::FakeFile;
using testing::FakeHub;
using testing::FakeHubOptions;
using testing::Fault;

const std::string repo = "o/m";
const std::string digestA(64, 'a');

// Runs the hub operations against a fake hub with a token set. fetch() keeps
// the digests of the last listing that succeeded in fileHashes, as the
// analysis does.
class Metadata : public ::testing::Test {
 protected:
  void SetUp() override { client_ = makeClient(apiLimits()); }
  Result<std::vector<HFFile>> fetch(std::string* printed = nullptr, const Hub* on = nullptr) {
    ::testing::internal::CaptureStdout();
    auto r = fetchRepoFiles(*client_, on ? *on : site_, repo);
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (printed)
      *printed = out;
    else
      EXPECT_EQ(out, "");
    if (!r) return r.error();
    fileHashes = r->fileHashes;
    return r->files;
  }
  HttpClient& client() { return *client_; }
  const Hub& site() const { return site_; }

  FakeHub hub_;
  Hub site_{hub_.baseURL(), "tok"};
  std::unique_ptr<HttpClient> client_;
  FileHashes fileHashes;
};

TEST_F(Metadata, ListingWithDigestLookups) {
  FakeFile a{.path = "a.gguf", .content = "aaa"};
  FakeFile upper{.path = "sub/upper.gguf", .content = "u", .metadataLfs = "\"" + std::string(64, 'F') + "\""};
  FakeFile missing{.path = "missing.gguf", .content = "m", .metadata = false, .listingLfs = "\"from-listing\""};
  FakeFile numeric{.path = "numeric.gguf", .content = "n", .metadataLfs = "42", .listingLfs = "\"kept\""};
  FakeFile empty{.path = "empty.gguf", .content = "e", .metadataLfs = "null", .listingLfs = "\"dropped\""};
  for (auto* f : {&a, &upper, &missing, &numeric, &empty}) hub_.addFile(repo, *f);
  fileHashes = {{"stale.gguf", digestA}};

  auto r = fetch();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].Rfilename, "a.gguf");
  EXPECT_EQ((*r)[0].Size, 3);
  EXPECT_EQ((*r)[0].SHA256, hub_.sha256Of(repo, "a.gguf"));
  EXPECT_EQ((*r)[1].SHA256, std::string(64, 'f'));
  EXPECT_EQ((*r)[2].SHA256, "from-listing");  // metadata 404: the listing's value stays
  EXPECT_EQ((*r)[3].SHA256, "kept");          // undecodable metadata: likewise
  EXPECT_EQ((*r)[4].SHA256, "");              // metadata without a digest empties it
  std::map<std::string, std::string> want = {{"a.gguf", hub_.sha256Of(repo, "a.gguf")},
                                             {"sub/upper.gguf", std::string(64, 'f')}};
  EXPECT_EQ(fileHashes, want);

  // Every request carried the token once.
  for (const auto& req : hub_.requests()) {
    EXPECT_EQ(req.headerCount("Authorization"), 1) << req.path;
    EXPECT_EQ(req.method, "GET");
  }
  EXPECT_EQ(hub_.requests().size(), 6u);
}

TEST_F(Metadata, LookupsAreAllInFlightAtOnce) {
  const int n = 150;
  for (int i = 0; i < n; ++i) hub_.addFile(repo, "f" + std::to_string(i) + ".gguf", std::to_string(i));
  hub_.holdMetadataUntil(n, 5s);
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(hub_.maxMetadataInFlight(), n);
  EXPECT_EQ(fileHashes.size(), static_cast<std::size_t>(n));
}

TEST_F(Metadata, UnsafeNamesAreDroppedWithAWarning) {
  hub_.setListingBody(repo, R"({"siblings":[{"rfilename":"a.gguf"},{"rfilename":"../x.gguf"},null,)"
                            R"({"rfilename":"b\\c\n.gguf"},{"rfilename":"z.gguf"}]})");
  std::string printed;
  auto r = fetch(&printed);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Rfilename, "a.gguf");
  EXPECT_EQ((*r)[1].Rfilename, "z.gguf");
  EXPECT_EQ(printed,
            "Warning: skipping file with unsafe name \"../x.gguf\": unsafe path component in \"../x.gguf\"\n"
            "Warning: skipping file with unsafe name \"\": empty file name\n"
            "Warning: skipping file with unsafe name \"b\\\\c\\n.gguf\": invalid characters in \"b\\\\c\\n.gguf\"\n");
}

// A listing of millions of entries with bad names prints a few lines, then
// a count, and keeps nothing of them.
TEST_F(Metadata, RepeatedUnsafeNamesAreCounted) {
  std::string body = R"({"siblings":[{"rfilename":"a.gguf"})";
  for (int i = 0; i < 100000; ++i) body += ",{}";
  body += R"(,{"rfilename":"../x.gguf"}]})";
  hub_.setListingBody(repo, body);
  std::string printed;
  auto r = fetch(&printed);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  const std::string empty = "Warning: skipping file with unsafe name \"\": empty file name\n";
  EXPECT_EQ(printed, empty + empty + empty + "Warning: skipped 99998 more files with unsafe names\n");
}

// Entries the caller cannot use are dropped while the listing is read: no
// digest is looked up for them and they are not returned.
TEST_F(Metadata, UnwantedEntriesAreNotKeptOrLookedUp) {
  for (const char* path : {"a.gguf", "README.md", "b.gguf"}) hub_.addFile(repo, path, path);
  auto r = fetchRepoFiles(client(), site(), repo, sleepFor, [](const std::string& p) { return p != "README.md"; });
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[1].Rfilename, "b.gguf");
  EXPECT_EQ(r->fileHashes.size(), 2u);
  EXPECT_TRUE(hub_.requestsTo(FakeHub::metadataPath(repo, "README.md")).empty());
}

// The listing's commit pins the lookups; without one (or with a text that
// is no commit id) they ask for main.
TEST_F(Metadata, LookupsAskForTheListedCommit) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  hub_.addFile(repo, "a.gguf", "aaa");
  struct Case {
    std::string sha, revision;
  };
  for (const Case& c : {Case{commit, commit}, Case{"", "main"}, Case{"../main", "main"}}) {
    hub_.setCommit(repo, c.sha);
    hub_.clearLog();
    auto r = fetchRepoFiles(client(), site(), repo);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->revision, c.revision);
    EXPECT_EQ(r->fileHashes.at("a.gguf"), hub_.sha256Of(repo, "a.gguf")) << c.sha;
    EXPECT_EQ(hub_.requestsTo(FakeHub::metadataPath(repo, "a.gguf", c.revision)).size(), 1u) << c.sha;
  }
}

// Only a SHA-256 counts as a per-file digest; an answer of the wrong shape,
// however long, is no digest either.
TEST_F(Metadata, PerFileDigestMustBeASha256) {
  const std::string big = "[" + [] {
    std::string items = "{}";
    for (int i = 0; i < 100000; ++i) items += ",{}";
    return items;
  }() + "]";
  struct Case {
    std::string body;
    std::string want;  // empty: no digest
  };
  const std::vector<Case> cases = {
      {R"({"lfs":"0123"})", ""},
      {R"({"lfs":")" + std::string(64, 'g') + R"("})", ""},
      {R"({"lfs":")" + std::string(63, 'a') + R"("})", ""},
      {R"({"lfs":")" + std::string(65, 'a') + R"("})", ""},
      {R"({"lfs":")" + std::string(64, 'A') + R"("})", std::string(64, 'a')},
      {R"({"x":{"lfs":5},"LFS":")" + digestA + R"("})", digestA},
      {R"({"lfs":5,"lfs":")" + digestA + R"("})", digestA},  // a repeated key: the last counts
      {big, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    hub_.addFile(repo, FakeFile{.path = std::to_string(i) + ".gguf", .content = "a", .metadataBody = cases[i].body});
  auto r = fetchRepoFiles(client(), site(), repo);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->files.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(digestOf(r->fileHashes, std::to_string(i) + ".gguf"), cases[i].want) << cases[i].body.substr(0, 80);
    EXPECT_EQ(r->files[i].SHA256, cases[i].want);
  }
}

TEST_F(Metadata, RefusedListings) {
  fileHashes = {{"kept.gguf", digestA}};
  struct Case {
    int status;
    std::string want;
  };
  for (const Case& c :
       {Case{401,
             "HF API error: 401 Unauthorized (401)\nThe hub refused the token: save a valid token with tavix "
             "--set-hf-token, or set HF_TOKEN."},
        Case{204, "HF API error: 204 No Content (204)"}, Case{500, "HF API error: 500 Internal Server Error (500)"}}) {
    hub_.addFault(FakeHub::listingPath(repo), {.times = 1, .status = c.status});
    auto r = fetch();
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_EQ(fileHashes.size(), 1u);  // a failed listing leaves the previous map

  const Hub nowhere("http://127.0.0.1:1", "tok");
  auto r = fetch(nullptr, &nowhere);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("127.0.0.1:1"), std::string::npos) << r.error().message;
  EXPECT_EQ(fileHashes.size(), 1u);
}

TEST_F(Metadata, ListingBodies) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> paths;  // when ok
  };
  const std::vector<Case> cases = {
      {R"({"id":"o/m"})", true, {}},
      {R"({"siblings":[]})", true, {}},
      {R"({"siblings":null})", true, {}},
      {"null", true, {}},
      {R"({"siblings":[{"rfilename":"a.gguf","size":5}]} trailing garbage {)", true, {"a.gguf"}},
      {R"({"Siblings":[{"RFilename":"a.gguf","SIZE":null,"LFS":null,"extra":[1,{}]}]})", true, {"a.gguf"}},
      {R"({"siblings":[{"rfilename":"a.gguf","rfilename":"b.gguf"}]})", true, {"b.gguf"}},
      {R"({"siblings":[{"rfilename":"a.gguf","size":-1}]})", true, {"a.gguf"}},
      {R"({"siblings":[{"rfilename":5}]})", false, {}},
      {R"({"siblings":[{"rfilename":"a.gguf","size":"5"}]})", false, {}},
      {R"({"siblings":[{"rfilename":"a.gguf","size":1.5}]})", false, {}},
      {R"({"siblings":[{"rfilename":"a.gguf","size":1e3}]})", false, {}},
      {R"({"siblings":[{"rfilename":"a.gguf","size":9223372036854775808}]})", false, {}},
      {R"({"siblings":[{"rfilename":"a.gguf","lfs":{"sha256":"x"}}]})", true, {"a.gguf"}},
      {R"({"siblings":[{"rfilename":"a.gguf","lfs":{"sha256":5,"size":"big"}}]})", true, {"a.gguf"}},
      {R"({"siblings":[{"rfilename":"a.gguf","lfs":7}]})", false, {}},
      {R"({"siblings":{}})", false, {}},
      {R"({"siblings":["a.gguf"]})", false, {}},
      {R"(["a.gguf"])", false, {}},
      {"", false, {}},
      {"not json", false, {}},
      {R"({"siblings":[)", false, {}},
  };
  for (const auto& c : cases) {
    hub_.setListingBody(repo, c.body);
    fileHashes = {{"stale", digestA}};
    std::string printed;
    auto r = fetch(&printed);
    ASSERT_EQ(r.ok(), c.ok) << c.body << (r ? "" : " -> " + r.error().message);
    if (!c.ok) {
      EXPECT_FALSE(r.error().message.empty());
      EXPECT_EQ(fileHashes.size(), 1u) << c.body;
      continue;
    }
    std::vector<std::string> paths;
    for (const auto& f : *r) paths.push_back(f.Rfilename);
    EXPECT_EQ(paths, c.paths) << c.body;
    EXPECT_EQ(fileHashes.count("stale"), 0u) << c.body;
  }
}

// The listing is decoded while it is parsed, never kept as a whole tree; the
// outcome is still the one the whole tree gives.
TEST_F(Metadata, ListingDecodedAsParsedDecidesAsTheWholeBody) {
  struct Case {
    std::string body;
    std::string want;  // the paths, or the error
  };
  const std::vector<Case> cases = {
      // A repeated key: the last value counts, in the place of the first.
      {R"({"siblings":[{"rfilename":5}],"siblings":[{"rfilename":"b.gguf"}]})", "b.gguf"},
      {R"({"siblings":[{"rfilename":"a.gguf"}],"Siblings":[{"rfilename":"b.gguf"}],"siblings":null})", "b.gguf"},
      {R"({"siblings":[{"rfilename":"a.gguf"}],"Siblings":{"x":1}})",
       "json: cannot unmarshal object into siblings of type array"},
      // A syntax error after a type error wins.
      {R"({"siblings":[{"rfilename":5}],"cardData":[1,2)",
       "invalid JSON: parse error at line 1, column 46: syntax error while parsing array - unexpected end of "
       "input; expected ']'"},
      // Only the top level's "siblings" counts; below a field only its kind.
      {R"({"cardData":{"siblings":[{"rfilename":"x.gguf"}]},"siblings":[{"rfilename":[{"rfilename":"y"}]}]})",
       "json: cannot unmarshal array into siblings.rfilename of type string"},
      {R"({"siblings":[{"rfilename":"a.gguf","lfs":{"sha256":{"deep":[1]},"size":3}},{"rfilename":"c.gguf"}]})",
       "a.gguf c.gguf"},
      // However deep a value nests, what lies below the levels the listing
      // reads is passed over.
      {R"({"cardData":)" + std::string(200000, '[') + std::string(200000, ']') +
           R"(,"siblings":[{"rfilename":"a.gguf"}]})",
       "a.gguf"},
      {R"({"siblings":[{"rfilename":)" + std::string(100, '[') + std::string(100, ']') + "}]}",
       "json: cannot unmarshal array into siblings.rfilename of type string"},
  };
  for (const auto& c : cases) {
    hub_.setListingBody(repo, c.body);
    auto r = fetch();
    std::string got;
    if (r) {
      for (const auto& f : *r) got += (got.empty() ? "" : " ") + f.Rfilename;
    } else {
      got = r.error().message;
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST_F(Metadata, ListingEntryFields) {
  hub_.setListingBody(repo, R"({"siblings":[{"rfilename":"a.gguf","size":9223372036854775807,"lfs":"abc"},)"
                            R"({"rfilename":"b.gguf"}]})");
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Size, INT64_MAX);
  EXPECT_EQ((*r)[0].SHA256, "abc");  // no metadata for these paths: the listing's value stays
  EXPECT_EQ((*r)[1].Size, 0);
  EXPECT_TRUE(fileHashes.empty());
}

TEST_F(Metadata, GetFileSize) {
  FakeHub other({.bindHost = "127.0.0.2"});
  hub_.addFile(repo, "a.gguf", std::string(1234, 'a'));
  hub_.addFile(repo, "zero.gguf", "");
  hub_.addFile(repo, "chunked.gguf", "abc");
  hub_.addFault(FakeHub::resolvePath(repo, "chunked.gguf"), {.noContentLength = true});
  other.addFile(repo, "far.gguf", std::string(77, 'f'));
  hub_.addFault(FakeHub::resolvePath(repo, "far.gguf"),
                {.redirectTo = other.baseURL() + FakeHub::resolvePath(repo, "far.gguf")});

  EXPECT_EQ(getFileSize(client(), site(), repo, "a.gguf"), 1234);
  EXPECT_EQ(getFileSize(client(), site(), repo, "zero.gguf"), 0);
  EXPECT_EQ(getFileSize(client(), site(), repo, "chunked.gguf"), 0);
  EXPECT_EQ(getFileSize(client(), site(), repo, "nothing.gguf"), 0);
  EXPECT_EQ(getFileSize(client(), site(), repo, "far.gguf"), 77);
  EXPECT_EQ(getFileSize(client(), site(), repo, "bad%zz"), 0);
  EXPECT_EQ(getFileSize(client(), Hub("http://127.0.0.1:1", "tok"), repo, "a.gguf"), 0);
  for (const auto& req : hub_.requests()) EXPECT_EQ(req.method, "HEAD");
  EXPECT_EQ(other.requests().at(0).headerCount("Authorization"), 0);
}

// The public hub answers metadata with 404 but names the digest in the
// redirect of the size probe.
TEST_F(Metadata, LinkedDigestAndSizeFromTheRedirectChain) {
  const std::string upper64(64, 'C'), git40(40, 'd');
  struct Case {
    std::string path;
    std::string etag;     // X-Linked-Etag of the redirect
    bool finalHasLength;  // the final answer carries Content-Length (5)
    std::string wantDigest;
    std::int64_t wantSize;
  };
  const std::vector<Case> cases = {
      {"quoted.gguf", "\"" + upper64 + "\"", true, std::string(64, 'c'), 5},
      {"bare.gguf", upper64, true, std::string(64, 'c'), 5},
      {"git.gguf", "\"" + git40 + "\"", true, "", 5},
      {"weak.gguf", "W/\"" + upper64 + "\"", true, "", 5},
      {"nolength.gguf", "\"" + upper64 + "\"", false, std::string(64, 'c'), 999},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    hub_.addFile(repo, c.path, "12345");
    const std::string cdnPath = "/cdn/" + repo + "/" + c.path;
    hub_.addFault(FakeHub::resolvePath(repo, c.path),
                  {.redirectTo = hub_.baseURL() + cdnPath,
                   .extraHeaders = {{"X-Linked-Etag", c.etag}, {"X-Linked-Size", "999"}}});
    if (!c.finalHasLength) hub_.addFault(cdnPath, {.noContentLength = true});
    paths.push_back(c.path);
  }
  auto probes = probeFileSizes(client(), site(), repo, paths);
  ASSERT_TRUE(probes);
  ASSERT_EQ(probes->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*probes)[i].linkedDigest, cases[i].wantDigest) << cases[i].path;
    EXPECT_EQ((*probes)[i].size, cases[i].wantSize) << cases[i].path;
  }

  // A final answer other than 200 gives no size, even with X-Linked-Size.
  hub_.addFile(repo, "gone.gguf", "x");
  hub_.addFault(FakeHub::resolvePath(repo, "gone.gguf"),
                {.redirectTo = "/cdn/o/m/missing", .extraHeaders = {{"X-Linked-Size", "999"}}});
  EXPECT_EQ(getFileSize(client(), site(), repo, "gone.gguf"), 0);
}

TEST(FakeHubProgram, LinkedEtagModeLooksLikeThePublicHub) {
  FakeHub hub({.linkedEtagMode = true});
  hub.addFile(repo, "a.gguf", "hello");
  std::unique_ptr<HttpClient> client = makeClient(apiLimits());
  const Hub site(hub.baseURL(), "");
  ::testing::internal::CaptureStdout();
  auto listing = fetchRepoFiles(*client, site, repo);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->fileHashes.empty());
  auto probes = probeFileSizes(*client, site, repo, {"a.gguf"});
  ASSERT_TRUE(probes);
  EXPECT_EQ((*probes)[0].size, 5);
  EXPECT_EQ((*probes)[0].linkedDigest, testing::sha256Hex("hello"));
}

// Only the hub's own host (or a name under it) may name a digest: a later hop
// on another host could be anything.
TEST_F(Metadata, LinkedDigestOnlyFromTheHubsHost) {
  FakeHub far({.bindHost = "127.0.0.2"});
  const std::string etag = "\"" + std::string(64, 'e') + "\"";
  const Hub local("http://localhost:" + std::to_string(hub_.port()), "tok");
  struct Case {
    std::string path, cdnBase;
    std::string wantDigest;
  };
  const std::vector<Case> cases = {
      {"other-host.gguf", far.baseURL(), ""},
      {"subdomain.gguf", "http://cdn.localhost:" + std::to_string(hub_.port()), std::string(64, 'e')},
  };
  for (const auto& c : cases) {
    for (FakeHub* h : {&hub_, &far}) h->addFile(repo, c.path, "12345");
    const std::string cdnPath = "/cdn/" + repo + "/" + c.path;
    hub_.addFault(FakeHub::resolvePath(repo, c.path), {.redirectTo = c.cdnBase + cdnPath});
    for (FakeHub* h : {&hub_, &far})
      h->addFault(cdnPath, {.extraHeaders = {{"X-Linked-Etag", etag}, {"X-Linked-Size", "5"}}});
    auto probes = probeFileSizes(client(), local, repo, {c.path});
    ASSERT_TRUE(probes) << probes.error().message;
    EXPECT_EQ((*probes)[0].linkedDigest, c.wantDigest) << c.path;
    EXPECT_EQ((*probes)[0].size, 5) << c.path;
  }
}

// The blob form of the listing gives every LFS file's size and digest, so no
// lookup is needed; an "lfs" object of another shape only means no digest.
TEST_F(Metadata, ListingInTheBlobForm) {
  const std::string sha(64, 'A'), lower(64, 'a');
  hub_.setListingBody(repo,
                      R"({"siblings":[)"
                      R"({"rfilename":"full.gguf","blobId":"b1","size":10,"lfs":{"sha256":")" +
                          sha +
                          R"(","size":12,"pointerSize":134}},)"
                          R"({"rfilename":"entry-size.gguf","blobId":"b2","size":10,"lfs":{"sha256":")" +
                          lower +
                          R"("}},)"
                          R"({"rfilename":"short.gguf","blobId":"b3","size":10,"lfs":{"sha256":"abc","size":10}},)"
                          R"({"rfilename":"odd.gguf","blobId":"b4","size":10,"lfs":{"oid":")" +
                          lower +
                          R"("}},)"
                          R"({"rfilename":"README.md","blobId":"b5","size":3}]})");
  auto listing = fetchRepoFiles(client(), site(), repo);
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->fileHashes, (FileHashes{{"full.gguf", lower}, {"entry-size.gguf", lower}}));
  EXPECT_EQ(listing->listedSizes, (FileSizes{{"full.gguf", 12}, {"entry-size.gguf", 10}}));
  EXPECT_EQ(listing->files.at(0).SHA256, lower);
  ASSERT_EQ(hub_.requests().size(), 1u);  // the listing only
  EXPECT_EQ(hub_.requests()[0].target, FakeHub::listingPath(repo) + "?blobs=true");

  // Each digest and size stays with its own file when an unsafe entry before
  // it is dropped and a file between has none.
  const std::string b(64, 'b'), c(64, 'c');
  hub_.setListingBody(repo, R"({"siblings":[{"rfilename":"../x.gguf","blobId":"b0","lfs":{"sha256":")" + sha +
                                R"(","size":1}},{"rfilename":"a.gguf","blobId":"b1","lfs":{"sha256":")" + b +
                                R"(","size":2}},{"rfilename":"b.gguf","blobId":"b2"},)"
                                R"({"rfilename":"c.gguf","blobId":"b3","lfs":{"sha256":")" +
                                c + R"(","size":3}}]})");
  ::testing::internal::CaptureStdout();
  listing = fetchRepoFiles(client(), site(), repo);
  EXPECT_TRUE(::testing::internal::GetCapturedStdout().starts_with("Warning: skipping file with unsafe name"));
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->files.size(), 3u);
  EXPECT_EQ(listing->fileHashes, (FileHashes{{"a.gguf", b}, {"c.gguf", c}}));
  EXPECT_EQ(listing->listedSizes, (FileSizes{{"a.gguf", 2}, {"c.gguf", 3}}));

  // Without blob ids the listing is of the older form: files it gave no
  // digest for are still looked up, and only those.
  hub_.clearLog();
  hub_.setListingBody(repo, R"({"siblings":[{"rfilename":"full.gguf","lfs":{"sha256":")" + lower +
                                R"(","size":12}},{"rfilename":"plain.gguf","lfs":"x"}]})");
  listing = fetchRepoFiles(client(), site(), repo);
  ASSERT_TRUE(listing) << listing.error().message;
  std::vector<std::string> paths;
  for (const auto& r : hub_.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{FakeHub::listingPath(repo), FakeHub::metadataPath(repo, "plain.gguf")}));
}

// A 429, or a 503 that says when to come back, is waited out as the hub asks
// and asked again, twice at most; other failures are not retried.
TEST_F(Metadata, AnswersThatAskToWait) {
  hub_.addFile(repo, "a.gguf", "aaa");
  hub_.addFile(repo, "b.gguf", "bbb");
  std::vector<std::chrono::milliseconds> slept;
  const Sleeper record = [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    return true;
  };
  auto fetchPrinting = [&](std::string& printed) {
    ::testing::internal::CaptureStdout();
    auto r = fetchRepoFiles(client(), site(), repo, record);
    printed = ::testing::internal::GetCapturedStdout();
    return r;
  };

  hub_.addFault(FakeHub::listingPath(repo), {.times = 1, .status = 429, .extraHeaders = {{"Retry-After", "7"}}});
  hub_.addFault(FakeHub::metadataPath(repo, "b.gguf"),
                {.times = 1, .status = 503, .extraHeaders = {{"Retry-After", "2"}}});
  hub_.addFault(FakeHub::metadataPath(repo, "a.gguf"),
                {.times = 1, .status = 429, .extraHeaders = {{"RateLimit", "\"api\";r=0;t=4"}}});
  std::string printed;
  auto r = fetchPrinting(printed);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->fileHashes.size(), 2u);
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{7s, 4s}));  // the longer of the two lookups' waits
  EXPECT_EQ(printed,
            "Hub asked to wait 7s (HTTP 429), then trying again...\n"
            "Hub asked to wait 4s (HTTP 429), then trying again...\n");

  // Still refused after two waits (1 s, 2 s when no time is named): the
  // error, and a line of advice. A plain 503 is not retried.
  slept.clear();
  hub_.addFault(FakeHub::listingPath(repo), {.times = 3, .status = 429});
  r = fetchPrinting(printed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("HF API error: 429 Too Many Requests (429)\nThe hub limits"))
      << r.error().message;
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{1s, 2s}));
  slept.clear();
  hub_.addFault(FakeHub::listingPath(repo), {.times = 1, .status = 503});
  r = fetchPrinting(printed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(slept.empty());
}

// Passes requests on to the real client, except that the first `failing`
// batches fail every request for want of descriptors, as they would once the
// process ran out of them.
class OutOfDescriptors : public HttpClient {
 public:
  OutOfDescriptors(HttpClient& real, int failing) : real_(real), failing_(failing) {}
  HttpResult<Response> fetch(const Request& r) override { return std::move(fetchAll({r}).front()); }
  std::vector<HttpResult<Response>> fetchAll(const std::vector<Request>& requests) override {
    if (batches_++ < failing_)
      return std::vector<HttpResult<Response>>(requests.size(),
                                               HttpError{FailureKind::Local, "socket: too many open files"});
    return real_.fetchAll(requests);
  }
  HttpResult<ResponseHead> stream(const Request& r, BodySink& sink) override { return real_.stream(r, sink); }

 private:
  HttpClient& real_;
  int failing_;
  int batches_ = 0;
};

// A request that never left this machine says nothing about the file: it is
// sent again, and when it still cannot be sent the listing fails, so no file
// silently goes without its digest or size.
TEST_F(Metadata, RequestsThatCouldNotBeSentAreRetriedOrFailTheAnalysis) {
  hub_.addFile(repo, "a.gguf", "aaa");
  std::vector<std::chrono::milliseconds> slept;
  const Sleeper record = [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    return true;
  };

  OutOfDescriptors once(client(), 1);
  auto r = fetchRepoFiles(once, site(), repo, record);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->fileHashes.size(), 1u);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{1s});

  OutOfDescriptors always(client(), 1000);
  r = fetchRepoFiles(always, site(), repo, record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot reach the hub, out of descriptors or memory: socket: too many open files");
  auto probes = probeFileSizes(always, site(), repo, {"a.gguf"}, record);
  EXPECT_FALSE(probes);
}

}  // namespace
}  // namespace tavix::hub
