// Commands that change config.yaml, run in-process on a file system in memory:
// a save that fails is reported as CONFIG_SAVE_FAILED and changes nothing, in
// memory or on disk. And the confirmation prompt, on pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "commands/auth/auth.hpp"
#include "commands/config/config.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "config/config.hpp"
#include "json/codec.hpp"
#include "memory_fs.hpp"
#include "memory_runtime.hpp"

namespace quoll::commands {
namespace {

// These tests run whole command groups against a runtime built on in-memory files and a fake
// keyring, then compare the exit status, the output, the file text and the loaded configuration.
// The base fixture rebuilds all of that state in SetUp, and the tests call SetUp again between
// table rows so that no row sees what another left behind. The derived fixture adds a pipe for
// input and a temporary file for output. There a test types an answer, asks for confirmation, and
// then reads back both the printed text and the input that was left over.
constexpr const char* kPath = testing::kMemoryConfigPath;

using Outcome = testing::CommandOutcome;

// The two fallbacks differ so that a failed comparison tells them apart: "<not json>" for text
// that is no JSON object, an empty string for an object without an error code.
std::string ErrorCode(const std::string& envelope) {
  auto v = json::Decode(envelope);
  if (!v || !v->is_object()) return "<not json>";
  const json::Value* e = v->find("error");
  if (e == nullptr || !e->is_object() || e->find("code") == nullptr) return "";
  return e->find("code")->as_string();
}

class LocalCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Assigning a fresh object also clears the failure switches, so a test must set its switches
    // after SetUp and not before.
    files = {};
    keyring = {};
    config::FileConfig cfg = config::defaultConfig();
    cfg.Profiles["other"] = config::defaultProfile();
    // The key starts in the file so that logout, and a login that moves the key to the keyring,
    // have something to remove from disk. The working run below relies on this when it expects the
    // file to change.
    cfg.Profiles["prod"].APIKey = "old-key";
    runtime = testing::MemoryRuntime(files, cfg, "prod");
    ASSERT_NE(runtime, nullptr);
    runtime->Profile = runtime->ConfigManager->GetProfile("prod").first;
    // The runtime holds a plain pointer to the fixture's keyring, so the keyring must outlive it.
    // Resetting the keyring by assignment keeps its address the same.
    runtime->keyring = &keyring;
  }
  void TearDown() override { runtime.reset(); }

  // Takes ownership of the group and destroys it on return, so flag values parsed in one run
  // cannot reach the next.
  Outcome Run(std::unique_ptr<cli::Command> group, const cli::Args& args) {
    return testing::RunCommand(*group, args, runtime);
  }

  testing::MemoryFileSystem files;
  testing::MemoryKeyring keyring;
  std::shared_ptr<shared::Runtime> runtime;
};

