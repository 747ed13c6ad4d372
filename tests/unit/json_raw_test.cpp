// The tree-free renderer must write exactly what decoding and encoding write, and
// accept exactly what the decoder accepts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/raw.hpp"

namespace quoll::json {
namespace {

// Output of the tree path, or nullopt when the decoder rejects the text.
std::optional<std::string> ViaTree(std::string_view text, Layout layout, bool sink) {
  auto v = Decode(text);
  if (!v) return std::nullopt;
  std::string out;
  Encoder enc(layout, sink ? Encoder::Sink([&](std::string_view c) {
                out.append(c);
                return true;
              })
                           : Encoder::Sink());
  enc.WriteValue(*v);
  enc.Finish();
  return sink ? out : enc.Take();
}

std::optional<std::string> ViaRaw(std::string_view text, Layout layout, bool sink) {
  RawIndex index;
  if (!IndexRaw(text, index)) return std::nullopt;
  std::string out;
  Encoder enc(layout, sink ? Encoder::Sink([&](std::string_view c) {
                out.append(c);
                return true;
              })
                           : Encoder::Sink());
  enc.WriteRaw(RawRoot(text, index));
  enc.Finish();
  return sink ? out : enc.Take();
}

void ExpectSame(std::string_view text) {
  for (Layout layout : {Layout::Compact, Layout::Indented}) {
    for (bool sink : {false, true}) {
      auto tree = ViaTree(text, layout, sink);
      auto raw = ViaRaw(text, layout, sink);
      ASSERT_EQ(tree.has_value(), raw.has_value()) << "validity differs on: " << text;
      if (tree) {
        EXPECT_EQ(*tree, *raw) << "on: " << text;
      }
    }
  }
}

TEST(RawRender, MatchesTreeOnCorpus) {
  const std::vector<std::string> corpus = {
      // escapes, < > &, U+2028/9, controls, solidus
      R"({"s": "a\"b\\c\/d\b\f\n\r\t\u0001\u001f<>&\u003c\u2028\u2029 \u00e9\u0041"})",
      "[\"raw \xE2\x80\xA8 line sep, \xC3\xA9, \x7F del\"]",
      "[\"\xC3\xA9\xE2\x80\xA9\xC3\xA9\xFF\xC3\xA9\xE4\xB8\xAD<\xC3\xA9\\n\xC3\xA9\xE2\x80\xA8\"]",
      // surrogate pairs, lone and reversed surrogates
      R"(["\ud83d\ude00", "\ud83d", "\ude00", "\ud83d\u0041", "\ud83dx", "\udc00\ud800", "\ud83d\ud83d\ude00"])",
      // invalid UTF-8: stray continuation, truncated, overlong, surrogate, past U+10FFFF
      "[\"\x80\", \"a\xC3\", \"\xC0\xAF\", \"\xED\xA0\x80\", \"\xF4\x90\x80\x80\", \"\xFF\"]",
      "{\"k\xFF\": 1, \"k\xEF\xBF\xBD\": 2}",
      // duplicate keys: last wins, also between escaped and plain spellings
      R"({"b": 1, "a": 2, "b": 3, "\u0062": 4, "a": {"x": 1}})",
      R"({"b": {"z": 1, "y": [1, {"q": 0, "p": 1}]}, "a": [], "c": {}, "d": [[]], "": 0})",
      // keys sharing long prefixes, non-ASCII keys, escaped keys
      R"({"prefix_long_key_2": 2, "prefix_long_key_10": 10, "é": 1, "z": 0, "\n": 3, "<k>": 4})",
      // 64-bit edges, -0, exponents, fractions, big and tiny numbers
      "[0, -0, -0.0, 0.0, 1, -1, 9223372036854775807, 9223372036854775808, -9223372036854775808,"
      " -9223372036854775809, 18446744073709551615, 18446744073709551616, 1e21, 1e20, 1E+2,"
      " 1e-7, 1.5e-6, 123456789012345678901234567890, 0.1, 2.5e-324, 1e-400, -1e-400, "
      "1.7976931348623157e308]",
      // integers beyond 64 bits keep their digits on both paths, even when short as doubles
      "[1000000000000000000000000000000, -1000000000000000000000000000000, "
      "123000000000000000000000,"
      " 100000000000000000000, 1E+30, 10e29, 1000000000000000000000000000000.0,"
      " 0.1000000000000000055511151231257827]",
      // so do literals a double would print as another number, fractions or
      // exponents; long ones that a double's short form says print as it
      "[9007199254740993.5, 1.00000000000000000001, 123456789012345678901234.5,"
      " -1.2345678901234567891E+30, 1.0000000000000000000001e-400, -1.0000000000000000000001e-400,"
      " 1.50000000000000000000, 0.300000000000000040, 12345678901234567e-20, "
      "1.0000000000000001e-400,"
      " 0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000]",
      "1e400",
      "[1e999]",
      "-",
      "01",
      "[1.]",
      "[1e]",
      "  {\"a\" : [ 1 , 2 ] , \"b\" : true , \"c\" : false , \"d\" : null }  ",
      "\"top-level string\"",
      "42",
      "null",
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[1] x",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"tab\there\"",
      "[tru]",
      "[nul",
      "\"unterminated",
  };
  for (const auto& text : corpus) ExpectSame(text);
}

