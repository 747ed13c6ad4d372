// The keyring store. Without a bus only key naming and the failure paths run.
// The suites that need a Secret Service run when QUOLL_TEST_KEYRING_BUS holds the
// address of a private bus prepared by tests/e2e/test_keyring_store.py, which also
// sets QUOLL_TEST_KEYRING_STATE: StoreLive against a working keyring ("unlocked"),
// StoreLocked against a locked login collection ("locked"), StoreSeeded against an
// entry written by another client ("seeded"), StoreNoSecretService against a bus
// where nobody provides the service ("no-service").
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "auth/sdbus.hpp"
#include "auth/store.hpp"
#include "fake_clock.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"

namespace quoll::auth {
namespace {

const char* LiveBus() { return std::getenv("QUOLL_TEST_KEYRING_BUS"); }

TEST(StoreKeyName, PrefixesTheProfileNameUnchanged) {
  EXPECT_EQ(keyName("prod"), "profile:prod");
  EXPECT_EQ(keyName(""), "profile:");
  EXPECT_EQ(keyName(" Dev "), "profile: Dev ");
  EXPECT_NE(keyName("Prod"), keyName("prod"));
}

// The connection is shared by the process once opened, so these run only when no
// test in this process talks to a real bus.
class StoreNoBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LiveBus() != nullptr) GTEST_SKIP() << "runs only without QUOLL_TEST_KEYRING_BUS";
    env_.emplace();
  }
  void TearDown() override { env_.reset(); }
  // Points the session bus address elsewhere (nullptr: unset) until the test ends.
  void Bus(const char* address) {
    env_->Set("DBUS_SESSION_BUS_ADDRESS",
              address != nullptr ? std::optional<std::string>(address) : std::nullopt);
  }
  // Each operation must fail with its own prefix around the same cause, and Set
  // must return that cause unprefixed.
  static void ExpectAllFail(const std::string& cause_part, Store s = NewStore()) {
    auto got = s.Get("prod");
    ASSERT_FALSE(got.has_value());
    const Error& e = got.error();
    EXPECT_EQ(e.text().rfind("read keyring failed: ", 0), 0u) << e.text();
    EXPECT_NE(e.text().find(cause_part), std::string::npos) << e.text();
    ASSERT_NE(e.cause(), nullptr);

    auto set = s.Set("prod", "key");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), e.cause()->text());

    auto del = s.Delete("prod");
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().text(), "delete keyring entry failed: " + e.cause()->text());
  }

  std::optional<quoll::testing::ScopedEnv> env_;
};

TEST_F(StoreNoBus, MissingSocketFailsEveryOperation) {
  const std::string path = "/nonexistent-quoll-" + std::to_string(getpid()) + "/bus";
  Bus(("unix:path=" + path).c_str());
  ExpectAllFail("connect to session bus failed: No such file or directory");
}

TEST_F(StoreNoBus, AutolaunchAddressFallsBackToPerUserSocketOnly) {
  const std::string per_user = "/run/user/" + std::to_string(getuid()) + "/bus";
  if (std::filesystem::exists(per_user)) GTEST_SKIP() << per_user << " exists on this machine";
  for (const char* addr : {"autolaunch:", ""}) {
    SCOPED_TRACE(addr);
    Bus(addr);
    ExpectAllFail(per_user + " does not exist");
  }
  Bus(nullptr);
  ExpectAllFail(per_user + " does not exist");
}

// A peer that accepts the connection and never says a word: the handshake deadline
// must end the wait.
TEST_F(StoreNoBus, SilentBusFailsInsteadOfHanging) {
  quoll::testing::ScopedTempDir dir("quoll-silent");
  const std::string path = dir.Path("bus");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  Bus(("unix:path=" + path).c_str());

  auto got = NewStore().Get("prod");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "read keyring failed: connect to session bus failed: no answer from the bus in time");
  close(fd);
}

