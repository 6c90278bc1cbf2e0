#include "console/line_editor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "cli/exit.h"
#include "support/child.h"
#include "support/process.h"
#include "support/pty.h"

namespace tavix {
namespace {

using testing::pasteOff;
using testing::pasteOn;
using testing::PtyProcess;
using testing::readFile;
using testing::runInChild;
using testing::tavixBinary;
using testing::TempDir;
using testing::writeFile;

// ---- The plain line reader -------------------------------------------------

std::vector<std::optional<std::string>> readAll(const std::string& input, int calls) {
  TempDir dir;
  writeFile(dir / "in", input);
  int fd = open((dir / "in").c_str(), O_RDONLY);
  LineReader reader(fd);
  std::vector<std::optional<std::string>> lines;
  for (int i = 0; i < calls; ++i) lines.push_back(reader.next());
  close(fd);
  return lines;
}

TEST(LineReader, SplitsLines) {
  using L = std::vector<std::optional<std::string>>;
  const std::string full(LineReader::bufferSize - 1, 'a');
  struct Case {
    std::string input;
    L want;
  } cases[] = {
      {"a\nb\r\nc", {"a", "b", "c", std::nullopt}},
      {"", {std::nullopt, std::nullopt}},
      {"\n", {"", std::nullopt}},
      {"x\r\r\n\r", {"x\r", "", std::nullopt}},
      // A line that fits with its line end, and one that does not: the
      // reader then gives nothing, also for the lines after it.
      {full + "\nz\n", {full, "z", std::nullopt}},
      {full + "a\nz\n", {std::nullopt, std::nullopt}},
      {full, {full, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.input, static_cast<int>(c.want.size())), c.want)
        << ::testing::PrintToString(c.input.substr(0, 20));
  }
}

TEST(ReadLineMode, PipedAnswers) {
  auto twoPrompts = [] {
    Prompter prompter;
    std::string a = prompter.readLineMode("\nFirst: ", false).value();
    std::string b = prompter.readLineMode("Second: ", true).value();
    std::string c = prompter.readLineMode("Third: ", false).value();
    return a + "|" + b + "|" + c;
  };
  auto r = runInChild(twoPrompts, "  abc \t\n\xc2\xa0secret\n");
  EXPECT_EQ(r.out, "\nFirst: Second: Third: ");
  EXPECT_EQ(r.value, "abc|secret|");

  r = runInChild(twoPrompts, "");
  EXPECT_EQ(r.out, "\nFirst: Second: Third: ");
  EXPECT_EQ(r.value, "||");

  // Control characters never reach an answer, except a token's, which its
  // caller refuses as a whole.
  r = runInChild(twoPrompts,
                 "a\x1b[2Jb\xc2\x9b\n\tse\x1b"
                 "cret\nc\x07\n");
  EXPECT_EQ(r.value,
            "a[2Jb|se\x1b"
            "cret|c");

  // After an over-long line nothing more is answered.
  r = runInChild(twoPrompts, std::string(70000, 'x') + "\nlater\n");
  EXPECT_EQ(r.value, "||");
}

// ---- The editor on a terminal ----------------------------------------------

const std::string pathPrompt = "Enter the absolute path to 'llama-gguf-split': ";
const std::string tokenPrompt = "Enter Hugging Face Access Token (HF_TOKEN): ";

// What a redraw prints: the prompt and the shown text, then the cursor moved
// back over the characters after it.
std::string redraw(const std::string& prompt, const std::string& shown, int back = 0) {
  std::string s = "\r\033[K" + prompt + shown;
  if (back > 0) s += fmt::format("\033[{}D", back);
  return s;
}
std::string R(const std::string& shown, int back = 0) { return redraw(pathPrompt, shown, back); }

bool sameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class Editor : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}}; }
  TempDir home_;
};

struct Key {
  std::string bytes;
  std::string echo;  // exactly what the key prints; empty for nothing
};
struct EditCase {
  std::string name;
  std::vector<Key> keys;
  std::string answer;
};

