/*
 * Runs analyzeRepo against an in-memory HTTP client and checks the groups, their order, the
 * printed lines, the collected digests and the files probed. A test hands RepoClient a table of
 * files; the client matches request URLs against those the shared `site` builds, so the fake and
 * the code under test agree on addresses. The resulting quants go through summarize for
 * comparison. Captured stdout is taken back before the first ASSERT, because a failing ASSERT
 * leaves the test at once and would leave the capture open.
 */
#include "analysis/grouping.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "common/text.h"
#include "hub/hub.h"

namespace tavix {
namespace {

// Answers the listing, 404s every metadata lookup, and answers each HEAD
// probe with the size (and optional linked digest) the test gave the file.
const hub::Hub site("https://hub.test", "");

// The mutex covers request handling and the probe record, so the analysis may call in from several
// threads. The file table does not change after construction.
class RepoClient : public hub::HttpClient {
 public:
  // The tests fill this by position, so the field order matters; the `{}` defaults let a row stop
  // early, as {"c.gguf", 1} does.
  struct File {
    std::string path;
    std::int64_t size = 0;
    std::string linkedEtag{};
    std::string metadataLfs{};  // answered by the metadata lookup when set
    std::string listedSha{};    // the listing's LFS object (with the size) when set
  };
  explicit RepoClient(std::vector<File> files) : files_(std::move(files)) {}

  // Starts from a 404 and overwrites it on a match, so an unknown URL is a completed response with
  // status 404, not an HttpError.
  hub::HttpResult<hub::Response> fetch(const hub::Request& r) override {
    std::lock_guard lock(mu_);
    hub::Response resp;
    resp.head.status = 404;
    resp.head.statusText = "404 Not Found";
    if (r.url == site.listingURL("o/r")) {
      nlohmann::json siblings = nlohmann::json::array();
      for (const auto& f : files_) {
        nlohmann::json entry{{"rfilename", f.path}};
        // The size goes into the listing together with the digest; a file without listedSha shows
        // its size through a HEAD probe alone.
        if (!f.listedSha.empty()) entry["lfs"] = {{"sha256", f.listedSha}, {"size", f.size}};
        siblings.push_back(std::move(entry));
      }
      resp.head.status = 200;
      resp.head.statusText = "200 OK";
      resp.body = nlohmann::json{{"siblings", siblings}}.dump();
      return resp;
    }
    // The loop does not stop at a match: a path that stands twice in the table is recorded twice
    // for one HEAD, and the later row's size is the one answered.
    for (const auto& f : files_) {
      if (!f.metadataLfs.empty() && r.url == site.metadataURL("o/r", f.path)) {
        resp.head.status = 200;
        resp.head.statusText = "200 OK";
        resp.body = nlohmann::json{{"lfs", f.metadataLfs}}.dump();
      }
      if (r.method == hub::Method::Head && r.url == site.resolveURL("o/r", f.path)) {
        probed_.push_back(f.path);
        resp.head.status = 200;
        resp.head.statusText = "200 OK";
        resp.head.headers = {{"Content-Length", std::to_string(f.size)}};
        if (!f.linkedEtag.empty()) resp.head.headers.push_back({"X-Linked-Etag", f.linkedEtag});
        // A single hop, answered by the hub's own host, as if no redirect took place. The chain
        // takes a copy of the headers, so this has to come after X-Linked-Etag is added.
        resp.head.chain = {resp.head.headers};
        resp.head.chainHosts = {"hub.test"};
      }
    }
    return resp;
  }
  // Answers in request order, so result i belongs to request i. The lock is left to fetch; taking
  // it here as well would deadlock, since std::mutex is not recursive.
  std::vector<hub::HttpResult<hub::Response>> fetchAll(const std::vector<hub::Request>& requests) override {
    std::vector<hub::HttpResult<hub::Response>> out;
    for (const auto& r : requests) out.push_back(fetch(r));
    return out;
  }
  // The analysis needs no file bodies; a call that lands here gets a transport failure.
  hub::HttpResult<hub::ResponseHead> stream(const hub::Request&, hub::BodySink&) override {
    return hub::HttpError{hub::FailureKind::Transport, "not here"};
  }
  // Returns a sorted copy, so the tests do not depend on the order in which the probes arrived.
  std::vector<std::string> probed() {
    std::lock_guard lock(mu_);
    auto p = probed_;
    std::sort(p.begin(), p.end());
    return p;
  }