TEST(RawRender, DeepNestingAndDepthLimit) {
  auto nest = [](size_t depth, bool objects) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += objects ? "{}" : "1";
    text.append(depth, objects ? '}' : ']');
    return text;
  };
  // At the limit only validity is compared: indenting 10000 levels is quadratic.
  const size_t limit = 10000;
  for (size_t depth : {limit - 1, limit, limit + 1}) {
    for (bool objects : {false, true}) {
      const std::string text = nest(depth, objects);
      RawIndex index;
      EXPECT_EQ(IndexRaw(text, index), Decode(text).has_value()) << depth;
    }
  }
  for (bool objects : {false, true}) ExpectSame(nest(600, objects));
}

TEST(RawRender, LongStringsAcrossFlushes) {
  // Plain runs longer than a window, and escapes every few bytes, both past the
  // encoder's flush size.
  std::string plain(size_t{3} << 19, 'x');
  plain[1 << 20] = '<';
  ExpectSame("{\"log\": \"" + plain + "\"}");
  std::string lines;
  for (int i = 0; i < 60000; ++i) lines += "step \\u00e9 <" + std::to_string(i) + ">\\n";
  ExpectSame("{\"log\": \"" + lines + "\", \"n\": 1}");
  // Characters of two to four bytes, raw U+2028, invalid bytes, surrogate pairs
  // and short escapes, so that some straddle every window boundary.
  std::string mixed;
  while (mixed.size() < (size_t{1} << 18)) {
    mixed += "\xE4\xB8\xAD\xE2\x80\xA8\xF0\x9F\x98\x80\xFF\xC3\xA9<\\n\\ud83d\\ude00x";
  }
  ExpectSame("[\"" + mixed + "\", \"" + mixed.substr(7) + "\"]");
}