TEST_F(Editor, KeysAndRedraws) {
  const EditCase cases[] = {
      {"insert before the cursor", {{"a", R("a")}, {"b", R("ab")}, {"\033[D", R("ab", 1)}, {"X", R("aXb", 1)}}, "aXb"},
      {"ctrl-w over blanks and a word", {{"foo bar  ", R("foo bar  ")}, {"\x17", R("foo ")}}, "foo"},
      {"ctrl-w stops at the cursor",
       {{"one two", R("one two")}, {"\033[D", R("one two", 1)}, {"\033[D", R("one two", 2)}, {"\x17", R("one wo", 2)}},
       "one wo"},
      {"moves that cannot move print nothing; home and end always redraw",
       {{"\x7f", ""},           {"\x17", ""},         {"\033[D", ""},       {"ab", R("ab")},
        {"\033[C", ""},         {"\033[3~", ""},      {"\x04", ""},         {"\033[A", ""},
        {"\033", ""},           {"\033b", ""},        {"\033[1;5C", ""},    {"\x01", R("ab", 2)},
        {"\033[3x", ""},        {"\033[F", R("ab")},  {"\x05", R("ab")},    {"\033[7~", R("ab", 2)},
        {"\033OH", R("ab", 2)}, {"\033[8~", R("ab")}, {"\033[4~", R("ab")}, {"\033OF", R("ab")},
        {"\033[H", R("ab", 2)}},
       "ab"},
      {"deletions",
       {{"abc", R("abc")},
        {"\033[H", R("abc", 3)},
        {"\033[3~", R("bc", 2)},
        {"\x04", R("c", 1)},
        {"\x08", ""},
        {"\033[C", R("c")},
        {"\x7f", R("")},
        {"xy", R("xy")},
        {"\033[D", R("xy", 1)},
        {"\x15", R("")},
        {"z", R("z")}},
       "z"},
      {"a combining mark moves and goes with its letter",
       {{"e\xcc\x81x", R("e\xcc\x81x")},
        {"\033[D", R("e\xcc\x81x", 1)},
        {"\033[D", R("e\xcc\x81x", 2)},
        {"\033[3~", R("x", 1)},
        {"\x05", R("x")},
        {"e\xcc\x81", R("xe\xcc\x81")},
        {"\x7f", R("x")}},
       "x"},
      {"pasted text keeps its characters and drops its line end",
       {{"\033[200~  hi\r\n  \033[201~", R("  hi  ")}},
       "hi"},
      {"control and invalid bytes",
       {{"\tq", R("q")},
        {"a\xff"
         "b",
         R("qa")},
        {"\x1b", ""},
        {"\xc3\xa9\x02\xc3\xbc", R("qa\xc3\xa9\xc3\xbc")},
        {"\033[D", R("qa\xc3\xa9\xc3\xbc", 1)},
        {"\x7f", R("qa\xc3\xbc", 1)}},
       "qa\xc3\xbc"},
      // Several keys in one read, as fast typing, a multiplexer or a slow
      // link deliver them: each acts in turn with its own redraw, and a DEL
      // is never taken for text.
      {"text and two backspaces in one read",
       {{"acme/Slow-GGUFz\x7f\x7f", R("acme/Slow-GGUFz") + R("acme/Slow-GGUF") + R("acme/Slow-GGU")}},
       "acme/Slow-GGU"},
      {"two backspaces in one read after text", {{"abc", R("abc")}, {"\x7f\x7f", R("ab") + R("a")}}, "a"},
      {"text and two left arrows in one read",
       {{"ab\033[D\033[D", R("ab") + R("ab", 1) + R("ab", 2)}, {"X", R("Xab", 2)}},
       "Xab"},
      {"five left arrows in one read",
       {{"abcdef", R("abcdef")},
        {"\033[D\033[D\033[D\033[D\033[D",
         R("abcdef", 1) + R("abcdef", 2) + R("abcdef", 3) + R("abcdef", 4) + R("abcdef", 5)},
        {"\x04", R("acdef", 4)}},
       "acdef"},
      {"keys between runs of text",
       {{"ab\x15"
         "cd\033[1;5D\x05"
         "e\033[3~\x01\x17\x08"
         "f\tg",
         R("ab") + R("") + R("cd") + R("cd", 2) + R("cd") + R("cde") + R("cde", 3) + R("fgcde", 3)}},
       "fgcde"},
      {"a lone escape and an alt key do not swallow what follows", {{"a\033bc\033", R("a") + R("ac")}}, "ac"},
      // A character cut by the end of one read is completed by the next.
      {"character split over two reads",
       {{"/opt/d-abcdefgh\xc3", R("/opt/d-abcdefgh")},
        {"\xa9/bin/llama-gguf-split", R("/opt/d-abcdefgh\xc3\xa9/bin/llama-gguf-split")}},
       "/opt/d-abcdefgh\xc3\xa9/bin/llama-gguf-split"},
      {"character split three ways",
       {{"x\xe2", R("x")}, {"\x82", R("x")}, {"\xac", R("x\xe2\x82\xac")}},
       "x\xe2\x82\xac"},
      {"a cut character not continued is dropped", {{"x\xc3", R("x")}, {"y", R("xy")}}, "xy"},
      // An escape sequence cut by the end of a read is completed by the next.
      {"arrow split over two reads", {{"ab\033[", R("ab")}, {"D", R("ab", 1)}, {"X", R("aXb", 1)}}, "aXb"},
      // Eleven lefts in one burst are 33 bytes: the 32-byte read cuts the last.
      {"eleven lefts in one burst",
       {{"demo/Tiny-Demo-GGUF", R("demo/Tiny-Demo-GGUF")},
        {[] {
           std::string burst;
           for (int i = 0; i < 11; ++i) burst += "\033[D";
           return burst;
         }(),
         [] {
           std::string echo;
           for (int i = 1; i <= 11; ++i) echo += R("demo/Tiny-Demo-GGUF", i);
           return echo;
         }()},
        {"X", R("demo/TinXy-Demo-GGUF", 11)}},
       "demo/TinXy-Demo-GGUF"},
      // A modified arrow moves by a word as Ctrl-W counts words; at the end of
      // the line there is nothing to move over.
      {"ctrl, alt and shift arrows move by words",
       {{"foo bar  baz", R("foo bar  baz")},
        {"\033[1;5D", R("foo bar  baz", 3)},
        {"\033[1;5D", R("foo bar  baz", 8)},
        {"\033[1;3C", R("foo bar  baz", 5)},
        {"!", R("foo bar!  baz", 5)},
        {"\033[1;2C", R("foo bar!  baz")},
        {"\033[1;5C", ""},
        {"\033[1;2D\033[1;2D\033[1;2D\033[1;2D",
         R("foo bar!  baz", 3) + R("foo bar!  baz", 9) + R("foo bar!  baz", 13)}},
       "foo bar!  baz"},
      {"C1 controls are dropped",
       {{"a\xc2\x9b"
         "2Jb\xc2\x85",
         R("a2Jb")}},
       "a2Jb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProcess p(tavixBinary(), {"--set-llama-path"}, env());
    ASSERT_TRUE(p.waitForRawMode());
    std::string want = pathPrompt + pasteOn;
    for (const auto& key : c.keys) {
      p.sendKey(key.bytes);
      want += key.echo;
      if (!key.echo.empty()) {
        ASSERT_TRUE(p.waitForEnding(key.echo)) << ::testing::PrintToString(p.output());
      }
    }
    p.send("\r");
    EXPECT_EQ(p.wait(), 1);
    // The terminal is back in its normal mode for the error line: "\n" becomes "\r\n".
    want += "\r\n" + pasteOff + "Error: '" + c.answer + "' is not a valid file.\r\n";
    EXPECT_EQ(p.output(), want);
    EXPECT_TRUE(sameAttributes(p.attributes(), p.initialAttributes()));
  }
}

TEST_F(Editor, RawModeIsTheClassicOne) {
  PtyProcess p(tavixBinary(), {"--set-llama-path"}, env());
  ASSERT_TRUE(p.waitForRawMode());
  termios t = p.attributes();
  termios want = p.initialAttributes();
  cfmakeraw(&want);
  EXPECT_TRUE(sameAttributes(t, want));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  p.send("\r");
  EXPECT_EQ(p.wait(), 1);
}

TEST_F(Editor, MaskedShowsOneStarPerCharacter) {
  auto M = [](const std::string& shown, int back = 0) { return redraw(tokenPrompt, shown, back); };
  PtyProcess p(tavixBinary(), {"--set-hf-token"}, env());
  ASSERT_TRUE(p.waitForRawMode());
  const std::string token = "t\xc3\xb6k\xe2\x82\xacn";  // five characters, eight bytes
  p.sendKey(token);
  ASSERT_TRUE(p.waitForEnding(M("*****")));
  p.sendKey("\xf0\x9f\x98\x80");
  ASSERT_TRUE(p.waitForEnding(M("******")));
  p.sendKey("\033[D");
  ASSERT_TRUE(p.waitForEnding(M("******", 1)));
  p.sendKey("\x08");
  ASSERT_TRUE(p.waitForEnding(M("*****", 1)));
  p.send("\r");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), tokenPrompt + pasteOn + M("*****") + M("******") + M("******", 1) + M("*****", 1) + "\r\n" +
                            pasteOff + "Hugging Face token saved.\r\n");
  EXPECT_EQ(readFile(home_.path() + "/.config/tavix/hf-token"), "t\xc3\xb6k\xe2\x82\xac\xf0\x9f\x98\x80\n");
}

