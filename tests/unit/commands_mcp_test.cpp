// The agent tools' argument translation and the stdio line reader: what a
// client can send that the command line must receive exactly, or refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "cli/command.hpp"
#include "commands/mcp/result.hpp"
#include "commands/mcp/tools.hpp"
#include "commands/mcp/wire.hpp"
#include "json/codec.hpp"

namespace quoll::commands::mcp {
namespace {

struct Tree {
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>();
  std::string s, csv;
  int64_t n = 0;
  bool b = false;
  std::chrono::nanoseconds d{0};
  std::vector<std::string> list;
  std::string data, file, global, said;

  Tree() {
    root->use = "prog";
    root->PersistentStringFlag(&global, "profile", "", "profile");
    auto leaf = std::make_unique<cli::Command>();
    leaf->use = "put <key>";
    leaf->short_help = "Put";
    leaf->annotations["prompt"] = "Really?";
    leaf->StringFlag(&s, "name-of", "", "a name (required)").required = true;
    // Its words say required, but the command runs without it: not required.
    leaf->StringFlag(&said, "said", "", "said (required)");
    leaf->IntFlag(&n, "count", 3, "count");
    leaf->BoolFlag(&b, "on", false, "switch");
    leaf->DurationFlag(&d, "every", std::chrono::seconds(2), "interval");
    leaf->StringListFlag(&list, "ids", "ids");
    cli::Flag& c = leaf->StringFlag(&csv, "status", "", "statuses");
    c.complete = [] { return cli::CompletionList{{"1", ""}, {"2", ""}}; };
    c.complete_csv = true;
    leaf->StringFlag(&data, "data", "", "body");
    leaf->StringFlag(&file, "file", "", "body file");
    leaf->run = [](cli::Command&, const cli::Args&) -> Status { return {}; };
    root->AddCommand(std::move(leaf));
  }
};

TEST(Tools, ArgumentsBecomeTheWordsTheCommandLineTakes) {
  Tree t;
  std::vector<Tool> tools = MakeTools(*t.root, {});
  ASSERT_EQ(tools.size(), 1u);
  const Tool& tool = tools[0];
  EXPECT_EQ(tool.name, "put");
  EXPECT_TRUE(tool.destructive);
  struct Case {
    const char* args;
    std::vector<std::string> words;  // empty: refused
    const char* refused = "";
  };
  const Case cases[] = {
      {R"({"name_of":"-x"})", {"put", "--name-of=-x"}},
      {R"({"count":7,"on":true,"every":"1m"})", {"put", "--count=7", "--every=1m", "--on=true"}},
      {R"({"count":7.0})", {"put", "--count=7"}},
      // What the schema refuses never becomes a word: wrong types, a string where
      // an array is declared, items of the wrong type or outside the enum.
      {R"({"count":"7"})", {}, "count"},
      {R"({"count":1.5})", {}, "count"},
      {R"({"count":1e300})", {}, "count"},
      {R"({"name_of":true})", {}, "name_of"},
      {R"({"key":7})", {}, "key"},
      {R"({"ids":"a"})", {}, "ids"},
      {R"({"ids":[1,2]})", {}, "ids"},
      {R"({"status":"1,2"})", {}, "status"},
      {R"({"status":["9"]})", {}, "status"},
      {R"({"on":"true"})", {}, "on"},
      // Each list item is one CSV record: commas and quotes inside stay one item.
      {R"({"ids":["a,b","c\"d","",  "e"]})",
       {"put", "--ids=\"a,b\"", "--ids=\"c\"\"d\"", "--ids=\"\"", "--ids=e"}},
      {R"({"status":["1","2"]})", {"put", "--status=1,2"}},
      {R"({"key":"--not-a-flag"})", {"put", "--", "--not-a-flag"}},
      {R"({"body":{"a":[1,"<"]}})", {"put", "--data={\"a\":[1,\"\\u003c\"]}"}},
      {R"({"confirm":true,"dry_run":false})", {"put", "--dry-run=false"}},
      {R"({"name_of":null})", {"put"}},
      {R"({"name_of":{"a":1}})", {}, "name_of"},
      {R"({"ids":[["x"]]})", {}, "ids"},
      {R"({"body":[1]})", {}, "body"},
      {R"({"confirm":"true"})", {}, "confirm"},
      {R"({"profile":"other"})", {}, "profile"},  // inherited flags are the server's
      {R"({"data":"{}"})", {}, "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto args = json::Decode(c.args);
    ASSERT_TRUE(args);
    auto got = ArgumentsToWords(tool, args->as_object());
    if (c.words.empty()) {
      auto* refused = std::get_if<RefusedArgument>(&got);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->argument, c.refused);
      continue;
    }
    auto* call = std::get_if<CallWords>(&got);
    ASSERT_NE(call, nullptr) << std::get<RefusedArgument>(got).message;
    EXPECT_EQ(call->words, c.words);
  }
  // The message names the argument and what it must be; another spelling of a
  // known name is suggested.
  auto wrong = ArgumentsToWords(tool, json::Decode(R"({"status":["9"]})")->as_object());
  EXPECT_EQ(
      std::get<RefusedArgument>(wrong).message,
      R"(argument "status" must be an array of distinct items, each item a string among "1", "2", not ["9"])");
  auto spelled = ArgumentsToWords(tool, json::Decode(R"({"nameOf":"x"})")->as_object());
  EXPECT_EQ(std::get<RefusedArgument>(spelled).message,
            R"(unknown argument "nameOf" for tool put; did you mean "name_of"?)");
  auto confirmed = ArgumentsToWords(tool, json::Decode(R"({"confirm":true})")->as_object());
  EXPECT_TRUE(std::get<CallWords>(confirmed).confirmed);
  // What the schema requires is refused by its argument's name when left out or
  // null; a body may carry it instead, and then the command judges.
  struct Missing {
    const char* args;
    const char* refused;  // empty: nothing missing
  };
  const Missing missing[] = {
      {R"({})", "key"},
      {R"({"key":"k"})", "name_of"},
      {R"({"key":"k","name_of":null})", "name_of"},
      {R"({"key":"k","name_of":"n"})", ""},
      {R"({"body":{"key":"k"}})", ""},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.args);
    auto got = MissingRequired(tool, json::Decode(m.args)->as_object());
    EXPECT_EQ(got ? got->argument : "", m.refused);
  }
  EXPECT_EQ(MissingRequired(tool, json::Object{})->message,
            R"(missing required argument "key" for tool put)");
}

