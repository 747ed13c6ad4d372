// The --table renderer and the --jq filter, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/codec.hpp"
#include "output/jq.hpp"
#include "output/table.hpp"

namespace quoll::output {
namespace {

json::Value Parse(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text must end in a line feed";
  return out;
}

TEST(Table, TruncateCountsDisplayColumns) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "abcd…"},
      {"abcdef", 1, "…"},
      {"任务不存在", 10, "任务不存在"},
      {"任务不存在", 6, "任务…"},  // wide characters take two
                                   // columns
      {"任务不存在", 4, "任…"},
      {"任务不存在", 5, "任务…"},
      // Combining marks and zero-width characters take no column: nothing is cut
      // early, and a mark stays with its letter.
      {"cafe\u0301 au lait", 12, "cafe\u0301 au lait"},
      {"cafe\u0301 au lait", 5, "cafe\u0301…"},
      {"e\u0301e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301…"},
      {"a\u200bb\u200bc\u200bd", 4, "a\u200bb\u200bc\u200bd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truncate(c.in, c.width), c.want) << c.in << " " << c.width;
    EXPECT_LE(DisplayWidth(Truncate(c.in, c.width)), c.width);
  }
}

TableSpec Spec() {
  Column status{"STATUS", "s", {"", "created", "running"}, {"", "", "34"}};
  return {{{"ID", "id", {}, {}}, {"NAME", "name", {}, {}}, status}, "list"};
}

TEST(Table, ListsAlignColumnsAndFitTheWidth) {
  json::Value data =
      Parse(R"({"total":2,"list":[{"id":"t1","name":"short","s":1},)"
            R"({"id":"t22","name":"a rather long task name here","s":"2","x":true}]})");
  EXPECT_EQ(Lines(RenderTable(&data, Spec(), {120, false})),
            (std::vector<std::string>{"ID   NAME                          STATUS",
                                      "t1   short                         created",
                                      "t22  a rather long task name here  running"}));
  // 20 columns: the widest column gives way first.
  auto narrow = Lines(RenderTable(&data, Spec(), {20, false}));
  EXPECT_EQ(narrow[2], "t22  a rat…  running");
  for (const auto& l : narrow) EXPECT_LE(DisplayWidth(l), 20u) << l;
  // Colour codes wrap the name only, never the padding.
  auto coloured = Lines(RenderTable(&data, Spec(), {120, true}));
  EXPECT_EQ(coloured[2], "t22  a rather long task name here  \x1b[34mrunning\x1b[0m");
  EXPECT_EQ(coloured[1], "t1   short                         created");
}

TEST(Table, AKeptColumnIsCutLast) {
  TableSpec spec = Spec();
  spec.columns[0].keep = true;
  json::Value data = Parse(
      R"({"list":[{"id":"task_5000000000000000001","name":"a rather long task name","s":2}]})");
  struct Case {
    size_t width;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The other columns shrink first, to a few characters each.
      {40,
       {"ID                        NAME    STATUS", "task_5000000000000000001  a rat…  runni…"}},
      // Then they go, from the right, and the rest take the room: the id is whole.
      {33, {"ID                        NAME", "task_5000000000000000001  a rath…"}},
      {30, {"ID                        NAME", "task_5000000000000000001  a r…"}},
      {24, {"ID", "task_5000000000000000001"}},
      // Only when nothing else is left does the id itself shrink.
      {10, {"ID", "task_5000…"}},
  };
  for (const Case& c : cases) {
    auto lines = Lines(RenderTable(&data, spec, {c.width, false}));
    EXPECT_EQ(lines, c.want) << c.width;
    for (const auto& l : lines) EXPECT_LE(DisplayWidth(l), c.width) << l;
  }
}