TEST_F(Editor, CtrlDOnAnEmptyLineGivesNoAnswer) {
  PtyProcess p(tavixBinary(), {"--set-hf-token"}, env());
  ASSERT_TRUE(p.waitForRawMode());
  p.send("\x04");
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.output(), tokenPrompt + pasteOn + "\r\n" + pasteOff + "Error: Token cannot be empty.\r\n");
  EXPECT_TRUE(sameAttributes(p.attributes(), p.initialAttributes()));
}

TEST_F(Editor, CtrlCEndsWith130AndRestoresTheTerminal) {
  for (std::string command : {"--set-llama-path", "--set-hf-token"}) {
    PtyProcess p(tavixBinary(), {command}, env());
    ASSERT_TRUE(p.waitForRawMode());
    p.sendKey("ab");
    p.send("\x03");
    EXPECT_EQ(p.wait(), 130);
    const std::string& prompt = command == "--set-llama-path" ? pathPrompt : tokenPrompt;
    std::string shown = command == "--set-llama-path" ? "ab" : "**";
    // The terminal is restored before "\r\n" is printed, so its line feed
    // already gets the usual carriage return added.
    EXPECT_EQ(p.output(), prompt + pasteOn + redraw(prompt, shown) + pasteOff + "\r\r\n");
    EXPECT_TRUE(sameAttributes(p.attributes(), p.initialAttributes()));
  }
}

