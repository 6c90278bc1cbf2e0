// An in-process stand-in for the model hub: serves repositories that a test
// describes (listing, per-file metadata, HEAD and GET of file contents), logs
// every request it sees, and plays scripted faults so tests can provoke the
// failures a real network produces.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/http.h"

namespace httplib {
class Server;
}

namespace tavix::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One file of a served repository.
struct FakeFile {
  std::string path{};      // repository path, "/"-separated
  std::string content{};   // served bytes, unless diskPath is set
  std::string diskPath{};  // serve this file from disk instead (large files)
  std::int64_t size = -1;  // -1: the content's real size; also what the listing says
  std::string sha256{};    // lower-case hex; computed from the content when empty

  // Metadata answer: 404 when false; otherwise {"lfs": <metadataLfs>} where
  // metadataLfs is raw JSON (default: the digest as a JSON string).
  bool metadata = true;
  std::optional<std::string> metadataLfs{};
  std::optional<std::string> metadataBody{};  // raw body replacing the whole answer

  // Raw JSON for the "lfs" key of the listing entry; absent when not set.
  std::optional<std::string> listingLfs{};
  // Stored in LFS: in the blob form of the listing its entry carries an "lfs"
  // object with the digest and size (unless listingLfs replaces it).
  bool lfs = true;
};

// A scripted deviation for requests to one path (the decoded URL path).
struct Fault {
  std::string method{};  // "GET", "HEAD" or empty for both
  int times = -1;        // applies to the first N matching requests; -1: every one
  // Applies to every other matching request only, from the second on: the
  // ones between are answered as if this fault were absent.
  bool everyOther = false;
  // Applies only to the first request for each range start (each piece's
  // first ask; its rest, asked for again, is served as usual).
  bool firstAskOnly = false;
  // Only ranged GETs ("bytes=A-B") whose range starts at this byte match.
  std::optional<std::size_t> rangeFrom{};

  int status = 0;                        // answer with this status (empty body) instead of the normal one
  std::chrono::milliseconds latency{0};  // delay before the response headers
  std::string redirectTo{};              // answer with a redirect to this URL
  int redirectStatus = 302;
  HeaderList extraHeaders{};  // added to the response

  // Body faults (GET with a file body):
  std::optional<std::size_t> dropAfter{};      // close the connection after N body bytes
  std::optional<std::size_t> dropBeforeEnd{};  // close the connection N bytes before the answer's end
  std::optional<std::size_t> stallAfter{};     // after N body bytes send nothing for stallFor
  std::chrono::milliseconds stallFor{0};
  std::chrono::milliseconds trickle{0};     // send the body one byte per interval
  std::int64_t bytesPerSecond = 0;          // send this answer's body at most this fast
  bool wrongBytes = false;                  // same length, different bytes
  bool noContentLength = false;             // chunked answer without Content-Length
  std::optional<std::size_t> truncateTo{};  // serve only the first N bytes, as if that were all
  bool ignoreRange = false;                 // answer a ranged GET with 200 and the whole body
  bool ignoreIfRange = false;               // serve the range even when If-Range names another version
  bool wrongContentRange = false;           // answer a ranged GET with the range one byte further on
  std::string etag{};                       // send this ETag instead of the file's (another version's)
  std::size_t extraBytes = 0;               // the body goes on this many bytes past the file's end
  // The body is gzip-encoded zeros (Content-Encoding: gzip) that inflate to
  // this many bytes, whatever the file holds.
  std::size_t gzipInflatesTo = 0;
};

struct LoggedRequest {
  std::string method;
  std::string path;    // decoded path
  std::string target;  // as it appeared on the request line
  HeaderList headers;
  std::chrono::steady_clock::time_point at{};  // when the request arrived
  // First value of the named header (any letter case); empty when absent.
  std::string header(const std::string& name) const;
  // How many times the named header appears.
  int headerCount(const std::string& name) const;
};

struct FakeHubOptions {
  std::string bindHost = "127.0.0.1";  // 127.0.0.2 etc. for a "different host"
  std::string urlHost{};               // host in baseURL(); bindHost when empty
  int port = 0;                        // 0: any free port
  std::size_t threads = 512;           // worker threads: bounds concurrent connections
  std::string certFile{};              // with keyFile: serve HTTPS
  std::string keyFile{};
  // Behave like the real hub: metadata answers 404, and /resolve/ answers a
  // redirect to a content path carrying X-Linked-Etag and X-Linked-Size.
  bool linkedEtagMode = false;
  // With linkedEtagMode: the host of the redirect's target (such as
  // "cdn.localhost", which resolves to loopback); the hub's own when empty.
  std::string contentHost{};
  // Answer a listing asked with blobs=true in the blob form: every entry with
  // a "blobId", LFS files with an "lfs" object holding sha256, size and
  // pointerSize.
  bool blobsListing = false;
  std::chrono::milliseconds latency{0};  // added before every response
  // Bytes per second each response body may go at (0: no limit), as a CDN
  // limits each connection.
  std::int64_t bytesPerSecond = 0;
  // Bytes per second all response bodies together may go at (0: no limit),
  // as a link of that speed would.
  std::int64_t totalBytesPerSecond = 0;
  // File bodies answered at once at most (0: no limit); more are refused
  // with 503, carrying Retry-After when busyRetryAfter is set.
  int maxBodies = 0;
  std::string busyRetryAfter{};
  // Once this many file body bytes went out (0: never), the hub goes down
  // as a host that lost its network: answers running are cut, the listening
  // socket is closed so connections are refused, until endOutage().
  std::int64_t outageAfterBytes = 0;
};

class FakeHub {
 public:
  explicit FakeHub(FakeHubOptions options = {});
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // Stops serving; every answer has ended when it returns. The logs stay.
  void stop();