 private:
  std::vector<File> files_;
  std::mutex mu_;
  std::vector<std::string> probed_;
};

// The part of a Quant the tests compare; Prefix is left out.
struct Summary {
  std::string name;
  std::vector<std::string> files;
  std::int64_t total;
  std::string type, quantType;
  bool operator==(const Summary&) const = default;
};

// Takes the quants by value in order to sort the files inside a group, whose order is not under
// test. The order of the groups is kept, since it is.
std::vector<Summary> summarize(std::vector<Quant> quants) {
  std::vector<Summary> out;
  for (auto& q : quants) {
    std::sort(q.Files.begin(), q.Files.end());
    out.push_back({q.Name, q.Files, q.TotalSize, q.Type, q.QuantType});
  }
  return out;
}

// googletest finds this through argument-dependent lookup, so it must stay in Summary's namespace;
// without it a failed comparison prints raw bytes.
void PrintTo(const Summary& s, std::ostream* os) {
  *os << s.name << " " << s.total << " " << s.type << " " << s.quantType << " [";
  for (auto& f : s.files) *os << f << " ";
  *os << "]";
}

TEST(AnalyzeRepo, GroupsShardsByFolderAndStemAndSortsBySize) {
  RepoClient client({
      {"README.md", 5},
      {"Q8_0/model-Q8_0-00002-of-00002.gguf", 300},
      {"Q8_0/model-Q8_0-00001-of-00002.gguf", 400},
      {"model-Q4_K_M.gguf", 500},
      {"mmproj-model-f16.gguf", 100},
      {"a/model-00001-of-00002.gguf", 10},
      {"b/model-00001-of-00002.gguf", 20},
      {"MODEL.GGUF", 1},
      {"MMPROJ.bin", 1},
      {"notes-mmproj.txt", 2},
      {"x-00001-OF-00002.gguf", 30},
  });
  ::testing::internal::CaptureStdout();
  auto quants = analyzeRepo(client, site, "o/r");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(quants.ok()) << quants.error().message;
  // Eleven names are listed and three drop out: README.md, and MODEL.GGUF and MMPROJ.bin, whose
  // capitals do not match. "notes-mmproj.txt" counts without a .gguf ending.
  EXPECT_EQ(out, "Analyzing 8 candidate files...\n");
  // Ascending by total size: 2, 10, 20, 30, 100, 500, 700, the last being 400 + 300 from two
  // shards. The stem "model" under a/ and b/ gives two groups, and "-OF-" in capitals is not read
  // as a shard suffix, so it stays in the name.
  std::vector<Summary> expected = {
      {"notes-mmproj.txt", {"notes-mmproj.txt"}, 2, "mmproj", "-"},
      {"model", {"a/model-00001-of-00002.gguf"}, 10, "standard", "-"},
      {"model", {"b/model-00001-of-00002.gguf"}, 20, "standard", "-"},
      {"x-00001-OF-00002", {"x-00001-OF-00002.gguf"}, 30, "standard", "-"},
      {"mmproj-model-f16", {"mmproj-model-f16.gguf"}, 100, "mmproj", "F16"},
      {"model-Q4_K_M", {"model-Q4_K_M.gguf"}, 500, "standard", "Q4_K_M"},
      {"model-Q8_0",
       {"Q8_0/model-Q8_0-00001-of-00002.gguf", "Q8_0/model-Q8_0-00002-of-00002.gguf"},
       700,
       "standard",
       "Q8_0"},
  };
  EXPECT_EQ(summarize(quants->quants), expected);
  // Only candidates are probed, each once.
  EXPECT_EQ(client.probed().size(), 8u);
}

TEST(AnalyzeRepo, RootShardsAndSingleFileOfSameNameStayApart) {
  RepoClient client({{"model.gguf", 7}, {"model-00001-of-00003.gguf", 1}, {"model-00002-of-00003.gguf", 2}});
  ::testing::internal::CaptureStdout();
  auto quants = analyzeRepo(client, site, "o/r");
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(quants.ok());
  ASSERT_EQ(quants->quants.size(), 2u);
  // The shard group sorts first with 1 + 2 = 3 against 7. It forms although shard 3 of 3 is not
  // listed, and as both groups are named "model", Files tells them apart.
  EXPECT_EQ(quants->quants[0].Name, "model");
  EXPECT_EQ(quants->quants[0].Files.size(), 2u);
  EXPECT_EQ(quants->quants[0].TotalSize, 3);
  EXPECT_EQ(quants->quants[1].Name, "model");
  EXPECT_EQ(quants->quants[1].Files, std::vector<std::string>{"model.gguf"});
}

TEST(AnalyzeRepo, LinkedDigestFillsOnlyMissingHashes) {
  const std::string digest(64, 'a');
  const std::string fromMetadata(64, 'b');
  // The digest of a.gguf arrives quoted and in capitals and is expected bare and in lower case.
  // The 40-digit value of b.gguf is not 64 digits long and gives no hash, and c.gguf has no linked
  // digest, so neither appears in the map.
  RepoClient client({{"a.gguf", 1, "\"" + toUpper(digest) + "\""},
                     {"b.gguf", 1, "\"0123456789012345678901234567890123456789\""},
                     {"c.gguf", 1},
                     {"d.gguf", 1, "\"" + digest + "\"", fromMetadata}});
  ::testing::internal::CaptureStdout();
  auto quants = analyzeRepo(client, site, "o/r");
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(quants.ok());
  // The hub's metadata answer wins over the digest seen while probing.
  EXPECT_EQ(quants->fileHashes, (std::map<std::string, std::string>{{"a.gguf", digest}, {"d.gguf", fromMetadata}}));
}

// A file whose size and digest the listing gave is not probed.
TEST(AnalyzeRepo, ListedSizeAndDigestNeedNoProbe) {
  const std::string digest(64, 'c');
  // The two empty strings skip linkedEtag and metadataLfs to reach listedSha.
  RepoClient client({{"a.gguf", 10, "", "", digest}, {"b.gguf", 20}});
  ::testing::internal::CaptureStdout();
  auto analysis = analyzeRepo(client, site, "o/r");
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(analysis.ok()) << analysis.error().message;
  EXPECT_EQ(client.probed(), std::vector<std::string>{"b.gguf"});
  ASSERT_EQ(analysis->quants.size(), 2u);
  EXPECT_EQ(analysis->quants[0].TotalSize, 10);
  EXPECT_EQ(analysis->quants[1].TotalSize, 20);
  EXPECT_EQ(analysis->fileHashes, (FileHashes{{"a.gguf", digest}}));
  // Holds sizes from the listing alone; the 20 of b.gguf came from its probe and is absent.
  EXPECT_EQ(analysis->listedSizes, (FileSizes{{"a.gguf", 10}}));
}

TEST(AnalyzeRepo, HostileListingsNeitherDoubleFilesNorWrapSizes) {
  // Two of these already pass INT64_MAX. Wrapped in 64 bits, three would come to INT64_MAX - 5,
  // still a large positive number, so the test asks for exactly INT64_MAX.
  const std::int64_t huge = INT64_MAX - 1;
  struct Case {
    std::string what;
    std::vector<RepoClient::File> files;
    std::string out;
    std::vector<Summary> quants;
  };
  // Warnings come in listing order before the count line, and the count is taken after duplicates
  // are dropped. Counted twice, the sizes would be 6 and 10 instead of 3 and 5.
  const Case cases[] = {
      {"a name listed twice counts once",
       {{"m.gguf", 5}, {"m.gguf", 5}, {"a/x-00001-of-00002.gguf", 3}, {"a/x-00001-of-00002.gguf", 3}},
       "Warning: skipping duplicate file name \"m.gguf\": listed more than once\n"
       "Warning: skipping duplicate file name \"a/x-00001-of-00002.gguf\": listed more than once\n"
       "Analyzing 2 candidate files...\n",
       {{"x", {"a/x-00001-of-00002.gguf"}, 3, "standard", "-"}, {"m", {"m.gguf"}, 5, "standard", "-"}}},
      {"shard sizes near the top of the range saturate",
       {{"x-00001-of-00003.gguf", huge},
        {"x-00002-of-00003.gguf", huge},
        {"x-00003-of-00003.gguf", huge},
        {"s.gguf", 1}},
       "Analyzing 4 candidate files...\n",
       {{"s", {"s.gguf"}, 1, "standard", "-"},
        {"x",
         {"x-00001-of-00003.gguf", "x-00002-of-00003.gguf", "x-00003-of-00003.gguf"},
         INT64_MAX,
         "standard",
         "-"}}},
  };
  for (const auto& c : cases) {
    RepoClient client(c.files);
    ::testing::internal::CaptureStdout();
    auto quants = analyzeRepo(client, site, "o/r");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.what;
    ASSERT_TRUE(quants.ok()) << c.what;
    EXPECT_EQ(summarize(quants->quants), c.quants) << c.what;
  }
}

TEST(AnalyzeRepo, NoCandidatesGivesEmptyList) {
  RepoClient client({{"README.md", 1}, {"config.json", 2}});
  ::testing::internal::CaptureStdout();
  // A repository without candidates is a success with an empty list, and the count line is still
  // printed.
  auto quants = analyzeRepo(client, site, "o/r");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Analyzing 0 candidate files...\n");
  ASSERT_TRUE(quants.ok());
  EXPECT_TRUE(quants->quants.empty());
}

}  // namespace
}  // namespace tavix