TEST(EditorInProcess, LeadingLineEndIsPrintedOnce) {
  PtyProcess p([] {
    Prompter prompter;
    std::string answer = prompter.readLineMode("\nEnter comma separated values: ", false).value();
    fmt::print("[{}]\n", answer);
    return 0;
  });
  ASSERT_TRUE(p.waitForRawMode());
  p.sendKey("1");
  p.send("\n");
  EXPECT_EQ(p.wait(), 0);
  const std::string prompt = "Enter comma separated values: ";
  EXPECT_EQ(p.output(), "\r\n" + prompt + pasteOn + redraw(prompt, "1") + "\r\n" + pasteOff + "[1]\r\n");
}

// A line end ends the answer wherever it stands in a read, as a multiplexer
// or a script writes a line and its Enter at once; keys after it in the same
// read answer the next question. Inside a bracketed paste a line end is text.
TEST(EditorInProcess, EnterWithinARead) {
  PtyProcess p([] {
    Prompter prompter;
    std::string a = prompter.readLineMode("A: ", false).value();
    std::string b = prompter.readLineMode("B: ", false).value();
    std::string c = prompter.readLineMode("C: ", false).value();
    fmt::print("[{}|{}|{}]\n", a, b, c);
    return 0;
  });
  ASSERT_TRUE(p.waitForRawMode());
  p.send("owner/name\r");
  std::string want = "A: " + pasteOn + redraw("A: ", "owner/name") + "\r\n" + pasteOff + "B: " + pasteOn;
  ASSERT_TRUE(p.waitForEnding(want)) << ::testing::PrintToString(p.output());
  p.send("\033[200~x\r\ny\033[201~\r\nz\r");
  EXPECT_EQ(p.wait(), 0);
  want += redraw("B: ", "xy") + "\r\n" + pasteOff + "C: " + pasteOn + redraw("C: ", "z") + "\r\n" + pasteOff;
  EXPECT_EQ(p.output(), want + "[owner/name|xy|z]\r\n");
}