  // Whether the outage of outageAfterBytes has begun.
  bool outageBegun() const;
  // Ends that outage once the hub is fully down: the same port is bound
  // again and everything is served as before. Throws when the port cannot
  // be bound again.
  void endOutage();

  // "http://127.0.0.1:PORT" (no trailing "/"); what HF_ENDPOINT should hold.
  std::string baseURL() const;
  int port() const { return port_; }

  // Adds a file to a repository (created on first use).
  void addFile(const std::string& repoID, FakeFile file);
  void addFile(const std::string& repoID, const std::string& path, const std::string& content);
  // Names the repository's current commit: the listing then carries it as
  // "sha", and file requests at that revision are served like those at main.
  void setCommit(const std::string& repoID, const std::string& sha);
  // A push during a run: once a GET of triggerPath's file arrives (at any
  // revision), the files in `changed` replace those of the same paths under
  // main, and newSha becomes the current commit. The files as they were stay
  // served at the old commit.
  void pushWhenFetched(const std::string& repoID, const std::string& triggerPath, const std::string& newSha,
                       std::vector<FakeFile> changed);
  // Replaces the listing body of a repository with raw text.
  void setListingBody(const std::string& repoID, std::string body);
  // Digest of a served file (after addFile).
  std::string sha256Of(const std::string& repoID, const std::string& path) const;

  // Scripted faults, tried in the order added; the first that matches applies.
  void addFault(const std::string& path, Fault fault);

  // Metadata answers wait until this many metadata requests are in flight at
  // once (or until `wait` passes, then they answer 503).
  void holdMetadataUntil(int inFlight, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The highest number of metadata requests seen in flight at once.
  int maxMetadataInFlight() const;

  // Ranged GETs of file bodies wait until this many are in flight at once
  // (or until `wait` passes), then the gate stays open; the highest number
  // seen is kept. The first
  // `answerFirst` of them are answered at once (a client learns from the
  // first answer where to send the others).
  void holdRangesUntil(int inFlight, std::chrono::milliseconds wait = std::chrono::seconds(10), int answerFirst = 0);
  int maxRangesInFlight() const;
  // Body bytes of files handed to the network so far.
  std::int64_t bytesSent() const { return bytesSent_.load(); }
  // The byte ranges of files each answer handed to the network, [first,
  // end), in the order the answers ended; answers still running are missing.
  std::vector<std::pair<std::int64_t, std::int64_t>> served() const;

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requestsTo(const std::string& path) const;
  void clearLog();

  // URL paths of the four request kinds.
  static std::string listingPath(const std::string& repoID);
  static std::string metadataPath(const std::string& repoID, const std::string& path,
                                  const std::string& revision = "main");
  static std::string resolvePath(const std::string& repoID, const std::string& path,
                                 const std::string& revision = "main");

 private:
  struct Push {
    std::string triggerPath;
    std::string sha;
    std::vector<FakeFile> changed;
  };
  struct Repo {
    std::vector<FakeFile> files;
    std::optional<std::string> listingBody;
    std::string sha;                                         // current commit; empty: none listed
    std::map<std::string, std::vector<FakeFile>> snapshots;  // files of earlier commits
    std::vector<Push> pushes;                                // not yet made
  };
  struct FaultSlot {
    Fault fault;
    int used = 0;
    int matched = 0;                   // requests that matched, applied or not (everyOther)
    std::vector<std::size_t> asked{};  // range starts seen (firstAskOnly)
  };

  void install();
  // Begins the outage, unless it came before; inOutage: it lasts.
  void beginOutage();
  bool inOutage() const;
  // Makes a server, binds it to port (any free one when 0), and runs it on thread_.
  void serve(int port);
  std::optional<Fault> takeFault(const std::string& path, const std::string& method,
                                 std::optional<std::size_t> rangeFrom);
  // Waits until size more bytes may go under the total limit; false when
  // woken by the shutdown.
  bool awaitTotalBudget(std::size_t size);
  // The file at a revision: main, the current commit or an earlier one.
  const FakeFile* findFile(const std::string& repoID, const std::string& path,
                           const std::string& revision = "main") const;
  // Makes the pushes of repoID that a GET of path triggers; under mutex_.
  void pushOnFetch(const std::string& repoID, const std::string& path);
  bool sleepUnlessStopping(std::chrono::milliseconds duration);

  FakeHubOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Takes the server down once the outage begins; the handlers cannot, as
  // stopping waits for every one of them.
  std::thread outageThread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool outageBegun_ = false;  // the outage of outageAfterBytes has come, once
  bool outage_ = false;       // and lasts: every answer is cut
  bool outageDown_ = false;   // and the server has stopped
  std::map<std::string, Repo> repos_;
  std::map<std::string, std::vector<FaultSlot>> faults_;
  std::vector<LoggedRequest> log_;
  int gateTarget_ = 0;
  std::chrono::milliseconds gateWait_{0};
  bool gateOpen_ = true;
  int metadataInFlight_ = 0;
  int maxMetadataInFlight_ = 0;
  int rangeTarget_ = 0;
  int rangeUnheld_ = 0;
  std::chrono::milliseconds rangeWait_{0};
  int rangesInFlight_ = 0;
  int bodiesInFlight_ = 0;
  int maxRangesInFlight_ = 0;
  std::atomic<std::int64_t> bytesSent_{0};
  std::vector<std::pair<std::int64_t, std::int64_t>> served_;
  // When the next bytes may go under the total limit.
  std::chrono::steady_clock::time_point totalNext_{};
};

// Lower-case hex SHA-256 of a text.
std::string sha256Hex(const std::string& data);
// Lower-case hex SHA-256 of a file's content; throws when it cannot be read.
std::string sha256OfFile(const std::string& path);

}  // namespace tavix::testing