TEST_F(LocalCommandTest, AFailedSaveIsReportedAndChangesNothing) {
  struct Case {
    std::string name;
    // A factory and not a command, because each row runs four times: once for each of the three
    // failures and once on a working file system.
    std::unique_ptr<cli::Command> (*group)();
    cli::Args args;
    bool keyringFails = false;
  };
  const Case cases[] = {
      {"config set text", config_cmd::NewCommand, {"set", "base_url", "https://x.example"}},
      {"config set number", config_cmd::NewCommand, {"set", "retry", "7"}},
      {"profile set new", config_cmd::NewCommand, {"profile", "set", "dev", "--timeout", "9s"}},
      {"profile set existing", config_cmd::NewCommand, {"profile", "set", "other", "--retry", "2"}},
      {"profile use", config_cmd::NewCommand, {"profile", "use", "other"}},
      {"login to keyring", auth_cmd::NewCommand, {"login", "--api-key", "new-key"}},
      {"login to file", auth_cmd::NewCommand, {"login", "--api-key", "new-key"}, true},
      {"logout", auth_cmd::NewCommand, {"logout"}},
  };
  struct Failure {
    std::string name;
    // A pointer to member lets one loop flip a different switch on the fixture's own file system
    // for each row.
    bool testing::MemoryFileSystem::*flag;
  };
  const Failure failures[] = {{"write", &testing::MemoryFileSystem::failWrite},
                              {"lock", &testing::MemoryFileSystem::failLock},
                              {"mkdir", &testing::MemoryFileSystem::failMkdir}};
  for (const Case& c : cases) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(c.name + " / " + f.name);
      SetUp();
      keyring.fail = c.keyringFails;
      // Both snapshots are taken after the reset and before the switch is set, so they hold the
      // exact state a failed command has to leave.
      const std::string disk = files.files[kPath];
      const std::string memory = config::RenderYAML(runtime->ConfigManager->cfg());
      files.*f.flag = true;
      Outcome o = Run(c.group(), c.args);
      EXPECT_EQ(o.exit, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(ErrorCode(o.err), "CONFIG_SAVE_FAILED") << o.err;
      EXPECT_EQ(files.files[kPath], disk);
      EXPECT_EQ(config::RenderYAML(runtime->ConfigManager->cfg()), memory);
      // A failure after the lock was taken, as a failed write can be, must still release it.
      EXPECT_EQ(files.locksHeld, 0);
    }
    // The same command on a working file system does change both: the rows
    // above are not passing because nothing was ever written.
    SCOPED_TRACE(c.name + " / working");
    SetUp();
    keyring.fail = c.keyringFails;
    const std::string disk = files.files[kPath];
    Outcome o = Run(c.group(), c.args);
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_NE(files.files[kPath], disk);
    // Memory and disk must agree byte for byte, so the file has to be exactly what RenderYAML
    // gives for the loaded configuration.
    EXPECT_EQ(config::RenderYAML(runtime->ConfigManager->cfg()), files.files[kPath]);
  }
}