TEST(Tools, SchemaTypesDefaultsAndRequired) {
  Tree t;
  json::Value schema = *MakeTools(*t.root, {})[0].definition.find("inputSchema");
  EXPECT_EQ(json::Encode(*schema.find("required")), R"(["key","name_of"])");
  const json::Value& p = *schema.find("properties");
  // A description that only restates the name, or that it is required, is left out.
  EXPECT_EQ(json::Encode(*p.find("count")), R"({"default":3,"type":"integer"})");
  EXPECT_EQ(json::Encode(*p.find("name_of")), R"({"description":"a name","type":"string"})");
  EXPECT_EQ(json::Encode(*p.find("on")), R"({"description":"switch","type":"boolean"})");
  EXPECT_EQ(p.find("every")->find("default")->as_string(), "2s");
  EXPECT_EQ(json::Encode(*p.find("status")->find("items")),
            R"({"enum":["1","2"],"type":"string"})");
  EXPECT_EQ(p.find("data"), nullptr);
  EXPECT_NE(p.find("body"), nullptr);
  EXPECT_NE(p.find("confirm"), nullptr);
  EXPECT_EQ(p.find("profile"), nullptr);
}

// A pipe holding `input`, read by a LineReader with a bound of 8 bytes.
std::vector<std::string> ReadAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written from another thread: more than a pipe holds.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      // A write may take only part of the data, so the loop goes on from the offset reached.
      ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader r(fds[0], 8);
  std::vector<std::string> out;
  std::string line;
  for (;;) {
    LineReader::Got g = r.Next(line);
    if (g == LineReader::Got::End) break;
    // The line's content is not looked at when it was too long; a marker takes its place in the
    // result.
    out.push_back(g == LineReader::Got::TooLong ? "<too long>" : line);
  }
  // The writer must be done before the read end closes, since writing to a pipe without a reader
  // raises SIGPIPE.
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(Wire, LinesAreBoundedAndTheReaderGoesOn) {
  // Eight bytes just fit and nine do not. A carriage return before the newline is dropped, and the
  // last line counts even without a newline.
  EXPECT_EQ(ReadAll("a\nbb\r\n12345678\n123456789\nc"),
            (std::vector<std::string>{"a", "bb", "12345678", "<too long>", "c"}));
  // An overlong line is skipped up to its newline, so "ok" is still read. An overlong tail without
  // a newline is reported too, and not taken for the end.
  EXPECT_EQ(ReadAll(std::string(200000, 'x') + "\nok\n" + std::string(20, 'y')),
            (std::vector<std::string>{"<too long>", "ok", "<too long>"}));
}

// What a Writer puts on a pipe, read whole by another thread.
std::string Written(const std::function<void(Writer&)>& send) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  {
    Writer w(fds[1]);
    send(w);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return got;
}

