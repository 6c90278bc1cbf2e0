// End-to-end runs of the real binary against a hub that is broken or
// hostile: wrong names, huge answers, control characters, odd status lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "support/fake_hub.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/raw_server.h"
#include "support/run_fixture.h"

namespace tavix {
namespace {

using testing::contains;
using testing::exists;
using testing::FakeFile;
using testing::FakeHub;
using testing::Fault;
using testing::RawServer;
using testing::readFile;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::tavixBinary;
using testing::TempDir;
using testing::writeFile;

const std::string kRepo = "owner/model";

class HostileRun : public testing::HubRunTest {
 protected:
  RunResult run(const RunOptions& o) { return runProgram(tavixBinary(), o); }
  int getsTo(const std::string& path) {
    int n = 0;
    for (const auto& r : hub.requestsTo(FakeHub::resolvePath(kRepo, path))) n += r.method == "GET";
    return n;
  }
};

// A quant must never be finalized from bytes that are not its own.
TEST_F(HostileRun, NothingWrongLandsUnderAFinalName) {
  struct Case {
    const char* what;
    std::function<void(FakeHub&, const TempDir& work)> setUp;
    std::string choice;
    int exitCode;
    std::string printed;                                     // must appear in the output
    std::vector<std::pair<std::string, std::string>> files;  // final files and their bytes
  };
  const std::string oldBytes(1000, 'o'), newBytes(3000, 'n');
  const Case cases[] = {
      {"the first of two quants with one output name ignores the other's leftover",
       [&](FakeHub& h, const TempDir& w) {
         h.addFile(kRepo, "old/Model-Q4_K_M.gguf", oldBytes);
         h.addFile(kRepo, "Model-Q4_K_M.gguf", newBytes);
         writeFile(w / ".incomplete_model-q4_k_m/Model-Q4_K_M.gguf", "partial");
       },
       "1",
       0,
       "Saved as model-q4_k_m.gguf\n",
       {{"model-q4_k_m.gguf", oldBytes}}},
      {"the second of two quants with one output name is refused before any download",
       [&](FakeHub& h, const TempDir&) {
         h.addFile(kRepo, "old/Model-Q4_K_M.gguf", oldBytes);
         h.addFile(kRepo, "Model-Q4_K_M.gguf", newBytes);
       },
       "2",
       1,
       "Invalid selection: 2 would be saved as model-q4_k_m.gguf, the name of 1; only 1 can be downloaded\n",
       {}},
      {"a name listed twice is one file",
       [&](FakeHub& h, const TempDir&) {
         h.addFile(kRepo, "m-Q8_0.gguf", newBytes);
         h.setListingBody(kRepo, R"({"siblings":[{"rfilename":"m-Q8_0.gguf"},{"rfilename":"m-Q8_0.gguf"}]})");
       },
       "1",
       0,
       "Warning: skipping duplicate file name \"m-Q8_0.gguf\": listed more than once\n"
       "Analyzing 1 candidate files...\n",
       {{"m-q8_0.gguf", newBytes}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub h;
    TempDir w;
    c.setUp(h, w);
    RunOptions o = options({kRepo, c.choice});
    o.env["HF_ENDPOINT"] = h.baseURL();
    o.cwd = w.path();
    RunResult r = run(o);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_TRUE(contains(r.out, c.printed)) << r.out;
    for (const auto& [name, bytes] : c.files) EXPECT_EQ(readFile(w / name), bytes);
    if (c.files.empty()) {
      for (const auto& req : h.requests()) {
        EXPECT_FALSE(req.method == "GET" && contains(req.path, "/resolve/")) << req.path;
      }
    }
  }
}

// Listed sizes no disk holds (2^62 bytes): the run ends before any download
// with a clear message, also when two of them would wrap a sum around, and
// never with a crash or memory spent on the size. The address space is
// limited so that a fault shows as a failure, not as a machine out of memory.
TEST_F(HostileRun, AHugeListedSizeEndsWithAMessage) {
  constexpr std::int64_t huge = std::int64_t{1} << 62;
  for (bool shards : {false, true}) {
    SCOPED_TRACE(shards ? "two shards to merge" : "one file");
    FakeHub h({.blobsListing = true});
    TempDir w;
    if (shards) {
      h.addFile(kRepo, FakeFile{.path = "m-Q8_0-00001-of-00002.gguf", .content = "one", .size = huge});
      h.addFile(kRepo, FakeFile{.path = "m-Q8_0-00002-of-00002.gguf", .content = "two", .size = huge});
    } else {
      h.addFile(kRepo, FakeFile{.path = "m-Q8_0.gguf", .content = "one", .size = huge});
    }
    writeFile(home / ".config/tavix/llama-split-path", testing::toolPath("merge-double") + "\n");
    RunOptions o = options({kRepo, "1"});
    o.env["HF_ENDPOINT"] = h.baseURL();
    o.cwd = w.path();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    o.addressSpaceLimit = 1l << 30;
#endif
    RunResult r = run(o);
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "not enough free space in .incomplete_m-q8_0: need ")) << r.out;
    for (const auto& req : h.requests()) EXPECT_FALSE(req.method == "GET" && contains(req.path, "/resolve/"));
  }
}

// The listing inflates past the cap: a clear error, not gigabytes of memory.
TEST_F(HostileRun, AnAnswerTooLargeAfterDecodingFailsTheListing) {
  hub.setListingBody(kRepo, "{\"siblings\":[]}" + std::string(65u << 20, ' '));
  RunResult r = run(options({kRepo, "1"}));
  EXPECT_EQ(r.exitCode, 1);
  const std::string url = hub.baseURL() + FakeHub::listingPath(kRepo) + "?blobs=true";
  EXPECT_TRUE(r.out.ends_with("Error analyzing repo: Get \"" + url + "\": answer larger than 64 MiB\n")) << r.out;
}

// A date too far ahead is the longest wait, not an overflow that retries at
// once; the wait still ends on Ctrl-C.
TEST_F(HostileRun, ARetryDateBeyondTheCapWaitsTheCap) {
  hub.addFile(kRepo, "m-Q4_0.gguf", "m");
  hub.addFault(FakeHub::listingPath(kRepo),
               {.status = 429, .extraHeaders = {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}});
  writeFile(home / ".config/tavix/llama-split-path", testing::toolPath("merge-double") + "\n");
  RunOptions o = options({"-d", kRepo});
  testing::PtyProcess terminal(tavixBinary(), o.args, o.env);
  EXPECT_TRUE(terminal.waitForEnding("Hub asked to wait 300s (HTTP 429), then trying again...\r\n"))
      << terminal.output();
  terminal.send("\x03");
  EXPECT_EQ(terminal.wait(), 130) << terminal.output();
  EXPECT_EQ(hub.requestsTo(FakeHub::listingPath(kRepo)).size(), 1u);
}

// The token goes to the hub's own service only: a redirect to another port of
// the same host is another service, for one stream and for a large file's
// pieces alike.
TEST_F(HostileRun, TheTokenNeverFollowsARedirectToAnotherPort) {
  TempDir disk;
  const std::string large = disk / "large.bin";
  {
    // Sparse: the size of a large file without writing it.
    std::ofstream out(large, std::ios::binary);
    out.seekp((128 << 20) - 1);
    out.put('x');
  }
  struct Case {
    const char* what;
    FakeFile file;
    std::string finalName;
    bool ranged;  // fetched in byte ranges
  };
  const Case cases[] = {
      {"one stream", {.path = "small-Q4_0.gguf", .content = "small model bytes"}, "small-q4_0.gguf", false},
      {"pieces", {.path = "large-Q8_0.gguf", .diskPath = large}, "large-q8_0.gguf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub h, other;  // both on 127.0.0.1, each on a port of its own
    h.addFile(kRepo, c.file);
    other.addFile(kRepo, c.file);
    h.addFault(FakeHub::resolvePath(kRepo, c.file.path),
               {.redirectTo = other.baseURL() + FakeHub::resolvePath(kRepo, c.file.path)});
    TempDir w;
    RunOptions o = options({kRepo, "1"});
    o.env["HF_ENDPOINT"] = h.baseURL();
    o.cwd = w.path();
    RunResult r = run(o);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(testing::sha256Hex(readFile(w / c.finalName)), h.sha256Of(kRepo, c.file.path));
    ASSERT_FALSE(other.requests().empty());
    bool ranged = false;
    for (const auto& req : other.requests()) {
      EXPECT_EQ(req.headerCount("Authorization"), 0) << req.method;
      ranged = ranged || !req.header("Range").empty();
    }
    EXPECT_EQ(ranged, c.ranged);
    for (const auto& req : h.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer secret-token") << req.path;
  }
}

// What a server or the user's settings hold must neither reach the terminal
// raw nor put anything on the wire that was not meant to go there.
TEST_F(HostileRun, NothingUnescapedIsPrintedAndNothingForgedIsSent) {
  RawServer reason("HTTP/1.1 404 \x1b]0;pwned\x07Gone\x1b[2J\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  struct Case {
    const char* what;
    std::function<void(FakeHub&, RunOptions&)> setUp;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> printed;    // each must appear
    std::vector<std::string> forbidden;  // none may appear
    bool hubContacted;
  };
  const std::string token = "Error: the Hugging Face token from ";
  const Case cases[] = {
      {"control characters in listed names",
       [](FakeHub& h, RunOptions&) {
         h.addFile(kRepo, "a\x1b]0;title\x07-Q4_0.gguf", "x");
         h.addFile(kRepo, "b\n| 9 | fake-Q4_0.gguf", "y");
         h.addFile(kRepo,
                   "c\xc2\x9b"
                   "2J-Q4_0.gguf",
                   "z");
         h.addFile(kRepo, "ok-Q4_0.gguf", "ok");
       },
       {"-d", kRepo},
       0,
       {R"(Warning: skipping file with unsafe name "a\x1b]0;title\a-Q4_0.gguf": invalid characters in)",
        R"(Warning: skipping file with unsafe name "b\n| 9 | fake-Q4_0.gguf": invalid characters in)",
        R"(Warning: skipping file with unsafe name "c\u009b2J-Q4_0.gguf": invalid characters in)",
        "Analyzing 1 candidate files...\n"},
       {"\x1b", "\x07", "\n| 9 |", "\xc2\x9b"},
       true},
      {"control characters in the server's reason phrase",
       [&](FakeHub& h, RunOptions&) {
         h.addFile(kRepo, "r-Q4_0.gguf", "r");
         h.addFault(FakeHub::resolvePath(kRepo, "r-Q4_0.gguf"), {.method = "GET", .redirectTo = reason.url("/r")});
       },
       {kRepo, "1"},
       1,
       {R"(HF server returned status: 404 \x1b]0;pwned\aGone\x1b[2J)"},
       {"\x1b", "\x07"},
       true},
      {"a line break in HF_TOKEN",
       [](FakeHub&, RunOptions& o) { o.env["HF_TOKEN"] = "abc\r\nX-Injected: yes"; },
       {kRepo, "1"},
       1,
       {token + "HF_TOKEN contains a control character"},
       {"X-Injected"},
       false},
      {"a saved token of several lines",
       [](FakeHub&, RunOptions& o) {
         o.env.erase("HF_TOKEN");
         writeFile(o.env["HOME"] + "/.config/tavix/hf-token", "abc\nX-Injected: yes\n");
       },
       {kRepo, "1"},
       1,
       {token + "\"", "/.config/tavix/hf-token\" contains a control character"},
       {"X-Injected"},
       false},
      {"a tab typed at the token prompt",
       [](FakeHub&, RunOptions& o) {
         o.env.erase("HF_TOKEN");
         o.stdinText = "abc\tdef\n";
       },
       {kRepo, "1"},
       1,
       {token + "the prompt contains a control character"},
       {"abc", "def"},
       false},
      {"a malformed proxy address with a password",
       [](FakeHub&, RunOptions& o) { o.env["HTTP_PROXY"] = "http://bob:p@ss:w/rd%@127.0.0.1:13129"; },
       {kRepo, "1"},
       1,
       {"Error analyzing repo: "},
       {"p@ss", "w/rd%", "bob:"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub h;
    TempDir hm, w;
    RunOptions o = options(c.args);
    o.env["HF_ENDPOINT"] = h.baseURL();
    o.env["HOME"] = hm.path();
    o.cwd = w.path();
    c.setUp(h, o);
    RunResult r = run(o);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    for (const auto& p : c.printed) EXPECT_TRUE(contains(r.out, p)) << p << "\n" << r.out;
    for (const auto& f : c.forbidden) EXPECT_FALSE(contains(r.out, f)) << f << "\n" << r.out;
    EXPECT_EQ(!h.requests().empty(), c.hubContacted);
    for (const auto& req : h.requests()) EXPECT_EQ(req.headerCount("X-Injected"), 0);
  }
}

// "%41", "#" and "?" in a file name belong to the name.
TEST_F(HostileRun, FileNamesWithURLCharactersFetchTheirOwnBytes) {
  hub.addFile(kRepo, "p%41-F16.gguf", "percent");
  hub.addFile(kRepo, "pA-F16.gguf", "plain, longer");
  hub.addFile(kRepo, "a#b?c-Q4_0.gguf", "hash and question mark");
  RunResult r = run(options({kRepo, "1,2,3"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(work / "p%41-f16.gguf"), "percent");
  EXPECT_EQ(readFile(work / "pa-f16.gguf"), "plain, longer");
  EXPECT_EQ(readFile(work / "a#b?c-q4_0.gguf"), "hash and question mark");
}

// Failures that must be retried, or told before the download rather than after.
TEST_F(HostileRun, MalformedAnswersAreRetriedAndBadSetupStopsBeforeDownloading) {
  const std::string notExecutable = work / "llama-gguf-split";
  writeFile(notExecutable, "#!/bin/sh\nexit 0\n");  // mode 0644
  struct Case {
    const char* what;
    std::string answer;  // raw answer to the download; empty: none
    std::string tool;    // saved merge-tool path; empty: none
    std::vector<std::string> args;
    std::string printed;
    int attempts;  // GETs the download saw
  };
  const Case cases[] = {
      {"letters for status digits",
       "HTTP/1.1 2OO OK\r\nContent-Length: 3\r\n\r\nabc",
       "",
       {kRepo, "2"},
       "download failed after 3 retries: ",
       3},
      {"a garbage status line", "garbage\r\n\r\n", "", {kRepo, "2"}, "download failed after 3 retries: ", 3},
      {"HTTP/0.9", "just bytes", "", {kRepo, "2"}, "download failed after 3 retries: ", 3},
      {"a merge tool that is not executable",
       "",
       notExecutable,
       {kRepo, "1"},
       "Error: merge tool \"" + notExecutable + "\" is not an executable file\n",
       0},
      {"an output directory that reads as an option",
       "",
       testing::toolPath("merge-double"),
       {kRepo, "1", "-o", "--dir"},
       "Error: refusing to invoke merge tool with option-like path: --dir/.incomplete_s-q4_0 --dir/s-q4_0.gguf\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<RawServer> raw;
    if (!c.answer.empty()) raw.emplace(c.answer);
    RawServer* server = raw ? &*raw : nullptr;
    FakeHub h;
    h.addFile(kRepo, "s-Q4_0-00001-of-00002.gguf", "one");
    h.addFile(kRepo, "s-Q4_0-00002-of-00002.gguf", "two");
    h.addFile(kRepo, "g-Q8_0.gguf", std::string(10, 'g'));
    if (server)
      h.addFault(FakeHub::resolvePath(kRepo, "g-Q8_0.gguf"), {.method = "GET", .redirectTo = server->url("/g")});
    TempDir hm, w;
    if (!c.tool.empty()) writeFile(hm / ".config/tavix/llama-split-path", c.tool + "\n");
    RunOptions o = options(c.args, "");
    o.env["HF_ENDPOINT"] = h.baseURL();
    o.env["HOME"] = hm.path();
    o.cwd = w.path();
    RunResult r = run(o);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(contains(r.out, c.printed)) << r.out;
    // With a raw answer the hub only redirects; the attempts are what reached the server.
    int gets = 0;
    if (server)
      gets = server->connections();
    else
      for (const auto& req : h.requests()) gets += req.method == "GET" && contains(req.path, "/resolve/");
    EXPECT_EQ(gets, c.attempts) << r.out;
    if (c.attempts == 0) {
      EXPECT_FALSE(contains(r.out, "Downloading"));
    }
  }
}

// Under `timeout` at a terminal the run is in a background process group: a
// question would stop it for good, so the folder is kept without asking.
TEST_F(HostileRun, AnInterruptInTheBackgroundKeepsTheFolderWithoutAsking) {
  hub.addFile(kRepo, "slow-Q4_0.gguf", std::string(100000, 's'));
  hub.addFault(FakeHub::resolvePath(kRepo, "slow-Q4_0.gguf"),
               {.method = "GET", .trickle = std::chrono::milliseconds(5)});
  // A saved tool path, so nothing is asked before the download.
  writeFile(home / ".config/tavix/llama-split-path", testing::toolPath("merge-double") + "\n");
  RunOptions o = options({kRepo, "1"});
  // Everything the forked copy needs is built here: it only forks and execs.
  std::vector<std::string> texts{tavixBinary()};
  texts.insert(texts.end(), o.args.begin(), o.args.end());
  std::vector<std::string> env;
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = o.cwd;
  int pidPipe[2];
  ASSERT_EQ(pipe(pidPipe), 0);
  testing::PtyProcess terminal([&]() -> int {
    pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);  // leaves the terminal's foreground group, as `timeout` does
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    (void)!write(pidPipe[1], &child, sizeof child);
    int status = 0;
    // A stopped child counts as an end too, so a hang shows as a failure.
    waitpid(child, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      kill(child, SIGKILL);
      return 99;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
  });
  close(pidPipe[1]);
  pid_t child = -1;
  ASSERT_EQ(read(pidPipe[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(pidPipe[0]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (getsTo("slow-Q4_0.gguf") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(child, SIGINT);
  EXPECT_EQ(terminal.wait(std::chrono::seconds(10)), 130) << terminal.output();
  EXPECT_TRUE(contains(terminal.output(),
                       "Found incomplete download folder: .incomplete_slow-q4_0\r\n"
                       "Kept (not asking from the background; a later run reuses it).\r\n"))
      << terminal.output();
  EXPECT_FALSE(contains(terminal.output(), "Would you like to delete it?"));
  EXPECT_TRUE(exists(work / ".incomplete_slow-q4_0"));
}

}  // namespace
}  // namespace tavix
