// --jq: quoll's own evaluator held to libjq's results on a corpus of expressions
// and hostile documents, the integers only quoll keeps exact, and the library's
// builtins that need quoll's callbacks (input, debug, halt_error, $ENV).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/filter.hpp"
#include "json/raw.hpp"
#include "output/jq.hpp"

// libjq 1.6 leaks a few bytes of its own when a program does not compile or
// stops with an error; those are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjq.so.1\n"; }

namespace quoll::output {
namespace {

// A run's outcome as one comparable text.
std::string Describe(const Result<JqOutput>& r) {
  // Errors become text as well, so two engines that both fail compare equal only when their
  // messages match.
  if (!r) return "error: " + r.error().text();
  std::string s;
  for (const std::string& l : r->lines) s += "line: " + l + "\n";
  // No line feed is added after the halt message: it must bring its own, as in "halt 5: bye\n"
  // below.
  if (r->halt) s += "halt " + std::to_string(r->halt->status) + ": " + r->halt->message;
  if (!r->debug.empty()) s += "debug: " + r->debug;
  return s;
}

// One document in both forms a filter can run on: the text with its index for json::RawRoot, and
// the decoded tree. The index describes this text, so the two have to stay together.
struct Doc {
  std::string text;
  json::RawIndex index;
  json::Value tree;
};

Doc MakeDoc(std::string text) {
  Doc d;
  d.text = std::move(text);
  // These checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
  // function returning Doc does not allow. After a failed decode the tree keeps its default value.
  EXPECT_TRUE(json::IndexRaw(d.text, d.index)) << d.text;
  auto v = json::Decode(d.text);
  EXPECT_TRUE(v.has_value()) << d.text;
  if (v) d.tree = std::move(*v);
  return d;
}

// Documents with the shapes a server can send: duplicates, escapes, controls and
// bidi marks in keys and values, invalid UTF-8, numbers as text and in every
// form, empty containers, scalars at the top.
const std::vector<std::string>& Documents() {
  static const std::vector<std::string> docs = {
      R"({"a":{"b":[1,2,{"c":"x"}]},"s":"str","n":null,"t":true,"f":false,"num":-0.5e3})",
      R"({"a":1,"a":{"b":2},"b":{"x":1,"x":{"y":[3]}},"b":{"x":"last"}})",
      "{\"k\\u0000ey\":\"v\\u202e\",\"\\u003c\":\"<&>\",\"\xc3\xa9\":\"\\ud83d\\ude00\","
      "\"ctrl\":\"\\u001b[2J\",\"bad\":\"\xff\xfe\",\"\xff\":1,\"a\\\"b\":\"q\\\\\"}",
      R"({"list":[{"taskId":"t1","status":5},{"taskId":"t2","status":"5"},{"taskId":3,"status":5.0},"x",null],"total":"30"})",
      R"({"x":1.0,"y":1e2,"z":-0,"w":0.1,"v":123456789,"u":1.5e300,"m":-7,"e":[],"o":{}})",
      R"([1,"a",null,[],{},true,[1,[2]],{"a":[3]}])",
      R"([{"a":1,"b":"s"},{"a":"1"},{"b":null},{"a":null},[0]])",
      "  {  \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } }  ",
      "[]",
      "{}",
      "null",
      "\"s\\u00e9\\n\"",
      "-12",
      "1.50",
      "true",
  };
  return docs;
}

// Expressions quoll evaluates itself.
const std::vector<std::string>& NativeExpressions() {
  static const std::vector<std::string> exprs = {
      ".",
      ".a",
      ".a.b",
      ".a.b[2].c",
      ".a .b",
      "\"x\"",
      ".\"a\"",
      ".[\"a\"]",
      ".a[0]",
      ".a [0]",
      ".a.b[-1]",
      ".a.b[-9]",
      ".a.b[9]",
      ".[0]",
      ".[-1]",
      ".[2]?",
      ".[]",
      ".[]?",
      ".a[]",
      ".a[]?",
      ".a.b[]?",
      ".[][]?",
      ".a?",
      ".a.b?",
      ".a.b.c?",
      ".[].a?",
      ".[]?.a",
      "(.a)?",
      "(.s.x)?",
      "(.[] | .a)?",
      "[.[] | .a]?",
      ".s.x",
      ".n.x",
      ".n[0]",
      ".n[]",
      ".t.x",
      ".list[].taskId",
      ".list[]?.taskId?",
      "keys",
      "keys_unsorted",
      ".a | keys",
      ".[] | keys",
      "length",
      ".[] | length",
      ".list | map(.taskId)",
      "map(length)",
      "[.list[].taskId] | length",
      "[.[]]",
      "[.a.b[]]",
      "[]",
      "{}",
      "{a: .a, s: .s}",
      "{s, n}",
      "{\"x y\": .t, t}",
      "{a: (.t, .f), b: (.n, .s)}",
      "{a: .a | .b}",
      "{x: 1, x: 2}",
      "{k: keys}",
      "select(.t == true)",
      ".list[] | select(.status == 5) | .taskId",
      ".list[] | select(.status != 5)",
      ".[] | select(. == null)",
      ".[] | select(.a)",
      ".[] | select(.a == \"1\")",
      ".[] | select(1 == .a)",
      ".list[].taskId == \"t1\"",
      ".num == -500",
      ".x == 1, .y == 100, .w == 0.1, .z == 0, .m == -7",
      ".s, .n, .t",
      "1 == 1",
      "null, true, false, 1.0, 1e2",
      "empty",
      ".a | .b | .[0]",
      ".a, (.b | length)",
      ".\"\\u00e9\", .[\"a\\\"b\"]",
      ".bad | length",
      ".ctrl",
      "select(.total == \"30\") | .total",
      ".e, .o, (.e | length), (.o | keys)",
      "{a: .s, b: 1, c: .a} | .a, .b, .c, keys, length, .[], .x, .[0]?",
      "[.[]] | .[1], .[-1], .[99], length, keys, (.[] | length)?",
      "map(select(. == null))",
      "[.list[] | {id: .taskId, s: .status}] | map(.id)",
      "{a: .s?, b: .a[0]?, c: .e.x?}",
      ".a + 1",
      "if . then 1 else 2 end",
      "tostring",
      "sort",
      "select(.a == .b)",
      "not",
      "[.[] | .a] | add",
      // Comparisons of any two values, in the language's order of kinds.
      "[.[] | . < 1, . <= \"a\", . > [], . >= {}, . == null, . != false]",
      ".[] | [. < .[0]?, . == .]",
      "[(1,2) < (2,1)], [(1,2) == (1,2)]",
      ".x < .y, .x <= .x, .w > .x, .v >= 123456789, .z == -0, .m < -6.5",
      "[.list[] | .status > 4]",
      "{a: [1, 2]} == {a: [1, 2]}, [1, [2]] < [1, [3]], {a: 1} < {b: 0}, {a: 2} > {a: 1, b: 0}",
      "\"a\" < \"ab\", \"b\" > \"ab\", \"\\u00e9\" > \"z\", [] < [null], {} < {\"\": null}",
      // and, or, not, if.
      ".t and .f, .t or .f, .n or .t, .f and (\"x\" | keys)",
      "(true, false) and (true, false), (true, false) or (true, false)",
      "[.[] | not]",
      ".a and .s, (.n | not), (.a | not)",
      "if .t then .s elif .f then 1 else 2 end",
      "if (.t, .f, .n) then 1 else 2 end",
      "if .n then 1 elif .t then (2, 3) else 4 end | . + 1",
      "[.[] | if type == \"number\" then . * 2 elif type == \"string\" then . + \"!\" else . end]",
      "if . then 1 else 2 end?",
      // Arithmetic, exact on integers; doubles as the language computes them.
      ".x + .y, .y - .x, .v * 3, .m * .m, -.m, -.v, .w + .w + .w, .x * 0.1, .z * -1, -.z",
      "1 + 2 * 3 - 4, -2 * 3 + 1, - 3 - 2, 2 * -3, 0 * -1, -0, 10 - -1",
      "(1, 2) + (10, 20), (1, 2) * (3, 4)",
      ".a + .b, .s + .s, .e + .e, .o + .o, .n + .n, .n + 1, 1 + .n, .a - .a",
      "[1, 2, 3, 2] - [2], [] - [1], [[1], 1] - [[1]]",
      "{a: 1, b: 2} + {b: 3, c: 4}",
      ".s - 1, .s * 2, {} - {}, [] + {}, -.s, .t + .t",
      ".u * 10, .u + .u, 1e300 * 1e300, 0.1 + 0.2, 1.5 * 2, 3 - 0.5",
      // The builtins on every kind of input, errors included.
      "first, last, first(.[]?), last(.[]?), first(empty), last(empty)",
      "[limit(2; .[]?)], [limit(-1; 1, 2)], [limit(1.5; 1, 2, 3)], [limit(0.5; 1, 2)]",
      "[limit(1, 2; .[]?)], [limit(\"a\"; 1)]?, [first(1, (\"x\" | keys))], [limit(1; 1, (\"x\" | "
      "keys))]",
      "[first(.[]?, (\"x\" | keys))], [last(1, 2)], first(limit(3; .[]?) | select(. != null))",
      "[.[]? | first(.[]?)], [limit(2; limit(3; .[]?))], [limit(3; limit(2; .[]?))]",
      "sort, (.[]? | sort?), map(sort?)?",
      "sort_by(.a?), sort_by(type), sort_by(.a?, .b?), sort_by(-.a?)?, sort_by(empty)",
      "group_by(type), group_by(.a?), group_by(length?)?, [group_by(.)[] | length]",
      "unique, unique_by(type), unique_by(length?)?, unique | length",
      "min, max, min_by(.a?), max_by(.a?), min_by(type), max_by(type), ([] | min, max)",
      "map(type), map(length?), [.[] | type]",
      ".[]? | index(1), index(\"a\"), index([1]), index([]), index(null)",
      ".[]? | select(type == \"string\") | index(\"s\"), index(\"tr\")",
      "\"a,b, cd, efg\" | index(\", \"), index(\"x\"), index(\",\")",
      "\"\\u00e9x\" | index(\"x\")",
      "[1, [1, 2], 1, 2] | index(1, 2, [1, 2], [2], [[1, 2]])",
      "contains(.), contains({}), contains([]), contains(\"s\"), contains(1), contains(null)",
      ".[]? | contains(.), contains(\"st\")?, contains([1])?, contains({a: [3]})?",
      "{a: [1, {b: \"xyz\"}], c: 2} | contains({a: [{b: \"y\"}]}), contains({a: [2]}), "
      "contains({d: null})",
      "[1, \"a\", [2]] | contains([[2], 1]), contains([\"b\"]), contains([[]])",
      "true | contains(true), contains(false)?",
      "has(\"a\"), has(\"zz\"), has(0), has(1.5), has(-1), has(-0.5), has(99)",
      ".[]? | has(\"a\")?, has(0)?",
      "to_entries, (.[]? | to_entries?), (to_entries | map(.key))",
      "add, (.[]? | add?), ([] | add), ([[1], [2]] | add), ([\"a\", null, \"b\"] | add), ([{a: 1}, "
      "{b: 2}] | add)",
      "all, any, all(type == \"number\"), any(. == null), ([] | all, any)",
      "[.[]? | all?, any?], all((\"x\" | keys))?, any(.a?)?",
      "[false, 2] | all(if . == 2 then (\"x\" | keys) else . end), any(if . == 2 then (\"x\" | "
      "keys) else . end)",
      "[true, 2] | any(if . == 2 then (\"x\" | keys) else . end), all(if . == 2 then (\"x\" | "
      "keys) else . end)",
      "type, (.[]? | type), [.[]? | tostring], tostring",
      "[.[]? | tostring], map(tostring)?, {a: .} | tostring",
      "[1, 1.5, 1e17, 1e-5, 0.0001, -0.0, 1.5e300, 123456789012, \"a\\\"b\", null, true] | "
      "tostring, @csv, @tsv",
      "[\"a\\tb\\\\c\\nd\\re\", \"x,y\", \"q\\\"\"] | @csv, @tsv",
      "@csv, @tsv, [.[]? | [.]? | @csv?]",
      "[.[]? | select(type != \"array\" and type != \"object\")] | @csv, @tsv",
      "[.list[]? | select(.status == 5) | .taskId] | first, last, length",
      ".list | sort_by(.status) | map(.taskId)?",
      ".list | group_by(.status) | map(length)?",
      "[.[]? | select(type == \"number\")] | add",
      // A `?` after a whole term: the library also ends it on an error raised
      // further down the pipeline, unlike a `?` after a step.
      "[[]?|.a]?",
      "[[.] ?| .a]?, (.ke | .a)?",
      "[(.a)? | .b.c], [.a? | .b.c]?, [.[]? | .b.c]?",
      "[select((1, 2)?) | .x], [if (true, false)? then .x else 1 end]?",
      "[(.[] | .a)? | .b.c]?, [first((1, 2)?) | .x]?",
      ".e5x, .e, .E",
  };
  return exprs;
}

// Expressions left to the library.
const std::vector<std::string>& LibraryExpressions() {
  static const std::vector<std::string> exprs = {
      "..",
      ". \"a\"",
      ".[1:]",
      "{\"a\"}",
      "$ENV | length",
      ". as $x | $x",
      ".a // 1",
      "{a: -1}",
      "\"\\(.a)\"",
      ".a.[\"b\"]",
      ".[01]",
      ".[1.5]",
      "{(.s): 1}",
      ". a",
      "keys(.)",
      ".a == 1 == 2",
      "{a: .x == 1}",
      "{if: 1}",
      ".[\"\\ud83d\\ude00\"]",
      "\r.",
      ".a\r",
      ".a |\r.b",
      "{k: keys, n: length?}",
      "{a: (.a)?}",
      "{a: .s | length?}",
      "{a: .e??}",
      ".a??.b",
      "length?[0]",
      "(.a)?.b",
      // Beyond the subset: division, assignment, other builtins and formats,
      // `if` without `else`, `if` as a term, and `-` where only a term stands.
      ".a / 2",
      ".a % 2",
      ".a = 1",
      ".a += 1",
      ".a |= 1",
      ".a -= 1",
      ".a *= 2",
      "tojson",
      "@base64",
      "@csv \"x\"",
      "if . then 1 end",
      "{a: if . then 1 else 2 end}",
      "if . then [1] else [2] end[0]",
      "if . then [1] else [2] end.a",
      "- - 1",
      "limit(1)",
      "first(.[]; 1)",
      "sort_by(.a; .b)",
      "all(.[]; .)",
      "reduce .[] as $x (0; . + $x)",
      "def f: 1; f",
      ".a and",
      "1 <",
      "if . then 1 else 2",
      "@",
      // Read by the library's lexer as malformed numbers, not as names.
      ".e17",
      ".a.e5",
      ".E+1",
      ".a?.e1",
  };
  return exprs;
}

TEST(JqDifferential, OwnEvaluatorGivesTheLibrarysResults) {
  std::vector<Doc> docs;
  for (const std::string& t : Documents()) docs.push_back(MakeDoc(t));
  for (const std::string& expr : NativeExpressions()) {
    auto own = JqFilter::Compile(expr);
    auto lib = JqFilter::Compile(expr, JqEngine::Library);
    ASSERT_TRUE(own.has_value()) << expr;
    ASSERT_TRUE(lib.has_value()) << expr << ": " << lib.error().message;
    EXPECT_TRUE((*own)->ReadsRaw()) << expr;
    for (const Doc& d : docs) {
      const std::string got = Describe((*own)->Run(json::RawRoot(d.text, d.index)));
      const std::string want = Describe((*lib)->Run(json::RawRoot(d.text, d.index)));
      EXPECT_EQ(got, want) << "expr " << expr << " over " << d.text;
      // A local result (a tree) runs the same way, unless the tree holds a double
      // of 2^53 or more (1.5e300 here), which may have lost a literal's digits.
      const std::string tree = Describe((*own)->Run(d.tree));
      if (d.text.find("1.5e300") != std::string::npos) {
        EXPECT_EQ(tree.rfind("error: the input holds a number of magnitude 2^53 or more", 0), 0u)
            << tree;
      } else {
        EXPECT_EQ(tree, want) << "expr " << expr << " over " << d.text;
      }
    }
  }
}

TEST(JqDifferential, EverythingElseGoesToTheLibraryWithItsMessages) {
  const Doc d = MakeDoc(Documents()[0]);
  for (const std::string& expr : LibraryExpressions()) {
    auto own = JqFilter::Compile(expr);
    auto lib = JqFilter::Compile(expr, JqEngine::Library);
    ASSERT_EQ(own.has_value(), lib.has_value()) << expr;
    if (!own) {
      EXPECT_EQ(own.error().message, lib.error().message) << expr;
      continue;
    }
    EXPECT_FALSE((*own)->ReadsRaw()) << expr;
    EXPECT_EQ(Describe((*own)->Run(d.tree)), Describe((*lib)->Run(d.tree))) << expr;
    EXPECT_EQ(Describe((*own)->Run(json::RawRoot(d.text, d.index))), Describe((*lib)->Run(d.tree)))
        << expr;
  }
}

// Ids above 2^53 share doubles: only quoll's own evaluation keeps them apart, and a
// library result that could be any of them is refused, never relabelled.
TEST(JqExactIntegers, KeptByOwnEvaluationRefusedFromTheLibrary) {
  const Doc d = MakeDoc(R"({"ids":[1790000000000000001,1790000000000000002,1790000000000000003],)"
                        R"("min":-9223372036854775808,"max":18446744073709551615,"s":"x"})");
  struct Case {
    const char* expr;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {".ids[]", {"1790000000000000001", "1790000000000000002", "1790000000000000003"}},
      {".ids[2]", {"1790000000000000003"}},
      {".ids[-2]", {"1790000000000000002"}},
      {"[.ids[1], .max]", {"[1790000000000000002,18446744073709551615]"}},
      {"{a: .ids[0], m: .min}", {R"({"a":1790000000000000001,"m":-9223372036854775808})"}},
      {".ids[] | select(. == 1790000000000000002)", {"1790000000000000002"}},
      {".ids[] | select(. != 1790000000000000002)", {"1790000000000000001", "1790000000000000003"}},
      {".min | length", {"9223372036854775808"}},
      {".",
       {R"({"ids":[1790000000000000001,1790000000000000002,1790000000000000003],)"
        R"("max":18446744073709551615,"min":-9223372036854775808,"s":"x"})"}},
  };
  for (const Case& c : cases) {
    auto f = JqFilter::Compile(c.expr);
    ASSERT_TRUE(f.has_value()) << c.expr;
    auto out = (*f)->Run(json::RawRoot(d.text, d.index));
    ASSERT_TRUE(out.has_value()) << c.expr << ": " << out.error().text();
    EXPECT_EQ(out->lines, c.lines) << c.expr;
    auto fromTree = (*f)->Run(d.tree);
    ASSERT_TRUE(fromTree.has_value()) << c.expr;
    EXPECT_EQ(fromTree->lines, c.lines) << c.expr;
  }
  // Library results from a document without such integers print as computed.
  const Doc exact = MakeDoc(R"({"x":9007199254740991,"y":4503599627370496,"s":"a"})");
  for (const auto& [expr, line] :
       {std::pair{".x / 1", "9007199254740991"}, std::pair{".y * 2 | tojson", "9007199254740992"},
        std::pair{".s | ascii_upcase", "A"}}) {
    auto f = JqFilter::Compile(expr);
    ASSERT_TRUE(f.has_value()) << expr;
    auto out = (*f)->Run(json::RawRoot(exact.text, exact.index));
    ASSERT_TRUE(out.has_value()) << expr << ": " << out.error().text();
    EXPECT_EQ(out->lines, std::vector<std::string>{line}) << expr;
  }
}

// Ids that share one double (1790000000000000001, ...002 and ...003 are all the
// double 1790000000000000000): every form quoll evaluates answers as over the
// integers, whether it stands alone or inside first(...), and raw text and a
// tree give the same lines.
TEST(JqExactIntegers, EveryOwnFormTellsIdsSharingADoubleApart) {
  const Doc d = MakeDoc(
      R"({"list":[{"taskId":1790000000000000001,"name":"t0"},{"taskId":1790000000000000002,)"
      R"("name":"t1"},{"taskId":1790000000000000003,"name":"t2"}],)"
      R"("ids":[1790000000000000001,1790000000000000002,1790000000000000003],"s":"x"})");
  struct Case {
    const char* expr;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"first(.list[] | select(.taskId == 1790000000000000002)) | .name", {"t1"}},
      {".list[] | select(.taskId > 1790000000000000001) | .name", {"t1", "t2"}},
      {".list[] | select(.taskId >= 1790000000000000003 or .taskId <= 1790000000000000001) | .name",
       {"t0", "t2"}},
      {".list[] | select(.taskId < 1790000000000000002 and .name != \"t1\") | .name", {"t0"}},
      {".list[] | select(.taskId != 1790000000000000002 | not) | .name", {"t1"}},
      {".ids | index(1790000000000000003)", {"2"}},
      {".ids | index([1790000000000000002, 1790000000000000003])", {"1"}},
      {".ids | unique | length", {"3"}},
      {".list | group_by(.taskId) | length", {"3"}},
      {".list | unique_by(.taskId) | map(.name)", {R"(["t0","t1","t2"])"}},
      {".list | sort_by(-.taskId) | .[0].name", {"t2"}},
      {".ids | sort_by(-.) | .[0]", {"1790000000000000003"}},
      {".ids | contains([1790000000000000004])", {"false"}},
      {".ids | contains([1790000000000000002])", {"true"}},
      {".ids | map(. - 1790000000000000000)", {"[1,2,3]"}},
      {".ids | map(. == 1790000000000000001) | all", {"false"}},
      {".ids | map(. == 1790000000000000003) | any", {"true"}},
      {".ids | max, min", {"1790000000000000003", "1790000000000000001"}},
      {".list | max_by(.taskId).name, min_by(.taskId).name", {"t2", "t0"}},
      {".ids | sort == .", {"true"}},
      {".ids | add", {"5370000000000000006"}},
      {".ids[0] + 2, .ids[2] - .ids[0], .ids[0] * 10, -.ids[1]",
       {"1790000000000000003", "2", "17900000000000000010", "-1790000000000000002"}},
      // Beyond 64 bits the result keeps its digits too.
      {".ids[0] * 11, .ids[0] * .ids[1], -(.ids[0] * 11) | ., tostring",
       {"19690000000000000011", "19690000000000000011", "3204100000000000005370000000000000002",
        "3204100000000000005370000000000000002", "-19690000000000000011", "-19690000000000000011"}},
      {".ids | tostring", {"[1790000000000000001,1790000000000000002,1790000000000000003]"}},
      {".ids | @csv, @tsv",
       {"1790000000000000001,1790000000000000002,1790000000000000003",
        "1790000000000000001\t1790000000000000002\t1790000000000000003"}},
      {".ids[1] | tostring", {"1790000000000000002"}},
      {".ids | [limit(2; .[])], first, last",
       {"[1790000000000000001,1790000000000000002]", "1790000000000000001", "1790000000000000003"}},
      {".list[1] | to_entries",
       {R"([{"key":"name","value":"t1"},{"key":"taskId","value":1790000000000000002}])"}},
      {"[.ids[] | . < 1790000000000000002]", {"[true,false,false]"}},
      {".list[] | if .taskId == 1790000000000000003 then .name else empty end", {"t2"}},
      {".list | map(has(\"taskId\")) | all", {"true"}},
      {"[.ids[] | type] | unique", {R"(["number"])"}},
  };
  for (const Case& c : cases) {
    auto f = JqFilter::Compile(c.expr);
    ASSERT_TRUE(f.has_value()) << c.expr;
    EXPECT_TRUE((*f)->ReadsRaw()) << c.expr;
    for (const auto& out : {(*f)->Run(json::RawRoot(d.text, d.index)), (*f)->Run(d.tree)}) {
      ASSERT_TRUE(out.has_value()) << c.expr << ": " << out.error().text();
      EXPECT_EQ(out->lines, c.lines) << c.expr;
    }
  }
  // An exact result no 64-bit integer holds, or an error, is not answered from
  // doubles either: refused.
  for (const char* expr : {".ids[0] * .ids[1] * .ids[2]", ".s - .ids[0]", ".ids | has(\"a\")"}) {
    auto f = JqFilter::Compile(expr);
    ASSERT_TRUE(f.has_value()) << expr;
    auto out = (*f)->Run(json::RawRoot(d.text, d.index));
    ASSERT_FALSE(out.has_value()) << expr << " printed " << Describe(out);
    EXPECT_NE(
        out.error().text().find("quoll's own evaluation of this filter stopped on this input"),
        std::string::npos)
        << out.error().text();
  }
}

// Each integer of the first regression is itself a double, and the forms the
// library used to run on it print its own digits.
TEST(JqExactIntegers, DoublesThemselvesKeepTheirDigits) {
  for (const char* n : {"1790000000000000256", "1152921504606846976", "9223372036854774784",
                        "-9223372036854775808", "18446744073709549568"}) {
    const Doc d = MakeDoc(std::string(R"({"list":[{"taskId":)") + n + R"(,"name":"a"}]})");
    for (const char* expr : {
             ".list | first | .taskId",
             "first(.list[]) | .taskId",
             ".list | last.taskId",
             ".list[0] | if .name == \"a\" then .taskId else 0 end",
             ".list | sort_by(.taskId) | .[0].taskId",
             ".list[0] | to_entries | .[1].value",
             ".list | map(.taskId) | max",
             ".list[0].taskId | tostring",
             "[.list[0].taskId] | @csv",
             ".list[0].taskId + 0",
             ".list[0].taskId * 1",
         }) {
      auto f = JqFilter::Compile(expr);
      ASSERT_TRUE(f.has_value()) << expr;
      auto out = (*f)->Run(json::RawRoot(d.text, d.index));
      ASSERT_TRUE(out.has_value()) << expr << " over " << n << ": " << out.error().text();
      EXPECT_EQ(out->lines, std::vector<std::string>{n}) << expr;
    }
  }
}

// The library computes with doubles: it never sees an input or an expression that
// holds an integer of magnitude 2^53 or more, whatever the result would be. Each
// of these integers is itself a double, which once slipped through.
TEST(JqExactIntegers, LibraryNeverSeesIntegersBeyondDoubles) {
  const std::vector<std::string> wide = {
      "1790000000000000256",           "1152921504606846976", "9223372036854774784",
      "-9223372036854775808",          "9007199254740992",    "-9007199254740992",
      "123456789012345678901234567890"};
  const char* const libraryOnly[] = {
      ".list[0].taskId | tojson",          ".list[0].taskId / 1",
      ".list[] | .name | ascii_upcase",    ".list | .[0:1]",
      "[.list[] | .taskId] | join(\",\")",
  };
  for (const std::string& n : wide) {
    const Doc d = MakeDoc(R"({"list":[{"taskId":)" + n + R"(,"name":"a"}]})");
    for (const char* expr : libraryOnly) {
      for (JqEngine engine : {JqEngine::Auto, JqEngine::Library}) {
        auto f = JqFilter::Compile(expr, engine);
        ASSERT_TRUE(f.has_value()) << expr;
        // A tree holds an integer beyond 64 bits as the double the decoder made
        // of it, which the library then holds exactly; the text still has it.
        for (bool raw : {true, false}) {
          if (!raw && n.size() > 20) continue;
          auto out = raw ? (*f)->Run(json::RawRoot(d.text, d.index)) : (*f)->Run(d.tree);
          ASSERT_FALSE(out.has_value()) << expr << " over " << n << " printed " << Describe(out);
          EXPECT_NE(out.error().text().find("holds an integer of magnitude 2^53 or more"),
                    std::string::npos)
              << out.error().text();
          EXPECT_NE(out.error().text().find("quoll evaluates exactly: "), std::string::npos);
        }
      }
    }
  }
  // A wide integer elsewhere in the text does not stop a filter over a part that
  // holds none; one just below 2^53 is exact for the library.
  const Doc beside =
      MakeDoc(R"({"id":1790000000000000256,"list":[{"name":"a","n":9007199254740991}]})");
  for (const auto& [expr, line] : {std::pair{".[0].name | ascii_upcase", "A"},
                                   std::pair{".[0].n | tojson", "9007199254740991"}}) {
    auto f = JqFilter::Compile(expr);
    ASSERT_TRUE(f.has_value()) << expr;
    const json::RawValue list = *json::RawFind(json::RawRoot(beside.text, beside.index), "list");
    auto out = (*f)->Run(list);
    ASSERT_TRUE(out.has_value()) << expr << ": " << out.error().text();
    EXPECT_EQ(out->lines, std::vector<std::string>{line}) << expr;
  }
  // Integer literals in the expression, wherever the library would read them as
  // numbers; digits inside a string or a comment, and fractions, are no integers.
  const Doc small = MakeDoc(R"({"a":"x"})");
  struct Lit {
    const char* expr;
    bool refused;
  };
  const Lit lits[] = {
      {". as $x | 1790000000000000002", true},
      {"\"\\(9007199254740993)\" | ascii_upcase", true},
      {".a | ascii_upcase, 09007199254740992", true},
      {"\"1790000000000000002\" | ascii_upcase", false},
      {"\"\\\"\\(1) 1790000000000000002\" | ascii_upcase", false},
      {"# 1790000000000000002\n.a | ascii_upcase", false},
      {".a | ascii_upcase, 1.79e18, 9007199254740991", false},
  };
  for (const Lit& l : lits) {
    auto f = JqFilter::Compile(l.expr);
    ASSERT_TRUE(f.has_value()) << l.expr << ": " << f.error().message;
    auto out = (*f)->Run(json::RawRoot(small.text, small.index));
    EXPECT_EQ(!out.has_value(), l.refused) << l.expr << ": " << Describe(out);
    if (!out) {
      EXPECT_NE(out.error().text().find("the expression holds"), std::string::npos);
    }
  }
}

// Numbers by value, whatever their spelling, and integers past 64 bits with
// their digits: each answer is exact (gojq's, which keeps big integers) or the
// run is refused; never digits rounded through a double with success. A tree
// has already lost them, so it is refused where the text is answered.
TEST(JqExactNumbers, AnyMagnitudeAnySpellingExactOrRefused) {
  struct Case {
    const char* doc;
    const char* expr;
    std::vector<std::string> lines;  // empty: refused
  };
  const Case cases[] = {
      {R"({"d":-9223372036854775809})", ".d", {"-9223372036854775809"}},
      {R"({"d":-9223372036854775809})",
       "[.d], {a:.d}",
       {"[-9223372036854775809]", R"({"a":-9223372036854775809})"}},
      {R"({"d":-9223372036854775809})", ".d | tostring", {"-9223372036854775809"}},
      {R"({"d":[18446744073709551616,1,-9223372036854775809]})",
       ".d | sort",
       {"[-9223372036854775809,1,18446744073709551616]"}},
      {R"({"d":18446744073709551616})", ".", {R"({"d":18446744073709551616})"}},
      {R"({"d":18446744073709551616})",
       ".d, -.d, (.d | length)",
       {"18446744073709551616", "-18446744073709551616", "18446744073709551616"}},
      // Digits a double does keep print as before.
      {R"({"d":100000000000000000000,"e":1e300})",
       ".d, .e, [.e]",
       {"100000000000000000000", "1e+300", "[1e+300]"}},
      {R"({"d":1790000000000000002})", ".d == 1790000000000000002.0", {"true"}},
      {R"({"d":1790000000000000002})", ".d == 1.790000000000000002e18", {"true"}},
      {R"({"d":1790000000000000002})", ".d == 1.79e18, .d > 1.79e18", {"false", "true"}},
      {R"({"d":1790000000000000002.0})",
       ".d == 1790000000000000002, .d",
       {"true", "1790000000000000002"}},
      {R"({"list":[{"taskId":1790000000000000001.0},{"taskId":1790000000000000002.0}]})",
       ".list[] | select(.taskId == 1790000000000000002.0)",
       {R"({"taskId":1790000000000000002})"}},
      {R"({"a":[1790000000000000001]})", ".a | contains([1790000000000000001.0])", {"true"}},
      {R"({"a":[1790000000000000001]})", ".a | contains([1790000000000000002.0])", {"false"}},
      {R"({"a":12345678901234567890123})", ".a == 12345678901234567890124", {"false"}},
      {R"({"a":12345678901234567890123})",
       ".a < 12345678901234567890124, .a > 12345678901234567890122, .a == "
       "1.2345678901234567890123e22",
       {"true", "true", "true"}},
      {R"({"a":[12345678901234567890124,12345678901234567890123,1e22]})",
       ".a | sort, unique, max, min",
       {"[1e+22,12345678901234567890123,12345678901234567890124]",
        "[1e+22,12345678901234567890123,12345678901234567890124]", "12345678901234567890124",
        "1e+22"}},
      {R"({"a":12345678901234567890123})", ".a + 1, .a - .a", {"12345678901234567890124", "0"}},
      // Against a double computed past 2^53, which is an integer too.
      {R"({"a":10500000000000001.0})", ".a == 1e15 * 10.5, .a > 1e15 * 10.5", {"false", "true"}},
      // Text read as a number keeps its digits.
      {R"({"s":"1790000000000000001"})", ".s | tonumber", {"1790000000000000001"}},
      {R"({"x":"9007199254740993"})", "first(.x | tonumber)", {"9007199254740993"}},
      {R"({"s":" 12 ","t":"1.5","u":"-0"})",
       "[.s, .t, .u | tonumber], (.t | tonumber | tostring)",
       {"[12,1.5,-0]", "1.5"}},
      // ... and the library, which would round it, gets no such text to read.
      {R"({"s":"1790000000000000001"})", ".s | tonumber | tojson", {}},
      {R"({"s":"[1790000000000000001]"})", ".s | fromjson", {}},
      {R"({"s":"17"})", ".s | tonumber | tojson", {"17"}},
      // Past the largest double, the largest, as the language prints it.
      {R"({"x":1e300})", "first(.x * 1e10)", {"1.7976931348623157e+308"}},
      {R"({"x":1.5})",
       "first(.x * 1e308 * 10), -(.x * 1e308 * 10)",
       {"1.7976931348623157e+308", "-1.7976931348623157e+308"}},
      // Fractions of that size no double holds.
      {R"({"x":9007199254740993.5})", ".x | tojson", {}},
      {R"({"x":9007199254740993.5})", ".x + 1", {}},
  };
  for (const Case& c : cases) {
    const Doc d = MakeDoc(c.doc);
    auto f = JqFilter::Compile(c.expr);
    ASSERT_TRUE(f.has_value()) << c.expr << ": " << f.error().message;
    auto out = (*f)->Run(json::RawRoot(d.text, d.index));
    if (c.lines.empty()) {
      ASSERT_FALSE(out.has_value()) << c.expr << " over " << c.doc << " printed " << Describe(out);
      EXPECT_NE(out.error().text().find("2^53 or more"), std::string::npos) << out.error().text();
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.expr << " over " << c.doc << ": " << out.error().text();
    EXPECT_EQ(out->lines, c.lines) << c.expr << " over " << c.doc;
    // The tree holds those numbers as doubles: exact still, or refused.
    auto tree = (*f)->Run(d.tree);
    if (tree) {
      EXPECT_EQ(tree->lines, c.lines) << c.expr << " over the tree of " << c.doc;
    } else {
      EXPECT_NE(tree.error().text().find("2^53 or more"), std::string::npos) << tree.error().text();
    }
  }
}

// Numbers with more digits than their double keeps (a fraction of magnitude
// 2^53 or more, a long mantissa of any magnitude, either sign, any spelling):
// compared by their exact values and printed with their own digits where the
// number leaves the filter unchanged; every form that would compute with the
// double instead is refused. The same rule holds for literals and for text
// read as a number.
TEST(JqExactNumbers, DigitsNoDoubleKeepsCompareExactlyOrAreRefused) {
  const std::string doc =
      R"({"x":1790000000000000001,"g":1790000000000000001.5,"e":1.7900000000000000015e18,)"
      R"("n":-1790000000000000001.5,"m":0.1000000000000000055511151231257827,)"
      R"("t":1.0000000000000000001e-30,"s":"1790000000000000001.5",)"
      R"("list":[{"id":"a","v":1790000000000000001.5}]})";
  struct Case {
    const char* expr;
    std::vector<std::string> lines;  // empty: refused
  };
  const Case cases[] = {
      {"[.list[] | select(.v > 1790000000000000001) | .id]", {R"(["a"])"}},
      {"[.x < .g, .x == .g, .x > .g]", {"[true,false,false]"}},
      {"[.g == .g, .g == .e, .g != .e, .g < .g, .n < -1790000000000000001]",
       {"[true,true,false,false,true]"}},
      {"[.x, .g] | sort", {"[1790000000000000001,1790000000000000001.5]"}},
      {"[.g, .x, .e, .n] | sort",
       {"[-1790000000000000001.5,1790000000000000001,"
        "1790000000000000001.5,1790000000000000001.5]"}},
      {"[.g, .e, .x] | unique", {"[1790000000000000001,1790000000000000001.5]"}},
      {"[.g, .x] | max, min", {"1790000000000000001.5", "1790000000000000001"}},
      {"[{k:.g},{k:.x},{k:.e}] | group_by(.k) | map(length)", {"[1,2]"}},
      {"[{k:.g,i:1},{k:.x,i:2}] | min_by(.k).i, max_by(.k).i, (sort_by(.k) | map(.i))",
       {"2", "1", "[2,1]"}},
      {".g, .e, .n, .m, .t",
       {"1790000000000000001.5", "1790000000000000001.5", "-1790000000000000001.5",
        "0.1000000000000000055511151231257827", "1.0000000000000000001e-30"}},
      {".list", {R"([{"id":"a","v":1790000000000000001.5}])"}},
      {"[.g, -.g, (.n | length), -.m]",
       {"[1790000000000000001.5,-1790000000000000001.5,1790000000000000001.5,"
        "-0.1000000000000000055511151231257827]"}},
      {".g | tostring", {"1790000000000000001.5"}},
      {"[.g, .m] | @csv", {"1790000000000000001.5,0.1000000000000000055511151231257827"}},
      // A double in the filter is its exact value: 0.1's is
      // 0.1000000000000000055511151231257827021..., 1e-30's 1.00000000000000008333...e-30.
      {"[.m == 0.1, .m < 0.1, .t < 1e-30, .t > 1e-31]", {"[false,true,true,true]"}},
      {".m | [. == 0.1000000000000000055511151231257827, . < "
       "0.10000000000000000555111512312578271]",
       {"[true,true]"}},
      {"[.list[] | select(.v > 1790000000000000001.4) | .id]", {R"(["a"])"}},
      {".s | tonumber | [., . == 1790000000000000001.5, . > 1790000000000000001]",
       {"[1790000000000000001.5,true,true]"}},
      {"[.g] | contains([1790000000000000001.5]), index(1790000000000000001.5)", {"true", "0"}},
      // Forms that would compute with the double.
      {".g | floor", {}},
      {".g | tojson", {}},
      {".m | @text", {}},
      {".m + 0", {}},
      {".g * 1", {}},
      {".s | tonumber | tojson", {}},
      {"limit(.m; 1)", {}},
  };
  const Doc d = MakeDoc(doc);
  for (const Case& c : cases) {
    auto f = JqFilter::Compile(c.expr);
    ASSERT_TRUE(f.has_value()) << c.expr << ": " << f.error().message;
    auto out = (*f)->Run(json::RawRoot(d.text, d.index));
    if (c.lines.empty()) {
      ASSERT_FALSE(out.has_value()) << c.expr << " printed " << Describe(out);
      EXPECT_NE(out.error().text().find("more digits than a double keeps"), std::string::npos)
          << out.error().text();
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.expr << ": " << out.error().text();
    EXPECT_EQ(out->lines, c.lines) << c.expr;
  }
  // Numbers a double keeps print and compute as before, through either engine.
  const Doc kept =
      MakeDoc(R"({"a":0.1,"b":1.5e300,"c":0.30000000000000004,"d":1.50000000000000000000})");
  for (JqEngine engine : {JqEngine::Auto, JqEngine::Library}) {
    auto f = JqFilter::Compile("[.a, .b, .c, .d], (.a | tostring), (.c | tojson), .a + .d", engine);
    ASSERT_TRUE(f.has_value());
    auto out = (*f)->Run(json::RawRoot(kept.text, kept.index));
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->lines, (std::vector<std::string>{"[0.1,1.5e+300,0.30000000000000004,1.5]", "0.1",
                                                    "0.30000000000000004", "1.6"}));
  }
}

TEST(JqLibraryBuiltins, InputDebugAndHaltGiveResultsNotCrashes) {
  const json::Value in = *json::Decode(R"({"a":[1,"<x>"]})");
  struct Case {
    const char* expr;
    std::string outcome;
  };
  // There is never a second input, so `input` stops with "break", `[inputs]` is an empty array and
  // `first(inputs)` yields no line at all. halt_error exits with 5 unless given a status; it
  // writes a string as it is, other values as JSON with a line feed, and nothing for null. `1,
  // halt, 2` keeps the line printed before the halt and never reaches the 2.
  const Case cases[] = {
      {"input", "error: break"},
      {"[inputs]", "line: []\n"},
      {"first(inputs)", ""},
      {"debug | .a[0]", "line: 1\ndebug: [\"DEBUG:\",{\"a\":[1,\"\\u003cx\\u003e\"]}]\n"},
      {"\"bye\\n\" | halt_error", "halt 5: bye\n"},
      {".a | halt_error(3)", "halt 3: [1,\"\\u003cx\\u003e\"]\n"},
      {"1, halt, 2", "line: 1\nhalt 0: "},
      {"null | halt_error(1)", "halt 1: "},
  };
  for (const Case& c : cases) {
    auto f = JqFilter::Compile(c.expr);
    ASSERT_TRUE(f.has_value()) << c.expr << ": " << f.error().message;
    EXPECT_EQ(Describe((*f)->Run(in)), c.outcome) << c.expr;
  }
  // Module directives must be refused when compiling, not when run. The third one stands behind a
  // space and a comment, so looking only at the first characters of the expression would miss it.
  for (const char* expr : {"include \"x\"; .", "import \"x\" as y; .",
                           " # c\nimport \"x\" as $d; .", "module {a: 1}; ."}) {
    auto f = JqFilter::Compile(expr);
    ASSERT_FALSE(f.has_value()) << expr;
    EXPECT_NE(f.error().message.find("not supported"), std::string::npos) << f.error().message;
  }
}

TEST(JqLibraryBuiltins, EnvironmentHidesOnlyTheApiKey) {
  ::setenv("QUOLL_API_KEY", "sekrit", 1);
  ::setenv("QUOLL_JQ_TEST_OTHER", "kept", 1);
  // The environment can be read as $ENV and through the env builtin, so both are tried. A hidden
  // variable reads as null, just like one that is not set, and the third variable shows that the
  // rest stay visible.
  auto f = JqFilter::Compile("$ENV.QUOLL_API_KEY, env.QUOLL_API_KEY, $ENV.QUOLL_JQ_TEST_OTHER");
  ASSERT_TRUE(f.has_value());
  auto out = (*f)->Run(json::Value());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->lines, (std::vector<std::string>{"null", "null", "kept"}));
  // The key is hidden from the filter only: the process itself must still find it after the run.
  const char* key = std::getenv("QUOLL_API_KEY");
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key, "sekrit");
  ::unsetenv("QUOLL_API_KEY");
  ::unsetenv("QUOLL_JQ_TEST_OTHER");
}

// Expressions far beyond what scripts write are not the evaluator's: they must
// neither be taken nor exhaust the stack while being looked at.
TEST(JqOwnEvaluator, DeepOrLongExpressionsAreLeftToTheLibrary) {
  const std::string deep = std::string(5000, '(') + "." + std::string(5000, ')');
  const std::string manyTries = ".a" + std::string(1000000, '?');
  std::string longChainText;
  for (int i = 0; i < 5000; ++i) longChainText += ".a";
  const std::string& longChain = longChainText;
  std::string deepIf;
  std::string deepCalls;
  for (int i = 0; i < 5000; ++i) {
    deepIf += "if . then ";
    deepCalls += "first(-";
  }
  deepIf += "1";
  deepCalls += "1";
  for (int i = 0; i < 5000; ++i) {
    deepIf += " else 2 end";
    deepCalls += ")";
  }
  for (const std::string* e : std::initializer_list<const std::string*>{
           &deep, &manyTries, &longChain, &deepIf, &deepCalls}) {
    EXPECT_FALSE(json::PathFilter::Parse(*e).has_value());
  }
}

}  // namespace
}  // namespace quoll::output
