// Steps the commands share: groups built when first reached, the id required
// under both key spellings, and the config save step's refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/root.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/save.hpp"
#include "commands/shared/tree.hpp"
#include "config/config.hpp"
#include "json/codec.hpp"
#include "memory_fs.hpp"
#include "memory_runtime.hpp"

namespace quoll::commands {
namespace {

// The builders take no arguments, so they record their calls here. A test that reads the list has
// to clear it first.
std::vector<std::string> built;

// The name is recorded when the command is built, not when it is run, which is what lets the tests
// see lazy building.
std::unique_ptr<cli::Command> Child(const char* name) {
  built.push_back(name);
  return shared::NewLeaf({.use = name});
}
std::unique_ptr<cli::Command> newFirst() { return Child("first"); }
std::unique_ptr<cli::Command> newSecond() { return Child("second"); }

TEST(NewGroup, BuildsItsSubcommandsOnceWhenFirstReachedInTheGivenOrder) {
  built.clear();
  auto group = shared::NewGroup("g", "A group", {newSecond, newFirst});
  EXPECT_EQ(group->use, "g");
  EXPECT_EQ(group->short_help, "A group");
  EXPECT_FALSE(group->run);
  // Has to come before the first call of commands(), because that call runs the builders.
  EXPECT_TRUE(built.empty());
  ASSERT_EQ(group->commands().size(), 2u);
  EXPECT_EQ(group->commands()[0]->Name(), "second");
  EXPECT_EQ(group->commands()[0]->parent(), group.get());
  // A second call must not build again: the list below would then hold four names instead of two.
  group->commands();
  EXPECT_EQ(built, (std::vector<std::string>{"second", "first"}));
}

// Start-up pays for the root and the top groups only: every group below the
// root still holds its pending builder.
TEST(NewGroup, TheRootBuildsNoCommandBelowItsGroups) {
  auto root = newRootCommand();
  std::vector<std::string> pending;
  for (const auto& c : root->commands()) {
    // Looks at the pending builder without calling commands() on the group, which would run it.
    // Commands without such a builder are passed over.
    if (c->lazy_commands) pending.push_back(c->Name());
  }
  EXPECT_EQ(pending, (std::vector<std::string>{"auth", "config", "project", "task"}));
}

constexpr const char* kPath = testing::kMemoryConfigPath;

class StepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = testing::MemoryRuntime(files, config::defaultConfig(), "prod");
    // The tests use the runtime without checking it. A fatal failure in SetUp makes GoogleTest
    // skip the test body.
    ASSERT_NE(runtime, nullptr);
  }

  // Declared before the runtime, so it is destroyed after it.
  testing::MemoryFileSystem files;
  std::shared_ptr<shared::Runtime> runtime;
};

TEST_F(StepTest, PutRequiredIDTakesTheFlagOverTheBodyAndNeedsOneSpelling) {
  struct Case {
    std::string name;
    shared::KeyPair keys;
    std::string flag;
    std::string body;
    std::string want;  // the body after, or "" when the id is missing
  };
  // A flag that is not blank is trimmed at its ends only, so "p 1" keeps its inner space, and it
  // is written under both spellings. With a blank flag the body stays as it came: one spelling is
  // enough and the other is not added. Null counts as missing, but 0 does not.
  const Case cases[] = {
      {"flag trimmed, both spellings", shared::kTaskIDKeys, " t1 ", "{}",
       R"({"taskId":"t1","task_id":"t1"})"},
      {"flag replaces the body's", shared::kTaskIDKeys, "t2", R"({"taskId":"x","n":1})",
       R"({"n":1,"taskId":"t2","task_id":"t2"})"},
      {"blank flag keeps the body's", shared::kTaskIDKeys, " \t", R"({"task_id":"b"})",
       R"({"task_id":"b"})"},
      {"any value but null names it", shared::kTaskIDKeys, "", R"({"taskId":null,"task_id":0})",
       R"({"taskId":null,"task_id":0})"},
      {"null is missing", shared::kTaskIDKeys, "", R"({"taskId":null})", ""},
      {"other id's keys do not count", shared::kProjectIDKeys, "", R"({"taskId":"t"})", ""},
      {"project keys", shared::kProjectIDKeys, "p 1", "{}",
       R"({"projectId":"p 1","project_id":"p 1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::Decode(c.body);
    ASSERT_TRUE(parsed.has_value());
    json::Object body = parsed->as_object();
    // The flag name follows from the key pair, so the expected message and hint below fit either
    // id.
    const std::string flag = c.keys.camel == "taskId" ? "task-id" : "project-id";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Status st = shared::PutRequiredID(*runtime, "quoll x", body, c.keys, flag, c.flag);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    if (!c.want.empty()) {
      EXPECT_TRUE(st.has_value());
      EXPECT_EQ(err, "");
      EXPECT_EQ(json::Encode(json::Value(body)), c.want);
      // The checks after this are for the refusal alone, which prints its own envelope on standard
      // error and returns exit status 2.
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().exit_code(), 2);
    auto env = json::Decode(err);
    ASSERT_TRUE(env.has_value()) << err;
    const json::Value* e = env->find("error");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->find("message")->as_string(), flag + " is required");
    EXPECT_EQ(e->find("hint")->as_string(),
              "use --" + flag + " or --file/--data with " + std::string(c.keys.camel));
    EXPECT_EQ(json::Encode(*e->find("input")), R"({")" + flag + R"(":""})");
  }
}

// A change that refuses is the command's to report: nothing is printed,
// written or kept, and the error carries no exit status of a printed envelope.
TEST_F(StepTest, SaveConfigReturnsARefusalOfTheChangeUnprintedAndChangesNothing) {
  // A copy taken before the call, to compare with the file afterwards.
  const std::string disk = files.files[kPath];
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status st = shared::SaveConfig("quoll x", *runtime, [](config::Manager& m) -> Status {
    // The profile is added before the refusal on purpose: a half-made change must reach neither
    // the file nor the manager the runtime goes on using.
    m.UpsertProfile("new", config::defaultProfile());
    return Fail("no such profile");
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "no such profile");
  // An exit status would mark the error as already printed, as with the missing id above. Without
  // one, the caller knows that it still has to report it.
  EXPECT_FALSE(st.error().exit_code().has_value());
  EXPECT_EQ(files.files[kPath], disk);
  EXPECT_FALSE(runtime->ConfigManager->GetProfile("new").second);
  // The lock on the config has to be released on the refusal path too, or a later save would find
  // it held.
  EXPECT_EQ(files.locksHeld, 0);
}

}  // namespace
}  // namespace quoll::commands