TEST(Table, ShapesOtherThanAList) {
  struct Case {
    const char* data;
    std::vector<std::string> want;
  } cases[] = {
      // an array of objects without declared columns: the rows' own members
      {R"([{"b":1,"a":"x\ny"},{"c":null}])", {"A    B  C", "x y  1", ""}},
      // an array of scalars
      {R"(["p","q"])", {"VALUE", "p", "q"}},
      // a single object: aligned key: value lines, nested values compact
      {R"({"id":"t1","nested":{"k":[1,2]},"no":null})",
       {"id:     t1", "nested: {\"k\":[1,2]}", "no:"}},
      {R"("just text")", {"just text"}},
  };
  for (const auto& c : cases) {
    json::Value data = Parse(c.data);
    EXPECT_EQ(Lines(RenderTable(&data, TableSpec{}, {120, false})), c.want) << c.data;
  }
  EXPECT_EQ(RenderTable(nullptr, TableSpec{}, {120, false}), "");
}

TEST(Table, ServerTextCannotDriveTheTerminal) {
  // Keys and values alike, in rows, headers, object lines and compact JSON:
  // ESC (CSI, OSC 52), CR, BS, C1 and the bidi marks all show as escapes.
  json::Value obj = Parse(R"({"k\u001b[2J":"v\u001b]52;c;eA==\u0007",)"
                          R"("n":{"x\u202e":"\u009b31m\r\b"},"r\u2066":"\u061cz\u200f"})");
  EXPECT_EQ(Lines(RenderTable(&obj, TableSpec{}, {120, false})),
            (std::vector<std::string>{R"(k\x1b[2J: v\x1b]52;c;eA==\x07)",
                                      R"(n:        {"x\u202e":"\u009b31m\r\b"})",
                                      R"(r\u2066:  \u061cz\u200f)"}));
  json::Value rows = Parse(R"([{"a\u001b[1m":"x\u202ey","b":["\u2067"]}])");
  EXPECT_EQ(Lines(RenderTable(&rows, TableSpec{}, {120, false})),
            (std::vector<std::string>{R"(A\x1b[1M  B)", R"(x\u202ey  ["\u2067"])"}));
}

TEST(Table, ColumnsAlignByDisplayWidth) {
  // Each NAME takes four columns on screen, however many code points it has.
  json::Value rows = Parse(R"([{"name":"cafe\u0301","x":1},{"name":"\u4efb\u52a1","x":2},)"
                           R"({"name":"a\u200bbcd","x":3},{"name":"abcd","x":4}])");
  auto lines = Lines(RenderTable(&rows, TableSpec{}, {120, false}));
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_EQ(DisplayWidth(l), 7u) << l;
  EXPECT_EQ(lines[1], "cafe\u0301  1");
  EXPECT_EQ(lines[2], "\u4efb\u52a1  2");
}

TEST(Jq, ResultsAreLinesWithRawStringsAndExactIntegers) {
  auto f = JqFilter::Compile(".[]");
  ASSERT_TRUE(f.has_value()) << f.error().message;
  json::Value in =
      Parse(R"([18446744073709551615, -9007199254740993, 0.1, "a\u0000b", {"z":1,"a":"<"}, null])");
  auto out = (*f)->Run(in);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->lines,
            (std::vector<std::string>{"18446744073709551615", "-9007199254740993", "0.1",
                                      std::string("a\0b", 3), R"({"a":"\u003c","z":1})", "null"}));
  // The filter runs again on another input.
  auto again = (*f)->Run(Parse("[1]"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->lines, std::vector<std::string>{"1"});
}

TEST(Jq, CompileAndRunErrorsCarryJqMessages) {
  auto bad = JqFilter::Compile(".a |");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;
  auto f = JqFilter::Compile(".a.b");
  ASSERT_TRUE(f.has_value());
  auto out = (*f)->Run(Parse(R"({"a":3})"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "Cannot index number with string \"b\"");
  auto thrown = JqFilter::Compile("error({\"x\":1})");
  ASSERT_TRUE(thrown.has_value());
  auto msg = (*thrown)->Run(json::Value());
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().text(), R"({"x":1} (not a string))");
}
}  // namespace
}  // namespace quoll::output
