#include "console/keys.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

using K = Key::Kind;

Key key(K kind) { return {.kind = kind}; }
Key control(unsigned char b) { return {.kind = K::Control, .control = b}; }
Key text(std::u32string t) { return {.kind = K::Text, .text = std::move(t)}; }
// An Enter, and where the rest of its read begins.
Key enter(std::size_t end) { return {.kind = K::Enter, .end = end}; }

// Each case feeds its reads, in order, to one decoder; the keys of all the
// reads together are compared.
TEST(KeyDecoder, ReadsToKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<Key> keys;
  };
  const Case cases[] = {
      {"home and end in all their forms",
       {"\033[1~\033[7~\033[H\033OH\033[4~\033[8~\033[F\033OF"},
       {key(K::Home), key(K::Home), key(K::Home), key(K::Home), key(K::End), key(K::End), key(K::End), key(K::End)}},
      {"arrows, with and without a modifier",
       {"\033[D\033[C\033OD\033[1;5D\033[1;5C\033[1;3D\033[1;2C"},
       {key(K::Left), key(K::Right), key(K::Left), key(K::WordLeft), key(K::WordRight), key(K::WordLeft),
        key(K::WordRight)}},
      {"sequences of no key",
       {"\033[A\033[3;5~\033[1;5H\033[2~\033[202~\033[1;1D\033[5D\033[3x"},
       {key(K::Other), key(K::Other), key(K::Other), key(K::Other), key(K::Other), key(K::Other), key(K::Other),
        key(K::Other)}},
      {"delete", {"\033[3~"}, {key(K::Delete)}},
      // The burst that a held arrow key sends, cut by the 32-byte read.
      {"arrow cut after its bracket", {"\033[D\033[", "D"}, {key(K::Left), key(K::Left)}},
      {"arrow cut after ESC", {"ab\033", "[D"}, {text(U"ab"), key(K::Left)}},
      {"modified arrow cut in its parameters", {"\033[1;", "5", "C"}, {key(K::WordRight)}},
      {"cut sequence then text", {"\033O", "Fxy"}, {key(K::End), text(U"xy")}},
      // A lone ESC at the end of a read is the Escape key: what follows in the
      // next read is a key of its own.
      {"lone ESC before text", {"\033", "x"}, {key(K::Other), text(U"x")}},
      {"lone ESC before a control key", {"\033", "\x01"}, {key(K::Other), control(1)}},
      {"lone ESC before Enter", {"a\033", "\r"}, {text(U"a"), key(K::Other), enter(1)}},
      {"cut sequence broken by a control key", {"\033[1", "\x05"}, {key(K::Other), control(5)}},
      {"alt key in one read", {"a\033bc"}, {text(U"a"), key(K::Other), text(U"c")}},
      // Alt with a character of several bytes takes all of them.
      {"alt with a two-byte character",
       {"\033\xc3\xa9"
        "abc"},
       {key(K::Other), text(U"abc")}},
      {"alt with a three-byte character",
       {"\033\xe2\x82\xac"
        "x"},
       {key(K::Other), text(U"x")}},
      {"alt with a character cut by the read",
       {"\033\xe2", "\x82",
        "\xac"
        "x"},
       {key(K::Other), text(U"x")}},
      {"two ESCs", {"\033\033[D"}, {key(K::Other), key(K::Left)}},
      {"overlong parameters", {"\033[" + std::string(100, '1'), "~z"}, {key(K::Other), text(U"z")}},
      // A line end ends the line wherever it stands; what follows it is the
      // next question's.
      {"enter first", {"\rabc"}, {enter(1), text(U"abc")}},
      {"enter after text, CR LF as one",
       {"owner/name\r\n1\n"},
       {text(U"owner/name"), enter(12), text(U"1"), enter(14)}},
      {"enter after a key", {"y\x7f\r"}, {text(U"y"), control(127), enter(3)}},
      // Inside a bracketed paste, line ends and control bytes are text, and
      // dropped; sequences do nothing; the markers yield no key.
      {"bracketed paste", {"\033[200~ab\r\ncd\x03\x7f\033[D\033[201~\r"}, {text(U"abcd"), key(K::Other), enter(24)}},
      {"paste cut over reads", {"\033[200~a\r", "b\033[20", "1~\r"}, {text(U"a"), text(U"b"), enter(3)}},
      {"control keys between text",
       {"a\x15"
        "b\x7f\x08\x17\x04\x03"},
       {text(U"a"), control(21), text(U"b"), control(127), control(8), control(23), control(4), control(3)}},
      {"C0 and C1 controls dropped from text",
       {"\ta\xc2\x9b"
        "b\xc2\x85\x02"},
       {text(U"ab")}},
      {"invalid byte drops the rest of its run",
       {"a\xff"
        "b\x01"
        "c"},
       {text(U"a"), control(1), text(U"c")}},
      {"character cut three ways", {"x\xe2", "\x82", "\xac"}, {text(U"x"), text(U""), text(U"\u20ac")}},
      {"cut character not continued", {"x\xc3", "y"}, {text(U"x"), text(U"y")}},
      {"wide and combining characters",
       {"\xe6\xbc\xa2"
        "e\xcc\x81"},
       {text(U"\u6f22e\u0301")}},
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    std::vector<Key> got;
    for (const auto& read : c.reads) {
      for (Key& k : decoder.decode(read)) got.push_back(std::move(k));
    }
    ASSERT_EQ(got.size(), c.keys.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.keys[i].kind) << c.name << " key " << i;
      EXPECT_EQ(got[i].control, c.keys[i].control) << c.name << " key " << i;
      EXPECT_TRUE(got[i].text == c.keys[i].text) << c.name << " key " << i;
      if (c.keys[i].kind == K::Enter) {
        EXPECT_EQ(got[i].end, c.keys[i].end) << c.name << " key " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tavix