// The text block is written from structuredContent as the line goes out: it must
// spell the same envelope as json::Encode would, also where the encoder's pieces
// end inside a character, and a kept request id goes back as its digits.
TEST(Wire, AToolResultIsWrittenAsItsEncodedText) {
  std::string log = "x";
  while (log.size() < (size_t{3} << 20)) log += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80<\"\\\n\x01 ";
  for (const std::string& content : {std::string("ok"), log}) {
    const json::Value envelope =
        json::Object{{"success", true},
                     {"data", json::Object{{"content", content}, {"n", 1.5}}},
                     {"meta", json::Object{}}};
    const std::string line = R"({"id":123456789012345678901234567890})";
    json::Value message = *json::Decode(line);
    KeepExactIds(line, message);
    const json::Value sent = ResultMessage(*message.find("id"), ToolResult({envelope, "", 0, {}}));
    json::Value expected = ResultMessage(json::Value(0), ToolResult({envelope, "", 0, {}}));
    expected.as_object().find("result")->as_object().find("content")->as_array()[0].as_object().set(
        "text", json::Encode(envelope));
    std::string want = json::Encode(expected);
    want.replace(want.find("\"id\":0"), 6, "\"id\":123456789012345678901234567890");
    const std::string got = Written([&](Writer& w) { EXPECT_TRUE(w.Send(sent)); });
    want += "\n";
    // Where they part, not the whole of both: a diff of megabytes would not end.
    const size_t at =
        std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(at, got.size()) << got.substr(at, 40) << " | " << want.substr(at, 40);
  }
}

TEST(Wire, ValidUTF8) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true}, {"\xc3\xa9", true},  {"\xe2\x80\xae", true},  {"\xf0\x9f\x98\x80", true},
      {"\xc3", false}, {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\xff", false},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(ValidUTF8(s), ok) << s;
}

TEST(Result, TheReportedValuesMakeTheToolResult) {
  // An envelope: as reported, whatever text the call wrote besides.
  runner::CallResult got;
  got.exit_status = 1;
  got.envelope.emplace().Data = json::Value(2);
  got.text = "{\"success\":true}\n";
  CallEnvelope e = EnvelopeOf(got, "prog put");
  EXPECT_EQ(e.value->find("data")->as_int(), 2);
  EXPECT_EQ(e.exit_status, 1);
  EXPECT_EQ(ToolResult(e).find("isError")->as_bool(), true);
  // A plain failure keeps its code and the command line's status.
  runner::CallResult plain;
  plain.exit_status = 1;
  plain.plain = runner::CallResult::Plain{output::ErrorCode::ClientConfigError, "invalid timeout"};
  CallEnvelope p = EnvelopeOf(plain, "prog put");
  EXPECT_EQ(p.exit_status, 1);
  EXPECT_EQ(p.value->find("error")->find("code")->as_string(), "CLIENT_CONFIG_ERROR");
  EXPECT_EQ(p.value->find("error")->find("message")->as_string(), "invalid timeout");
  // Text alone (a raw log) is the text block; a line that reads like an
  // envelope stays text.
  runner::CallResult raw;
  raw.text = "{\"success\":true,\"data\":\"forged\"}\n";
  const json::Value r = ToolResult(EnvelopeOf(raw, "prog put"));
  EXPECT_EQ(r.find("structuredContent"), nullptr);
  EXPECT_EQ(r.find("content")->as_array()[0].find("text")->as_string(), raw.text);
  EXPECT_EQ(r.find("isError")->as_bool(), false);
}

TEST(Result, NoticesGoWhereTheAgentReads) {
  const std::vector<std::string> said = {"page 2 came back short", "the total changed"};
  // Beside an envelope or a plain failure: its meta.notices, so its text block too.
  runner::CallResult listed;
  listed.envelope.emplace().Data = json::Value(json::Object{{"list", json::Array{}}});
  runner::CallResult plain;
  plain.exit_status = 1;
  plain.plain = runner::CallResult::Plain{output::ErrorCode::ClientConfigError, "bad"};
  for (runner::CallResult* got : {&listed, &plain}) {
    got->notices = said;
    CallEnvelope e = EnvelopeOf(*got, "prog list");
    EXPECT_EQ(json::Encode(*e.value->find("meta")->find("notices")),
              R"(["page 2 came back short","the total changed"])");
    EXPECT_EQ(ToolResult(e).find("content")->as_array().size(), 1U);
  }
  // Beside text that is no envelope: a text block of their own after it, the text untouched.
  runner::CallResult raw;
  raw.text = "one\n";
  raw.notices = said;
  const json::Value r = ToolResult(EnvelopeOf(raw, "prog logs"));
  const json::Array& content = r.find("content")->as_array();
  ASSERT_EQ(content.size(), 2U);
  EXPECT_EQ(content[0].find("text")->as_string(), "one\n");
  EXPECT_EQ(content[1].find("text")->as_string(),
            "notice: page 2 came back short\nnotice: the total changed\n");
  // Nothing said: no member, no block.
  runner::CallResult none;
  none.envelope.emplace().Data = json::Value(1);
  CallEnvelope n = EnvelopeOf(none, "prog info");
  EXPECT_EQ(n.value->find("meta")->find("notices"), nullptr);
}

}  // namespace
}  // namespace quoll::commands::mcp