// A line wider than the terminal: once the prompt and the text take more
// than one row, each redraw goes back up to the prompt's first row, clears
// everything below it and puts the cursor on its row and column; lines that
// fit keep the one-row redraw.
TEST(EditorInProcess, LinesWiderThanTheTerminal) {
  PtyProcess p([] {
    Prompter prompter;
    std::string first = prompter.readLineMode("Q: ", false).value();
    std::string second = prompter.readLineMode(std::string(50, 'p') + ": ", false).value();
    std::string third = prompter.readLineMode("Q: ", false).value();
    fmt::print("[{}|{}|{}]\n", first.size(), second, third);
    return 0;
  });
  p.setColumns(40);
  ASSERT_TRUE(p.waitForRawMode());
  const std::string a(30, 'a'), b(30, 'b'), c(17, 'c'), d(23, 'd');
  const std::string text = a + b + c + d;  // 100 characters after a 3-column prompt
  const std::string prompt = std::string(50, 'p') + ": ";
  struct Step {
    std::string keys, echo;
  } steps[] = {
      {a, "\r\033[KQ: " + a},                                  // 33 columns: one row
      {b, "\r\033[JQ: " + a + b},                              // 63: the cursor ends on row 1
      {c, "\r\033[1A\033[JQ: " + a + b + c + "\r\n"},          // exactly two full rows
      {d, "\r\033[2A\033[JQ: " + text},                        // 103
      {"\033[D", "\r\033[2A\033[JQ: " + text + "\r\033[22C"},  // column 102: row 2, column 22
      {"\x01", "\r\033[2A\033[JQ: " + text + "\r\033[2A\033[3C"},
      // Below the text before the line ends; then the next question.
      {"\r", "\033[2B\r\n" + pasteOff + prompt + pasteOn},
  };
  std::string want = "Q: " + pasteOn;
  for (const auto& step : steps) {
    p.sendKey(step.keys);
    want += step.echo;
    ASSERT_TRUE(p.waitForEnding(want)) << ::testing::PrintToString(p.output());
  }
  // A prompt wider than the terminal has wrapped before the first key. (The
  // next prompt is printed once the terminal is back in its normal mode, so
  // raw mode seen after it is the next question's.)
  ASSERT_TRUE(p.waitForRawMode());
  const Step more[] = {
      {"xy", "\r\033[1A\033[J" + prompt + "xy"},
      {"\x15", "\r\033[1A\033[J" + prompt},
  };
  for (const auto& step : more) {
    p.sendKey(step.keys);
    want += step.echo;
    ASSERT_TRUE(p.waitForEnding(want)) << ::testing::PrintToString(p.output());
  }
  p.sendKey("z");
  want += "\r\033[1A\033[J" + prompt + "z";
  ASSERT_TRUE(p.waitForEnding(want)) << ::testing::PrintToString(p.output());
  p.sendKey("\r");
  want += "\r\n" + pasteOff;
  // A line that fits again after Ctrl-U goes back to the one-row redraw.
  want += "Q: " + pasteOn;
  ASSERT_TRUE(p.waitForEnding(want));
  ASSERT_TRUE(p.waitForRawMode());
  const std::string e(30, 'e'), f(15, 'f');
  const Step shrink[] = {
      {e, "\r\033[KQ: " + e},
      {f, "\r\033[JQ: " + e + f},
      {"\x15", "\r\033[1A\033[JQ: "},
      {"z", "\r\033[KQ: z"},
  };
  for (const auto& step : shrink) {
    p.sendKey(step.keys);
    want += step.echo;
    ASSERT_TRUE(p.waitForEnding(want)) << ::testing::PrintToString(p.output());
  }
  p.send("\r");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), want + "\r\n" + pasteOff + "[100|z|z]\r\n");
}