TEST(RawRender, RandomDocuments) {
  std::mt19937 rng(1234);
  std::vector<std::string> atoms = {
      "0",           "-0",   "1e5",   "-12.5e-3", "18446744073709551616",         "true",
      "false",       "null", "\"a\"", "\"\"",     "\"\\u00e9\\ud83d\\ude00<&>\"", "\"\xC3\x28\"",
      "\"\\ud800\"", "1e999"};
  // Integers beyond 64 bits, whose doubles' short forms are short.
  atoms.push_back("1000000000000000000000000000000");
  atoms.push_back("-12300000000000000000000000");
  // Fractions with more digits than their doubles keep, and one with as many.
  atoms.push_back("9007199254740993.5");
  atoms.push_back("-1.00000000000000000001e-3");
  atoms.push_back("0.30000000000000004");
  const std::vector<std::string> keys = {"a", "b", "aa", "", "\\u0061", "k\xFF", "z"};
  for (int n = 0; n < 400; ++n) {
    std::string text;
    std::vector<char> open;
    int budget = 1 + static_cast<int>(rng() % 60);
    auto value = [&](auto&& self, int depth) -> void {
      const unsigned pick = rng() % 4;
      if (depth < 6 && pick == 0) {
        text += '[';
        const int count = static_cast<int>(rng() % 4);
        for (int i = 0; i < count && budget-- > 0; ++i) {
          if (i) text += ", ";
          self(self, depth + 1);
        }
        text += ']';
      } else if (depth < 6 && pick == 1) {
        text += "{ ";
        const int count = static_cast<int>(rng() % 5);
        for (int i = 0; i < count && budget-- > 0; ++i) {
          if (i) text += ",";
          text += "\"" + keys[rng() % keys.size()] + "\": ";
          self(self, depth + 1);
        }
        text += '}';
      } else {
        text += atoms[rng() % atoms.size()];
      }
    };
    value(value, 0);
    ExpectSame(text);
    // A damaged copy must be judged alike too.
    if (!text.empty()) {
      std::string bad = text;
      bad[rng() % bad.size()] = "{}[],:\"\\x"[rng() % 9];
      ExpectSame(bad);
    }
  }
}

TEST(RawRender, FindsMembersAndStreamsStrings) {
  const std::string text =
      R"({"success": false, "data": {"content": 5, "log": "a\nb\u00e9\ud83d"}, "\u0064ata": "last", "code": 404})";
  RawIndex index;
  ASSERT_TRUE(IndexRaw(text, index));
  const RawValue root = RawRoot(text, index);
  auto data = RawFind(root, "data");  // the escaped spelling comes last and wins
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(data->is_string());
  std::string got;
  RawStringBytes(*data, [&](std::string_view piece) { got.append(piece); });
  EXPECT_EQ(got, "last");

  auto first = RawFind(root, "code");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(RawDecode(*first), Value(404));
  EXPECT_FALSE(RawFind(root, "missing").has_value());
  EXPECT_FALSE(RawFind(*first, "code").has_value());  // not an object

  // A nested object reached through the index.
  const std::string nested =
      R"({"a": [{"x": 1}], "data": {"content": 5, "log": "a\nb\u00e9\ud83d"}})";
  ASSERT_TRUE(IndexRaw(nested, index));
  auto inner = RawFind(RawRoot(nested, index), "data");
  ASSERT_TRUE(inner.has_value());
  auto log = RawFind(*inner, "log");
  ASSERT_TRUE(log.has_value());
  got.clear();
  RawStringBytes(*log, [&](std::string_view piece) { got.append(piece); });
  EXPECT_EQ(got, "a\nb\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(RawDecode(*RawFind(*inner, "content")), Value(5));
}

// Each piece says where its bytes end; cut at any of those ends (or inside a piece
// that is the text itself), a string member still validates with the same index,
// renders as the rest of the string, and the members after it stay where they are.
TEST(RawRender, StringsCutWhereTheirPiecesEnd) {
  const std::string text = R"({"log": "ab\u00e9\"\ud83d\ude00\u0000xyz\\", "n": [1, "k"]})";
  RawIndex index;
  ASSERT_TRUE(IndexRaw(text, index));
  const RawValue log = *RawFind(RawRoot(text, index), "log");
  std::vector<std::pair<std::string, size_t>> pieces;  // decoded so far, raw end
  std::string decoded;
  RawStringPieces(log, [&](std::string_view piece, size_t rawEnd) {
    decoded.append(piece);
    pieces.emplace_back(decoded, rawEnd);
  });
  const std::string whole("ab\xC3\xA9\"\xF0\x9F\x98\x80\0xyz\\", 14);
  EXPECT_EQ(decoded, whole);
  std::vector<std::pair<size_t, size_t>> cuts;  // decoded bytes before, raw offset
  for (const auto& [before, rawEnd] : pieces) cuts.emplace_back(before.size(), rawEnd);
  cuts.emplace_back(1, log.pos + 2);  // inside the plain run "ab"
  for (const auto& [skip, at] : cuts) {
    SCOPED_TRACE(at);
    std::string cut = text;
    const size_t pos = RawCutString(cut, log.pos, at);
    EXPECT_EQ(cut.size(), text.size());
    RawIndex again;
    ASSERT_TRUE(IndexRaw(cut, again));
    const RawValue root = RawRoot(cut, index);  // the old index still holds
    EXPECT_EQ(RawFind(root, "log")->pos, pos);
    EXPECT_EQ(RawDecode(*RawFind(root, "log")), Value(whole.substr(skip)));
    Encoder enc(Layout::Compact);
    enc.WriteRaw(root);
    EXPECT_EQ(enc.Take(), Encode(Value(Object{{"log", Value(whole.substr(skip))},
                                              {"n", Value(Array{Value(1), Value("k")})}})));
  }
}

}  // namespace
}  // namespace quoll::json

