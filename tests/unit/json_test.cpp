/*
 * Checks the JSON value type, encoder and decoder against literal expected text, kinds and error
 * messages. The encoding tests compare quoted strings, numbers, layouts and sink chunks with fixed
 * output; the value tests cover key order, copying and equality; the decoding tests feed text in
 * and inspect the resulting value or error. Many tests run both ways, since a decoded value is
 * often judged by encoding it again, so a fault in one direction can show up under the other's
 * tests. The tests share no mutable state, only small helpers and one constant, and the random
 * numbers come from a fixed seed, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/value.hpp"

namespace quoll::json {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Appends to an empty string, so the result is the complete literal with its surrounding quotes;
// an empty input gives two quote characters.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Formats a bare double without wrapping it in a Value, so number formatting is tested apart from
// value kinds and kept literals. NaN and infinity come back as the word null.
std::string Dbl(double d) {
  std::string out;
  AppendDouble(out, d);
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. On a decoding error the test is marked failed but goes on with a null
// Value, so callers that need a certain kind have to check it themselves. The error is read only
// when the expectation fails, so a successful result is never asked for one.
Value MustDecode(std::string_view text) {
  auto r = Decode(text);
  EXPECT_TRUE(r.has_value()) << "decoding " << text << ": " << r.error().text();
  return r ? std::move(*r) : Value();
}

// ---------------------------------------------------------------- encoding

TEST(JsonEncode, StringEscapes) {
  // 37 is two 16-byte blocks and 5 bytes more, so the '<' after the first pad sits at offset 37,
  // inside the third block and not on a block edge.
  const std::string pad(37, 'a');  // long inputs take the 16-byte scanning path
  struct Case {
    // The input is a std::string because one case holds a NUL byte: built with an explicit length
    // of 3, it keeps all three control characters, where a plain C string would end at once.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is printable enough for JSON
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {"é€😀 漢字", "\"é€😀 漢字\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays unescaped
      // Invalid UTF-8: one \ufffd per byte that starts no valid sequence.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},  // truncated 2-byte
      {"\xe2\x82"
       "x",
       R"("\ufffd\ufffdx")"},                                 // truncated 3-byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {pad + "<" + pad + "\n" + pad + "é" + pad + "\xff",
       "\"" + pad + "\\u003c" + pad + "\\n" + pad + "é" + pad + "\\ufffd\""},
      {pad + "\xe2\x80\xa8", "\"" + pad + "\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << "input: " << c.in;
}

// The rows pin where the notation changes. Magnitudes from 1e-6 up to just below 1e21 print
// without an exponent, and both neighbours of each border are listed: 0.000001 against
// 9.999999e-7, and 999999999999999900000 against 1e+21. Exponents carry a sign but no padding
// zero, negative zero keeps its sign, and values JSON cannot express become null.
TEST(JsonEncode, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {42.0, "42"},
      {-7.0, "-7"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {1e-7, "1e-7"},
      {9.999999e-7, "9.999999e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // The right-hand side is a C string, but the left is a std::string, so the comparison is by
  // content and not by pointer.
  for (const auto& c : cases) EXPECT_EQ(Dbl(c.in), c.want);
}

// Every double prints with as few significant digits as the shortest
// round-trip form and reads back exactly; few-decimal values, which take a
// shortcut, are checked in bulk against the general shortest digits.
TEST(JsonEncode, DoublesAreShortestAndExact) {
  // Digits from the first to the last non-zero one (padding zeros do not count).
  auto significant = [](std::string_view s) {
    // Drops the exponent, whose digits are not significant ones. Without an 'e', find returns npos
    // and substr keeps the whole text.
    s = s.substr(0, s.find('e'));
    std::string digits;
    for (char c : s) {
      if (c >= '0' && c <= '9') digits += c;
    }
    // For zero there is no non-zero digit, and the subtraction below would work on npos, so zero
    // counts as 0 digits. Otherwise "0.0025" gives the digits 00025, first index 3 and last index
    // 4, hence 2; "100" gives 1, the same as "1e+02".
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return size_t{0};
    return digits.find_last_not_of('0') - first + 1;
  };
  // A fixed seed with an engine whose sequence the C++ standard defines, so a failing value turns
  // up again on the next run.
  std::mt19937_64 rng(42);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    // Builds values with few decimals: m has at most 11 digits and k runs from 0 to 11, so m =
    // 12345 with k = 2 gives 123.45. The negative twin divides by a further 1000, which reaches
    // smaller magnitudes and the exponent notation.
    const int k = static_cast<int>(rng() % 12);
    const double m = static_cast<double>(rng() % 100000000000ULL);
    values.push_back(m / std::pow(10.0, k));
    values.push_back(-m / std::pow(10.0, k + 3));
    // Reads 64 random bits as a double, which spreads the values over the whole exponent range.
    // memcpy does this without breaking the aliasing rules. NaN and infinity are left out because
    // they print as null and could not be read back.
    uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  // Values picked by hand around places where precision runs out: 562949953421311.5 and
  // 562949953421312.5 are 2^49 less and plus a half, and 4503599627370497 is 2^52 + 1.
  // 9007199254740993.0 is 2^53 + 1, which no double holds, so the literal itself already becomes
  // 9007199254740992.
  for (double d : {0.1, 0.3, 2.5e-6, 1e-6, 562949953421311.5, 562949953421312.5, 4503599627370497.0,
                   9007199254740993.0, 123.456, 1e15, 1e16, 0.07}) {
    values.push_back(d);
  }
  for (double d : values) {
    const std::string got = Dbl(d);
    double back = 0;
    auto [ptr, ec] = std::from_chars(got.data(), got.data() + got.size(), back);
    // from_chars succeeds on a valid prefix too, so the end pointer is compared as well; otherwise
    // stray characters after the number would go unnoticed.
    ASSERT_TRUE(ec == std::errc() && ptr == got.data() + got.size()) << got;
    ASSERT_EQ(back, d) << got;
    // The shortest scientific form needs at most 24 characters, as in -1.7976931348623157e+308, so
    // 64 bytes suffice. to_chars writes no terminating NUL, which is why the view below ends at
    // r.ptr.
    char ref[64];
    auto r = std::to_chars(ref, ref + sizeof ref, d, std::chars_format::scientific);
    // Compares digit counts and not text, because the two notations differ: 100 here is 1e+02 in
    // the reference, and both have one significant digit.
    ASSERT_EQ(significant(got), significant(std::string_view(ref, r.ptr))) << got;
  }
}

// The extremes of both 64-bit types have more digits than a double can hold, so a detour through
// double anywhere would change the printed text.
TEST(JsonEncode, IntegersStayExact) {
  EXPECT_EQ(Encode(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Encode(Value(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  Value big(std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(big.kind(), Kind::Uint);
  EXPECT_EQ(Encode(big), "18446744073709551615");
  // An unsigned argument that fits int64 is stored as Int, and Uint is left for larger numbers. A
  // small number thus has the same kind whichever integer type it came from.
  EXPECT_EQ(Value(5ULL).kind(), Kind::Int);
}

// The keys are given out of order on purpose: encoded, they come out as B, a, b, since 'B' is byte
// 0x42 and 'a' is 0x61. The copy test also relies on this content, namely -3 under a.x and "x<y"
// as the fifth element of b, so changes here reach further than the layout test.
Value Sample() {
  return Value(Object{
      {"b", Value(Array{Value(1), Value(2.5), Value(), Value(true), Value("x<y")})},
      {"a", Value(Object{{"z", Value(Object())}, {"y", Value(Array())}, {"x", Value(-3)}})},
      {"B", Value("upper")},
  });
}

TEST(JsonEncode, CompactAndIndentedLayout) {
  EXPECT_EQ(Encode(Sample()),
            R"({"B":"upper","a":{"x":-3,"y":[],"z":{}},"b":[1,2.5,null,true,"x\u003cy"]})");
  EXPECT_EQ(Encode(Sample(), Layout::Indented), R"({
  "B": "upper",
  "a": {
    "x": -3,
    "y": [],
    "z": {}
  },
  "b": [
    1,
    2.5,
    null,
    true,
    "x\u003cy"
  ]
})");
  // Empty containers and scalars stay on one line even when indented, and no newline follows the
  // value.
  EXPECT_EQ(Encode(Value(Object()), Layout::Indented), "{}");
  EXPECT_EQ(Encode(Value(Array()), Layout::Indented), "[]");
  EXPECT_EQ(Encode(Value("s"), Layout::Indented), R"("s")");
}

// Records are written in the caller's field order; nested values use the same
// indentation as WriteValue.
void WriteRecord(Encoder& e) {
  e.BeginObject();
  e.Key("success");
  e.WriteBool(false);
  e.Key("data");
  e.WriteValue(Value(Object{{"k", Value(Array{Value(1)})}}));
  e.Key("meta");
  // Opening and closing with nothing in between has to give {} in the indented layout too, so the
  // line break may only appear once a first member arrives.
  e.BeginObject();
  e.EndObject();
  e.Key("list");
  e.BeginArray();
  e.WriteInt(-1);
  e.WriteString("a&b");
  e.WriteNull();
  e.BeginObject();
  // "z" before "a" shows that keys written one by one are not sorted, in contrast to the members
  // of an Object passed to WriteValue.
  e.Key("z");
  e.WriteInt(1);
  e.Key("a");
  e.WriteInt(2);
  e.EndObject();
  e.BeginArray();
  e.EndArray();
  e.EndArray();
  e.EndObject();
}

// Without a sink the whole output stays in the encoder, and Take hands it over once the outermost
// object is closed.
TEST(JsonEncode, RecordsKeepFieldOrder) {
  Encoder compact(Layout::Compact);
  WriteRecord(compact);
  EXPECT_EQ(
      compact.Take(),
      R"({"success":false,"data":{"k":[1]},"meta":{},"list":[-1,"a\u0026b",null,{"z":1,"a":2},[]]})");
  Encoder indented(Layout::Indented);
  WriteRecord(indented);
  EXPECT_EQ(indented.Take(), R"({
  "success": false,
  "data": {
    "k": [
      1
    ]
  },
  "meta": {},
  "list": [
    -1,
    "a\u0026b",
    null,
    {
      "z": 1,
      "a": 2
    },
    []
  ]
})");
}

TEST(JsonEncode, SinkReceivesBoundedChunks) {
  // A 1.7 MB string and a large array must both reach the sink in ~1 MiB pieces.
  std::string big;
  // Escaping is what makes this string big: about 0.95 MB of raw text grows to about 1.67 MB, as
  // each '<' and '>' takes six bytes and each tab and newline two.
  for (int i = 0; i < 60000; ++i) big += "line <" + std::to_string(i) + ">\té\n";
  Array many;
  for (int i = 0; i < 50000; ++i) many.emplace_back(i);
  Value doc(Object{{"big", Value(big)}, {"many", Value(std::move(many))}});

  std::vector<size_t> sizes;
  std::string joined;
  Encoder e(Layout::Indented, [&](std::string_view chunk) {
    sizes.push_back(chunk.size());
    joined.append(chunk);
    return true;
  });
  // The sink gets full chunks during WriteValue, and Finish delivers what is left, so the joined
  // text is complete only after it.
  e.WriteValue(doc);
  EXPECT_TRUE(e.Finish());
  EXPECT_EQ(joined, Encode(doc, Layout::Indented));
  // The indented document is about 2.2 MB. Two chunks of the largest size allowed below hold about
  // 2.11 MB, so at least three are needed.
  ASSERT_GE(sizes.size(), 3u);
  // A chunk may pass 1 MiB by up to 8192 bytes, so the flush size is a threshold and not an exact
  // cut.
  for (size_t s : sizes) EXPECT_LE(s, (size_t{1} << 20) + 8192);

  // The compact form is close to 2 MB, so more than one chunk would be due. The count of 1
  // therefore shows that the first refusal silences the sink for the rest of the document and for
  // Finish.
  int calls = 0;
  Encoder failing(Layout::Compact, [&](std::string_view) {
    ++calls;
    return false;
  });
  failing.WriteValue(doc);
  EXPECT_FALSE(failing.Finish());
  EXPECT_EQ(calls, 1);  // no further writes after the first failure
}

// ---------------------------------------------------------------- values

TEST(JsonValue, ObjectKeepsByteOrderAndUniqueKeys) {
  // The order is by unsigned byte: 'B' (0x42), 'a' (0x61), 'b' (0x62), DEL (0x7f), then 'é', which
  // starts with 0xC3. Compared as signed chars, 'é' would come before 'B'. A prefix precedes its
  // extensions, so "a" stands before "aa".
  Object o;
  for (const char* k : {"b", "é", "a", "", "B", "aa", "\x7f"}) o.set(k, Value(k));
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "aa", "b", "\x7f", "é"}));

  // Setting an existing key replaces its value in place of adding an entry, so the size stays 7.
  o.set("a", Value(1));
  EXPECT_EQ(o.size(), 7u);
  EXPECT_EQ(*o.find("a"), Value(1));
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.find("a"), nullptr);

  // Decoder-style filling: stable sort, the last duplicate wins (also past the
  // insertion-sort size).
  Object u;
  // 120 entries go in, in descending number order, and Finish leaves 40. The last round writes 200
  // + i, hence 207 for k7; an unstable sort could keep 7 or 107 instead.
  for (int round = 0; round < 3; ++round) {
    for (int i = 40; i > 0; --i) u.AppendUnsorted("k" + std::to_string(i), Value(round * 100 + i));
  }
  u.Finish();
  EXPECT_EQ(u.size(), 40u);
  EXPECT_EQ(*u.find("k7"), Value(207));
  EXPECT_EQ(u.begin()->first, "k1");
}

TEST(JsonValue, CopiesAreDeepAndNumbersCompareByValue) {
  Value a = Sample();
  Value b = a;
  // Changes a member two levels down in the copy; the original would change as well if nested
  // containers were shared between copies.
  b.as_object().find("a")->as_object().set("x", Value("changed"));
  EXPECT_EQ(*a.find("a")->find("x"), Value(-3));
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(a, b);
  // Assigning a value from inside itself must not read freed memory.
  b = b.as_object().find("b")->as_array()[4];
  EXPECT_EQ(b, Value("x<y"));

  // Numbers of different kinds are equal when their exact values are. 2^63 as Uint equals the
  // double 2^63, but 2^64 - 1 differs from the double 2^64, although converting the integer to
  // double first would round it up and make them equal. A number never equals false here, nor an
  // empty string null.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_EQ(Value(18446744073709551615ULL), Value(18446744073709551615ULL));
  EXPECT_EQ(Value(9223372036854775808ULL), Value(9223372036854775808.0));
  EXPECT_NE(Value(18446744073709551615ULL), Value(18446744073709551616.0));
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(""), Value());
}

// ---------------------------------------------------------------- decoding

TEST(JsonDecode, SyntaxErrorReasons) {
  // Which message wins depends on where reading stops. Input that breaks off inside a token or
  // container reports the end of input, not a bad character. In "01" the 0 is already a complete
  // number, so the 1 counts as text after the top-level value. The offending byte is shown as the
  // code point of the same number, not as part of a UTF-8 sequence: 0xEF, the first byte of a byte
  // order mark, appears as 'ï'.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"null\n\"", "invalid character '\"' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fAlse", "invalid character 'A' in literal false (expecting 'a')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"1e400", "number 1e400 out of range"},
      {"[-1e999]", "number -1e999 out of range"},
      // A syntax error anywhere wins over a number out of range.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    // A case that decodes by mistake is recorded and skipped, since there is no error to read from
    // it and the remaining cases should still run.
    if (r) {
      ADD_FAILURE() << "decoded without error: " << c.in;
      continue;
    }
    EXPECT_EQ(r.error().text(), c.want) << "input: " << c.in;
  }
}

TEST(JsonDecode, DepthLimit) {
  auto nested = [](int n, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // 10000 levels are still accepted; the encoded size of 20000 is one opening and one closing
  // bracket per level.
  Value deep = MustDecode(nested(10000, "[", "]"));
  EXPECT_EQ(Encode(deep).size(), 20000u);
  // Each repetition opens an object and an array, so 5000 of them make exactly 10000 levels: both
  // container types count towards the same limit.
  EXPECT_TRUE(Decode(nested(5000, R"({"a":[)", "]}")));

  // The first two inputs are one level too deep and the third two levels. The last never closes
  // its million brackets, yet reports the depth and not the end of input, so the limit is applied
  // while descending.
  for (const std::string& bad : {nested(10001, "[", "]"), nested(10001, R"({"k":)", "}"),
                                 nested(5001, R"({"a":[)", "]}"), std::string(1000000, '[')}) {
    auto r = Decode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exceeded max depth");
  }
}

TEST(JsonDecode, Strings) {
  const std::string pad(20, 'x');
  struct Case {
    // Both fields are std::string so that a decoded NUL can be compared; the length 6 in that case
    // is two bytes for 'é', three for '€' and one for the NUL.
    std::string in, want;
  } cases[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\u0000")", std::string("é€\0", 6)},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", kFFFD},
      {R"("\ude00")", kFFFD},
      {R"("\ud83dx")", kFFFD + "x"},
      {R"("\ud83d\u0041")", kFFFD + "A"},
      {R"("\ud83d\ud83d\ude00")", kFFFD + "😀"},
      {"\"é€😀\"", "é€😀"},
      {"\"<&>\xe2\x80\xa8\"", "<&>\xe2\x80\xa8"},
      // Invalid UTF-8 is replaced byte by byte, never an error.
      {"\"a\xff"
       "b\"",
       "a" + kFFFD + "b"},
      {"\"\xe2\x82\"", kFFFD + kFFFD},
      {"\"\xed\xa0\x80\"", kFFFD + kFFFD + kFFFD},
      {"\"\xc0\xaf\"", kFFFD + kFFFD},
      {"\"" + pad + "\\n" + pad + "\xff" + pad + "é\\\"" + pad + "\"",
       pad + "\n" + pad + kFFFD + pad + "é\"" + pad},
      {"\"" + pad + "\\\\\"", pad + "\\"},
  };
  for (const auto& c : cases) {
    Value v = MustDecode(c.in);
    // MustDecode returns null after an error, so the test stops here before asking a value that is
    // no string for its text.
    ASSERT_TRUE(v.is_string()) << c.in;
    EXPECT_EQ(v.as_string(), c.want) << "input: " << c.in;
  }
}

TEST(JsonDecode, Numbers) {
  // Spelling and range together choose the kind. Plain digits give Int within int64, Uint from
  // 2^63 up to 2^64 - 1, and Double beyond. A fraction or exponent gives Double even for whole
  // values such as 1.0 or 1E2, and so does -0, because an integer has no negative zero.
  struct Case {
    const char* in;
    Kind kind;
    const char* encoded;
  } cases[] = {
      {"0", Kind::Int, "0"},
      {"-12", Kind::Int, "-12"},
      {"9223372036854775807", Kind::Int, "9223372036854775807"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"9223372036854775808", Kind::Uint, "9223372036854775808"},
      {"18446744073709551615", Kind::Uint, "18446744073709551615"},
      // Beyond 64 bits integers are doubles that keep their digits, also where
      // the double's short form is short.
      {"18446744073709551616", Kind::Double, "18446744073709551616"},
      {"-9223372036854775809", Kind::Double, "-9223372036854775809"},
      {"123456789012345678901234567890", Kind::Double, "123456789012345678901234567890"},
      {"1000000000000000000000000000000", Kind::Double, "1000000000000000000000000000000"},
      {"-1000000000000000000000000000000", Kind::Double, "-1000000000000000000000000000000"},
      {"123000000000000000000000", Kind::Double, "123000000000000000000000"},
      {"100000000000000000000", Kind::Double, "100000000000000000000"},
      // Spelled with an exponent or a fraction they are plain doubles.
      {"1E+30", Kind::Double, "1e+30"},
      {"10e29", Kind::Double, "1e+30"},
      {"1000000000000000000000000000000.0", Kind::Double, "1e+30"},
      // A literal its double would print as another number keeps its text.
      {"0.1000000000000000055511151231257827", Kind::Double,
       "0.1000000000000000055511151231257827"},
      {"9007199254740993.5", Kind::Double, "9007199254740993.5"},
      {"1.00000000000000000001", Kind::Double, "1.00000000000000000001"},
      {"123456789012345678901234.5", Kind::Double, "123456789012345678901234.5"},
      {"-1.2345678901234567891E+30", Kind::Double, "-1.2345678901234567891E+30"},
      {"1.0000000000000000000001e-400", Kind::Double, "1.0000000000000000000001e-400"},
      // Longer than 15 digits, yet what the double's short form says.
      {"1.50000000000000000000", Kind::Double, "1.5"},
      {"0.30000000000000004", Kind::Double, "0.30000000000000004"},
      {"0.300000000000000040", Kind::Double, "0.30000000000000004"},
      {"1.7976931348623157e308", Kind::Double, "1.7976931348623157e+308"},
      {"-0", Kind::Double, "-0"},
      {"1.0", Kind::Double, "1"},
      {"1E2", Kind::Double, "100"},
      {"2.5e-3", Kind::Double, "0.0025"},
      {"0.1", Kind::Double, "0.1"},
      {"1e21", Kind::Double, "1e+21"},
      {"1e-7", Kind::Double, "1e-7"},
      {"17976931348623157e292", Kind::Double, "1.7976931348623157e+308"},
      {"1e-400", Kind::Double, "0"},  // underflow reads as zero
      {"-1e-400", Kind::Double, "-0"},
  };
  for (const auto& c : cases) {
    Value v = MustDecode(c.in);
    EXPECT_EQ(v.kind(), c.kind) << c.in;
    // Encoding reveals whether the literal's text was kept or the double printed afresh: both
    // would be Double by kind alone.
    EXPECT_EQ(Encode(v), c.encoded) << c.in;
  }
}

TEST(JsonDecode, WideIntegersKeepTheirDigitsThroughCopiesAndCompareExactly) {
  const Value v =
      MustDecode(R"({"a":[1000000000000000000000000000000,1000000000000000000000000000001,1E+30,)"
                 R"(-9223372036854775809,-9223372036854775808,18446744073709551616]})");
  const Value copy = v;  // NOLINT(performance-unnecessary-copy-initialization)
  // Encodes the copy and not the original, so the kept digits have to survive copying inside a
  // nested array.
  EXPECT_EQ(Encode(copy),
            R"({"a":[1000000000000000000000000000000,1000000000000000000000000000001,1e+30,)"
            R"(-9223372036854775809,-9223372036854775808,18446744073709551616]})");
  const Array& a = copy.find("a")->as_array();
  // Both round to the same double; only the first is the double 1e+30's value...
  EXPECT_EQ(a[0].as_double(), a[1].as_double());
  EXPECT_FALSE(a[0] == a[1]);
  // ... and neither is, exactly: 1e+30 as a double is 1000000000000000019884624838656.
  EXPECT_FALSE(a[0] == a[2]);
  EXPECT_TRUE(a[5] == Value(18446744073709551616.0));
  EXPECT_FALSE(a[3] == a[4]);  // -2^63 - 1 is no 64-bit integer, though its double is
  // A value built directly from digits and a double equals the decoded one with the same digits.
  EXPECT_TRUE(a[0] == Value::FromDigits("1000000000000000000000000000000", 1e30));
  EXPECT_EQ(a[0].kind(), Kind::Double);
  // 1E+30 was spelled with an exponent, so it holds no integer digits and counts as its double.
  EXPECT_EQ(a[2].integer_digits(), nullptr);
}

TEST(JsonDecode, LongFractionsKeepTheirTextAndReadAsTheirDoubles) {
  const Value v = MustDecode(R"([9007199254740993.5,9007199254740994,1.00000000000000000001,1])");
  const Array& a = v.as_array();
  // Wrapping v in a new Value encodes a copy, so the kept text has to be copied too.
  EXPECT_EQ(Encode(Value(v)), R"([9007199254740993.5,9007199254740994,1.00000000000000000001,1])");
  // Compared, added or truncated, a fraction is its double, as before.
  EXPECT_EQ(a[0].as_double(), 9007199254740994.0);
  // Doubles just above 2^53 are 2 apart, so 9007199254740993.5 rounds to 9007199254740994 and
  // equals that integer, even though the two encode differently.
  EXPECT_TRUE(a[0] == a[1]);
  EXPECT_TRUE(a[2] == a[3]);
  // integer_digits serves whole numbers only; the text of a fraction is reached through
  // literal_text, and the check for null comes before it is dereferenced.
  EXPECT_EQ(a[0].integer_digits(), nullptr);
  ASSERT_NE(a[0].literal_text(), nullptr);
  EXPECT_EQ(*a[0].literal_text(), "9007199254740993.5");
}

TEST(JsonDecode, ObjectsSortAndLastDuplicateWins) {
  Value v = MustDecode(R"( {"b":1, "a":{"y":2,"x":3}, "b":[true,false], "":null} )");
  // Four members are written but three remain: the array replaces the earlier 1 under "b", and the
  // empty key is an ordinary key that sorts first.
  EXPECT_EQ(v.as_object().size(), 3u);
  EXPECT_EQ(Encode(v), R"({"":null,"a":{"x":3,"y":2},"b":[true,false]})");
}

TEST(JsonDecode, ProgressReportsOnlyPassedText) {
  // The document comes to about 37 kB, so reports at least 1000 bytes apart number at most about
  // 36; asking for more than 20 leaves room for wider gaps.
  std::string doc = "[";
  for (int i = 0; i < 2000; ++i)
    doc += (i ? "," : "") + std::string(R"({"k":"value )") + std::to_string(i) + "\"}";
  doc += "]";
  std::vector<size_t> seen;
  DecodeOptions options;
  options.progress_every = 1000;
  options.on_progress = [&](size_t consumed) { seen.push_back(consumed); };
  auto r = Decode(doc, options);
  ASSERT_TRUE(r);
  // Reporting progress must not alter the result, so it is compared with a decode that uses no
  // options.
  EXPECT_EQ(*r, MustDecode(doc));
  ASSERT_GT(seen.size(), 20u);
  for (size_t i = 0; i < seen.size(); ++i) {
    // The offset has to lie inside the text, which also keeps the indexing below in range.
    EXPECT_LT(seen[i], doc.size());
    if (i > 0) {
      EXPECT_GE(seen[i], seen[i - 1] + 1000);
    }
    // Reported where a value starts: nothing of an unfinished token lies behind.
    EXPECT_TRUE(doc[seen[i]] == '{' || doc[seen[i]] == '"') << doc.substr(seen[i], 10);
  }
}

TEST(JsonDecode, RoundTrips) {
  const char* docs[] = {
      R"({"success":true,"data":{"list":[{"id":1,"name":"a\u003cb","score":0.25,"tags":[]},{"id":18446744073709551615,"v":-1.5e-9,"o":{}}],"total":2}})",
      R"([[],[[]],{},[{"":""}],"\u2028",1e+300,-0,0.000001])",
      R"("just a string with \" and \\ and \u0001 and é")",
      "null",
      "true",
      "  [1, 2 ,3 ]\r\n",
  };
  for (const char* doc : docs) {
    Value v = MustDecode(doc);
    for (Layout layout : {Layout::Compact, Layout::Indented}) {
      std::string text = Encode(v, layout);
      Value again = MustDecode(text);
      // The new text is checked against the decoded value and not against the source document,
      // whose spacing and key order may differ: the first one has "success" before "data", and
      // encoding sorts them.
      EXPECT_EQ(again, v) << text;
      // Encoding the value read back must give the same text again, so one pass already reaches
      // the final form. This also catches differences that equality between numbers may hide, such
      // as a changed spelling.
      EXPECT_EQ(Encode(again, layout), text);
    }
  }
}

}  // namespace
}  // namespace quoll::json