// Wide characters take two columns: one that does not fit in the last
// column starts the next row, and the cursor moves by columns.
TEST(EditorInProcess, WideCharactersAtFortyColumns) {
  PtyProcess p([] {
    Prompter prompter;
    std::string answer = prompter.readLineMode("Q: ", false).value();
    fmt::print("[{}]\n", answer);
    return 0;
  });
  p.setColumns(40);
  ASSERT_TRUE(p.waitForRawMode());
  const std::string a(30, 'a'), k = "\xe6\xbc\xa2", z = "\xe5\xad\x97";  // two ideographs
  const std::string all = a + k + z + k + z;                             // 3 + 30 + 8 columns
  struct Step {
    std::string keys, echo;
  } steps[] = {
      {a, "\r\033[KQ: " + a},
      {k + z, "\r\033[KQ: " + a + k + z},
      {k, "\r\033[KQ: " + a + k + z + k},  // 39 columns: one row
      {z, "\r\033[JQ: " + all},            // column 39 cannot hold it
      {"\033[D", "\r\033[1A\033[JQ: " + all + "\r"},
      {"\033[D", "\r\033[1A\033[JQ: " + all + "\r\033[1A\033[37C"},
      {"\033[D", "\r\033[JQ: " + all + "\r\033[1A\033[35C"},
      {"\x7f", "\r\033[JQ: " + a + z + k + z + "\r\033[33C"},  // one row again
  };
  std::string want = "Q: " + pasteOn;
  for (const auto& step : steps) {
    p.sendKey(step.keys);
    want += step.echo;
    ASSERT_TRUE(p.waitForEnding(want)) << ::testing::PrintToString(p.output());
  }
  p.send("\r");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), want + "\r\n" + pasteOff + "[" + a + z + k + z + "]\r\n");
}

// Every redraw clears the rows the answer occupies now: after a resize the
// terminal has re-wrapped them, and after Ctrl-A the cursor is on the first.
TEST(EditorInProcess, ResizedWhileTheAnswerWraps) {
  PtyProcess p([] {
    Prompter prompter;
    std::string answer = prompter.readLineMode("Q: ", false).value();
    fmt::print("[{}]\n", answer);
    return 0;
  });
  p.setColumns(80);
  ASSERT_TRUE(p.waitForRawMode());
  const std::string a(30, 'a'), b(30, 'b');
  std::string want = "Q: " + pasteOn;
  auto step = [&](const std::string& keys, const std::string& echo) {
    p.sendKey(keys);
    want += echo;
    return p.waitForEnding(want);
  };
  ASSERT_TRUE(step(a + b.substr(0, 2), "\r\033[KQ: " + a + b.substr(0, 2)));
  ASSERT_TRUE(step(b.substr(2), "\r\033[KQ: " + a + b));  // 63 columns
  p.setColumns(40);                                       // now two rows, the cursor on the second
  ASSERT_TRUE(step("\x7f", "\r\033[1A\033[JQ: " + a + b.substr(1)));
  p.setColumns(120);  // one row again: going up would erase the line above
  ASSERT_TRUE(step("c", "\r\033[KQ: " + a + b.substr(1) + "c"));
  p.setColumns(40);
  ASSERT_TRUE(step("\x01", "\r\033[1A\033[JQ: " + a + b.substr(1) + "c\r\033[1A\033[3C"));
  ASSERT_TRUE(step("\x15", "\r\033[JQ: "));  // the second row is cleared too
  ASSERT_TRUE(step("z", "\r\033[KQ: z"));
  p.send("\r");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), want + "\r\n" + pasteOff + "[z]\r\n");
}

TEST(EditorInProcess, TerminalGoneReturnsTheLineSoFar) {
  // Hanging up the terminal makes the next read fail: the editor returns what
  // was typed, prints nothing more, and restores the terminal.
  PtyProcess p([] {
    signal(SIGHUP, SIG_IGN);  // or the hang-up would end the process first
    Prompter prompter;
    std::string answer = prompter.readLineMode("Q: ", false).value();
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    return answer == "ab" ? 7 : 8;
  });
  ASSERT_TRUE(p.waitForRawMode());
  p.sendKey(" ab ");
  ASSERT_TRUE(p.waitForEnding(redraw("Q: ", " ab ")));
  p.hangUp();
  EXPECT_EQ(p.wait(), 7);
}

TEST(EditorInProcess, WatcherCanRestoreTheTerminal) {
  PtyProcess p([] {
    Prompter prompter;
    std::thread watcher([&prompter] {
      termios t;
      while (tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ICANON)) usleep(1000);
      prompter.restoreTerminalIfRaw();
      fmt::print("bye\n");
      exitProcess(130);
    });
    (void)prompter.readLineMode("Q: ", false);
    watcher.join();
    return 0;
  });
  EXPECT_EQ(p.wait(), 130);
  EXPECT_EQ(p.output(), "Q: " + pasteOn + pasteOff + "bye\r\n");
  EXPECT_TRUE(sameAttributes(p.attributes(), p.initialAttributes()));
}

}  // namespace
}  // namespace tavix
