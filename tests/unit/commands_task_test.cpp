// Pure input helpers of the task commands and the path-segment escaping they use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/task/internal.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
#include "output/output.hpp"

namespace {

using quoll::commands::shared::EscapePathSegment;
using quoll::commands::task_cmd::normalizeTaskIDs;
using quoll::commands::task_cmd::taskIDBody;
namespace json = quoll::json;

TEST(TaskIDBody, TrimsTheIdIntoASingleKeyBody) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"t1", "t1"},
      {" t1 ", "t1"},
      {"\tt 1\n", "t 1"},                // inner blanks stay
      {"\xc2\xa0t1\xe3\x80\x80", "t1"},  // Unicode spaces count as white space
  };
  for (const auto& c : cases) {
    auto body = taskIDBody(c.in);
    ASSERT_TRUE(body.has_value()) << c.in;
    EXPECT_EQ(*body, (json::Object{{"task_id", json::Value(c.want)}})) << c.in;
  }
}

TEST(TaskIDBody, BlankIdIsAnError) {
  for (std::string in : {"", "  ", "\t\n", "\xe3\x80\x80"}) {
    auto body = taskIDBody(in);
    ASSERT_FALSE(body.has_value()) << '"' << in << '"';
    EXPECT_EQ(body.error().text(), "task-id is required");
  }
}

TEST(NormalizeTaskIDs, SplitsTrimsAndKeepsOrderAndDuplicates) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"t1"}, {"t1"}},
      {{"t1", "t2", "t3"}, {"t1", "t2", "t3"}},
      // An item may still hold commas (a quoted CSV field): split again.
      {{"a", "b,c"}, {"a", "b", "c"}},
      // Two occurrences of the flag: " t1 ", "", "t2" then "t1".
      {{" t1 ", "", "t2", "t1"}, {"t1", "t2", "t1"}},
      {{",,x,, y ,"}, {"x", "y"}},
      {{"t1", "t1"}, {"t1", "t1"}},
  };
  for (const auto& c : cases) {
    auto got = normalizeTaskIDs(c.in);
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.in);
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(NormalizeTaskIDs, NothingLeftIsAnError) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {" ", " "},
      {",", " , ,"},
  };
  for (const auto& in : cases) {
    auto got = normalizeTaskIDs(in);
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(in);
    EXPECT_EQ(got.error().text(), "task-ids is required");
  }
}

TEST(BatchFailure, NoItemDoneIsAFailureWithTheStatusTheItemsShare) {
  struct Case {
    const char* data;
    int exit;  // 0: not a failure
    const char* code;
    const char* detail;
  };
  const Case cases[] = {
      // Three "not found" items end as one would (3); the message is theirs.
      {R"({"deleted":[],"failed":[)"
       R"({"taskId":"t1","code":1000404,"msg":"x","msgEn":"Task Not Found"},)"
       R"({"taskId":"t2","code":"1000404","msgEn":"Task Not Found"},)"
       R"({"taskId":"t3","code":1000404,"msgEn":"Task Not Found"}],"total":3})",
       3, "NOT_FOUND", "Task Not Found"},
      {R"({"deleted":[],"failed":[{"code":1000409,"msgEn":"Task is already running"}]})", 5,
       "CONFLICT", "Task is already running"},
      // Different reasons: the general status, no common message.
      {R"({"deleted":[],"failed":[{"code":1000404,"msgEn":"Task Not Found"},)"
       R"({"code":1000409,"msgEn":"Task is already running"}]})",
       1, "BATCH_FAILED", ""},
      // Items without a code or not even objects still fail the batch.
      {R"({"deleted":[],"failed":[{"msg":"boom"},"t9"]})", 1, "BATCH_FAILED", ""},
      {R"({"deleted":[],"failed":[{"code":"200"}]})", 1, "BATCH_FAILED", ""},
      // Anything done, or nothing failed, or a shape we do not know: as sent.
      {R"({"deleted":["t1"],"failed":[{"code":1000404,"msgEn":"Task Not Found"}]})", 0, "", ""},
      {R"({"deleted":[],"failed":[]})", 0, "", ""},
      {R"({"failed":[{"code":1000404,"msgEn":"Task Not Found"}]})", 0, "", ""},
      {R"({"deleted":"","failed":[{"code":1000404}]})", 0, "", ""},
      {R"({"deleted":[],"failed":{"t1":"x"}})", 0, "", ""},
      {R"([])", 0, "", ""},
  };
  for (const Case& c : cases) {
    auto data = json::Decode(c.data);
    ASSERT_TRUE(data.has_value()) << c.data;
    auto info = quoll::commands::task_cmd::BatchFailure(&*data, "deleted");
    if (c.exit == 0) {
      EXPECT_FALSE(info.has_value()) << c.data;
      continue;
    }
    ASSERT_TRUE(info.has_value()) << c.data;
    EXPECT_EQ(info->Code, c.code) << c.data;
    EXPECT_EQ(info->Detail, c.detail) << c.data;
    EXPECT_TRUE(info->Message.starts_with("no task was deleted: ")) << info->Message;
    quoll::output::Envelope env;
    env.Meta.Status = 200;
    env.Error = *info;
    EXPECT_EQ(quoll::output::exitCodeFromEnvelope(env), c.exit) << c.data;
  }
  EXPECT_FALSE(quoll::commands::task_cmd::BatchFailure(nullptr, "stopped").has_value());
}

TEST(EscapePathSegment, EncodesEverythingOutsideTheSegmentSet) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"task_01-A.b~", "task_01-A.b~"},
      {"$&+:=@", "$&+:=@"},
      {"a/b c", "a%2Fb%20c"},
      {" t1 ", "%20t1%20"},
      {";,?#%", "%3B%2C%3F%23%25"},
      {"\"'<>[]{}|\\^`!*()", "%22%27%3C%3E%5B%5D%7B%7D%7C%5C%5E%60%21%2A%28%29"},
      {"\xc3\xa9", "%C3%A9"},  // each byte of a non-ASCII character
      {std::string("a\0b", 3), "a%00b"},
      {"\x7f\xff", "%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
  }
}

}  // namespace