namespace quoll::json {
namespace {

// For a terminal, both writers escape DEL, the C1 controls and the bidirectional
// marks, in keys and values, raw or escaped in the input, short strings and long;
// the output reads back to the same value, and plain escaping keeps their bytes.
TEST(TerminalEscaping, MarksBecomeEscapesOfTheSameValue) {
  const std::string marks =
      "\x7f\xc2\x80\xc2\x9b\xc2\x9f\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f"
      "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9";
  const std::string escaped =
      R"(\u007f\u0080\u009b\u009f\u061c\u200e\u200f\u202a\u202e\u2066\u2069)";
  // Neighbours of the marks stay as they are.
  const std::string kept = "~\xc2\xa0\xd8\x9b\xe2\x80\x8d\xe2\x80\xb0\xe2\x80\xaf\xe2\x81\xaa";
  const std::string longRun(20000, 'a');
  struct Case {
    std::string text, terminal;
  } cases[] = {
      {"\"" + marks + "\"", "\"" + escaped + "\""},
      {"{\"" + marks + "\":\"" + kept + "\"}", "{\"" + escaped + "\":\"" + kept + "\"}"},
      {R"(["\u007f\u009b\u202e\u2069"])",
       R"([")" + std::string(R"(\u007f\u009b\u202e\u2069)") + R"("])"},
      {"\"" + longRun + marks + longRun + "\"", "\"" + longRun + escaped + longRun + "\""},
      {R"("a\u001b[2J<")", R"("a\u001b[2J\u003c")"},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.text);
    ASSERT_TRUE(v) << c.text;
    RawIndex index;
    ASSERT_TRUE(IndexRaw(c.text, index));
    for (bool raw : {false, true}) {
      for (Escaping escaping : {Escaping::Plain, Escaping::Terminal}) {
        Encoder enc(Layout::Compact, {}, escaping);
        if (raw) {
          enc.WriteRaw(RawRoot(c.text, index));
        } else {
          enc.WriteValue(*v);
        }
        enc.Finish();
        const std::string out = enc.Take();
        SCOPED_TRACE(c.text.substr(0, 40) + (raw ? " raw" : " tree"));
        if (escaping == Escaping::Terminal) {
          EXPECT_EQ(out, c.terminal);
        } else {
          EXPECT_EQ(out, Encode(*v));
        }
        auto back = Decode(out);
        ASSERT_TRUE(back);
        EXPECT_EQ(Encode(*back), Encode(*v));
      }
    }
  }
}

}  // namespace
}  // namespace quoll::json