// The budget runs on the clock it is given: what one operation spends, the
// next lacks; time at an unlock prompt is given back; a spent budget fails an
// operation before it touches the bus. Each store is an invocation with a
// budget of its own (a long-lived process gives each call one).
TEST_F(StoreNoBus, BudgetIsSharedAndKeptOnTheClock) {
  using namespace std::chrono_literals;
  util::FakeClock clock;
  sdbus::SetClock(clock);
  sdbus::Budget b;
  EXPECT_EQ(b.LeftUsec(), sdbus::kBudgetUsec);
  clock.Advance(1s);
  EXPECT_EQ(b.LeftUsec(), sdbus::kBudgetUsec - 1'000'000);
  b.Refund(400'000);
  EXPECT_EQ(b.LeftUsec(), sdbus::kBudgetUsec - 600'000);
  clock.Advance(sdbus::kBudgetUsec * 1us);
  EXPECT_EQ(b.LeftUsec(), 0u);

  Bus(("unix:path=/nonexistent-quoll-" + std::to_string(getpid()) + "/bus").c_str());
  Store spent = NewStore();
  ASSERT_FALSE(spent.Get("prod").has_value());  // starts its budget
  clock.Advance(sdbus::kBudgetUsec * 1us);
  ExpectAllFail("connect to session bus failed: keyring time budget spent", spent);
  ExpectAllFail("connect to session bus failed: No such file or directory", NewStore());
  sdbus::SetClock(util::RealClock());
}

// Each suite needs the bus in one state, named by QUOLL_TEST_KEYRING_STATE
// ("unlocked" when unset); the others skip.
class KeyringTest : public ::testing::Test {
 protected:
  explicit KeyringTest(std::string state) : state_(std::move(state)) {}
  void SetUp() override {
    if (LiveBus() == nullptr) GTEST_SKIP() << "QUOLL_TEST_KEYRING_BUS not set";
    const char* state = std::getenv("QUOLL_TEST_KEYRING_STATE");
    if (state_ != (state != nullptr ? state : "unlocked")) {
      GTEST_SKIP() << "needs QUOLL_TEST_KEYRING_STATE=" << state_;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", LiveBus(), 1);
  }
  std::string state_;
  Store store_ = NewStore();
};

class StoreLive : public KeyringTest {
 protected:
  StoreLive() : KeyringTest("unlocked") {}
};

TEST_F(StoreLive, NeverSetProfileIsNotFoundWithoutError) {
  auto got = store_.Get("never-logged-in");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->found);
  EXPECT_EQ(got->key, "");
}

TEST_F(StoreLive, RoundTripThenDeleteTwice) {
  ASSERT_TRUE(store_.Set("roundtrip", "k-123").has_value());
  auto got = store_.Get("roundtrip");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->key, "k-123");

  for (int i = 0; i < 2; ++i) {
    auto del = store_.Delete("roundtrip");
    EXPECT_TRUE(del.has_value()) << "delete #" << i << ": " << del.error().text();
  }
  got = store_.Get("roundtrip");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->found);
}

// Leaves its entry behind: the driving test checks that exactly one item exists.
TEST_F(StoreLive, SecondSetReplacesTheKey) {
  ASSERT_TRUE(store_.Set("replace", "first").has_value());
  auto set = store_.Set("replace", "second");
  ASSERT_TRUE(set.has_value()) << set.error().text();
  auto got = store_.Get("replace");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->key, "second");
}

// Leaves "case" behind for the driving test.
TEST_F(StoreLive, ProfilesDifferingInCaseAreSeparate) {
  ASSERT_TRUE(store_.Set("Case", "upper").has_value());
  ASSERT_TRUE(store_.Set("case", "lower").has_value());
  EXPECT_EQ(store_.Get("Case")->key, "upper");
  EXPECT_EQ(store_.Get("case")->key, "lower");
  ASSERT_TRUE(store_.Delete("Case").has_value());
  EXPECT_FALSE(store_.Get("Case")->found);
  EXPECT_TRUE(store_.Get("case")->found);
}

TEST_F(StoreLive, KeysAndProfileNamesKeptByteForByte) {
  struct Case {
    const char* profile;
    const char* key;
  } cases[] = {
      {"spaces", "  key with spaces \t"},
      {" padded profile ", "k"},
      {"unicode", "ключ-\xF0\x9F\x94\x91"},
      {"名前", "sk-\"quoted\"\\back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto set = store_.Set(c.profile, c.key);
    ASSERT_TRUE(set.has_value()) << set.error().text();
    auto got = store_.Get(c.profile);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(got->found);
    EXPECT_EQ(got->key, c.key);
    EXPECT_TRUE(store_.Delete(c.profile).has_value());
  }
}

// D-Bus text must be UTF-8: such a profile name fails cleanly instead of reaching
// the service.
TEST_F(StoreLive, ProfileNameThatIsNotUtf8IsRefused) {
  const std::string bad = "bad\xff";
  auto set = store_.Set(bad, "k");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "encode secret service request failed: Invalid argument");
  auto got = store_.Get(bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "read keyring failed: encode secret service request failed: Invalid argument");
}

// The entry was written by another client, which let the keyring add a schema
// attribute; the lookup by the two attributes still finds it.
class StoreSeeded : public KeyringTest {
 protected:
  StoreSeeded() : KeyringTest("seeded") {}
};

TEST_F(StoreSeeded, FindsAndDeletesEntryWrittenElsewhere) {
  auto got = store_.Get("seeded");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->key, "seeded-key");
  auto del = store_.Delete("seeded");
  EXPECT_TRUE(del.has_value()) << del.error().text();
}

// The login collection is locked and the keyring runs headless, so the unlock
// prompt is dismissed.
class StoreLocked : public KeyringTest {
 protected:
  StoreLocked() : KeyringTest("locked") {}
};

TEST_F(StoreLocked, EveryOperationReportsTheUnlockFailure) {
  const std::string unlock =
      "failed to unlock correct collection '/org/freedesktop/secrets/collection/login'";
  auto set = store_.Set("prod", "key");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), unlock);
  auto got = store_.Get("prod");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read keyring failed: " + unlock);
  auto del = store_.Delete("prod");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().text(), "delete keyring entry failed: " + unlock);
}

class StoreNoSecretService : public KeyringTest {
 protected:
  StoreNoSecretService() : KeyringTest("no-service") {}
};

TEST_F(StoreNoSecretService, EveryOperationReportsTheBusError) {
  const std::string cause =
      "org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets was not "
      "provided by any .service files";
  auto set = store_.Set("prod", "key");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), cause);
  auto got = store_.Get("prod");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read keyring failed: " + cause);
  auto del = store_.Delete("prod");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().text(), "delete keyring entry failed: " + cause);
}

}  // namespace
}  // namespace quoll::auth