TEST_F(LocalCommandTest, LoginKeepsTheKeyInTheKeyringWhenItCanAndInTheFileOtherwise) {
  Outcome o = Run(auth_cmd::NewCommand(), {"login", "--api-key", "k1"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(keyring.entries["prod"], "k1");
  // The "old-key" from SetUp must be gone from the file's profile once the keyring holds the new
  // one.
  EXPECT_EQ(runtime->ConfigManager->GetProfile("prod").first.APIKey, "");
  EXPECT_NE(o.out.find("\"keychain\""), std::string::npos) << o.out;

  // Starts over so that the first login cannot influence the second. The keyring switch comes
  // after, since SetUp replaces the keyring.
  SetUp();
  keyring.fail = true;
  o = Run(auth_cmd::NewCommand(), {"login", "--api-key", "k2"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(runtime->ConfigManager->GetProfile("prod").first.APIKey, "k2");
  EXPECT_NE(files.files[kPath].find("k2"), std::string::npos);
  EXPECT_NE(o.out.find("\"config\""), std::string::npos) << o.out;
}

// The runtime's confirmation streams are a pipe; whether it counts as a
// terminal is the test's to say.
class ConfirmTest : public LocalCommandTest {
 protected:
  void SetUp() override {
    // The base runs first because it creates the runtime whose streams are replaced below.
    LocalCommandTest::SetUp();
    ASSERT_EQ(::pipe(fds), 0);
    prompt = std::tmpfile();
    ASSERT_NE(prompt, nullptr);
    runtime->io = {.in = fds[0], .out = prompt, .isTerminal = [](int) { return true; }};
  }
  void TearDown() override {
    ::close(fds[0]);
    // Type sets this to -1 after closing the write end. Closing the old number again could hit a
    // descriptor that has been reused since.
    if (fds[1] >= 0) ::close(fds[1]);
    std::fclose(prompt);
    LocalCommandTest::TearDown();
  }
  // Closing the write end makes the reader see the text and then end of input, where it would
  // otherwise block. It works once per SetUp, and the text must fit in the pipe because nothing
  // reads it yet.
  void Type(const std::string& text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    fds[1] = -1;
  }
  // Rewinds first, so a second call returns the same text again.
  std::string Prompted() {
    std::rewind(prompt);
    std::string s;
    for (int c; (c = std::fgetc(prompt)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }
  // Reads until end of input, so Type must have closed the write end before. What it returns is
  // consumed.
  std::string Unread() {
    std::string s;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) s.append(buf, n);
    return s;
  }

  int fds[2] = {-1, -1};
  std::FILE* prompt = nullptr;
};

TEST_F(ConfirmTest, AnswersOnATerminal) {
  struct Case {
    std::string typed;
    bool yes;
    std::string left;  // what the prompt must not have consumed
  };
  // Case and surrounding blanks are ignored and only the first line is read: " YES \nnext" is a
  // yes that leaves "next" in the pipe. End of input alone is a no, but "Y" without a newline
  // still counts.
  const Case cases[] = {
      {"y\n", true, ""},         {" YES \nnext", true, "next"}, {"n\n", false, ""},
      {"", false, ""},           {"yes please\n", false, ""},   {"Y", true, ""},
      {"no\ny\n", false, "y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.typed + '"');
    // SetUp overwrites the descriptors and the file pointer, so the previous ones have to be
    // closed first or they leak.
    TearDown();
    SetUp();
    Type(c.typed);
    auto got = shared::ConfirmDangerous(*runtime, "Delete task?", "quoll task delete");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.yes);
    // The prompt and, when declined, the success envelope share standard output.
    const std::string prompted = Prompted();
    const std::string kPrompt = "Delete task? [y/N]: ";
    ASSERT_EQ(prompted.substr(0, kPrompt.size()), kPrompt);
    const std::string out = prompted.substr(kPrompt.size());
    EXPECT_EQ(Unread(), c.left);
    if (c.yes) {
      EXPECT_EQ(out, "");
    } else {
      auto env = json::Decode(out);
      ASSERT_TRUE(env.has_value()) << out;
      EXPECT_EQ(json::Encode(*env->find("data")), R"({"skipped":true})");
    }
  }
}

TEST_F(ConfirmTest, ThePromptAvoidsARedirectedOutput) {
  // The answer comes from the terminal, the output goes to a file: the prompt is
  // shown on standard error, and the file gets nothing but the envelope.
  static int terminalFd;
  // Assigned in its own statement, since a static's initializer would keep the first run's
  // descriptor if the test is repeated in one process.
  terminalFd = fds[0];
  runtime->io.isTerminal = [](int fd) { return fd == terminalFd; };
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  runtime->io.err = err;
  Type("n\n");
  auto got = shared::ConfirmDangerous(*runtime, "Stop task?", "quoll task stop");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  std::rewind(err);
  std::string shown;
  for (int c; (c = std::fgetc(err)) != EOF;) shown.push_back(static_cast<char>(c));
  std::fclose(err);
  EXPECT_EQ(shown, "Stop task? [y/N]: ");
  auto env = json::Decode(Prompted());
  ASSERT_TRUE(env.has_value()) << Prompted();
  EXPECT_EQ(json::Encode(*env->find("data")), R"({"skipped":true})");
}

TEST_F(ConfirmTest, NotATerminalIsRefusedUnlessYesWasGiven) {
  runtime->io.isTerminal = [](int) { return false; };
  Type("y\n");
  ::testing::internal::CaptureStderr();
  // The fixture sets no error stream on the runtime, so the refusal is looked for on the process's
  // own standard error.
  auto got = shared::ConfirmDangerous(*runtime, "Delete task?", "quoll task delete");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().exit_code(), 2);
  EXPECT_EQ(ErrorCode(err), "NON_INTERACTIVE");
  EXPECT_EQ(Prompted(), "");
  EXPECT_EQ(Unread(), "y\n");

  // The terminal check still says no and Unread has emptied the pipe, so this yes can only come
  // from the switch.
  runtime->ForceYes = true;
  got = shared::ConfirmDangerous(*runtime, "Delete task?", "quoll task delete");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

}  // namespace
}  // namespace quoll::commands
