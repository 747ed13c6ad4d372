// Profiles in memory: normal form, name order, the default path, the effective profile and the
// profile operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/yaml/writer.hpp"
#include "config_test_support.hpp"
#include "memory_fs.hpp"

namespace quoll::config {
namespace {

namespace stdfs = std::filesystem;

// normalizeProfile treats its fields separately: a blank timeout becomes 30s, a retry below 1
// becomes 3 and a concurrency below 1 becomes 4. In the last case retry 9 stays while concurrency
// -9 turns into 4. Base URL and API key pass through even when blank, and text that is kept is not
// trimmed.
TEST(NormalForm, FillsOnlyBlankOrNonPositive) {
  struct Case {
    Profile in, want;
  };
  const Case cases[] = {
      {{"", "", "", 0, 0}, {"", "", "30s", 3, 4}},
      {{" u ", " k ", "   ", -1, -2}, {" u ", " k ", "30s", 3, 4}},
      {{"u", "k", " 10s ", 1, 1}, {"u", "k", " 10s ", 1, 1}},
      {{"", "", "\t\n", 9, -9}, {"", "", "30s", 9, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeProfile(c.in), c.want) << c.in.Timeout << "/" << c.in.Retry;
  }
  EXPECT_EQ(defaultProfile(), (Profile{"", "", "30s", 3, 4}));
}

TEST(NaturalLess, DigitRunsCompareAsNumbers) {
  std::vector<std::string> names = {
      "p10", "p2", "b", "a10b", "a2b", "p1",  "p01", "x",   "",    "10",
      "9",   "p",  "P", "p002", "a2",  "a2a", "é",   "z9z", "z10", "a100000000000000000000"};
  std::sort(names.begin(), names.end(), NaturalLess);
  // p1 and p01 are equal as numbers, so the one with fewer zeros goes first, and both still come
  // before p2. Outside digit runs the bytes decide, which puts "P" ahead of "a" and "é" last. The
  // long number after "a" overflows a signed 64-bit integer, so digit runs cannot be compared by
  // converting them to one.
  const std::vector<std::string> want = {
      "",    "9", "10", "P",   "a2", "a2a",  "a2b", "a10b", "a100000000000000000000",
      "b",   "p", "p1", "p01", "p2", "p002", "p10", "x",    "z9z",
      "z10", "é"};
  EXPECT_EQ(names, want);
  // Strict ordering: never both ways, and irreflexive.
  for (const auto& a : want) {
    // std::sort has undefined behaviour if its comparison says that an element is less than
    // itself.
    EXPECT_FALSE(NaturalLess(a, a)) << a;
    for (const auto& b : want) {
      if (a != b) {
        // Exactly one direction must hold for two different names. If p1 and p01 counted as
        // equivalent, a map sorted by this function would keep just one of them.
        EXPECT_NE(NaturalLess(a, b), NaturalLess(b, a)) << a << " vs " << b;
      }
    }
  }
}

TEST(DefaultPath, FromEnvironment) {
  struct Case {
    // nullopt stands for a variable that is not set, as opposed to one that is set but empty.
    std::optional<std::string> xdg, home;
    std::string want;  // empty: error expected
  };
  // A non-empty XDG_CONFIG_HOME wins and may be relative; an empty one counts as unset, and then
  // .config is appended to HOME. The result is tidied as text: "/a/../../b/" becomes "/b" because
  // ".." cannot climb above the root, while the leading ".." of "../up" has to stay.
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/velmora/config.yaml"},
      {"", "/home/u", "/home/u/.config/velmora/config.yaml"},
      {std::nullopt, "/home/u//", "/home/u/.config/velmora/config.yaml"},
      {"rel/./dir/../c", "/home/u", "rel/c/velmora/config.yaml"},
      {"../up", std::nullopt, "../up/velmora/config.yaml"},
      {"/a/../../b/", std::nullopt, "/b/velmora/config.yaml"},
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    auto got = DefaultPath();
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(),
                "resolve user config dir failed: neither $XDG_CONFIG_HOME nor $HOME are defined");
      // A blank path sends NewManager to DefaultPath, whose error comes back unchanged. Two spaces
      // count as blank here just like the empty string used further down.
      auto m = Manager::NewManager("  ");
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().text(), got.error().text());
    } else {
      ASSERT_TRUE(got.has_value()) << c.want;
      EXPECT_EQ(*got, c.want);
      auto m = Manager::NewManager("");
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->Path(), c.want);
    }
  }
  // With both variables unset DefaultPath would fail, so success here shows that a given path does
  // not depend on it.
  ScopedEnv env({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  auto m = Manager::NewManager(" given/./path.yaml ");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Path(), " given/./path.yaml ");  // a given path is kept exactly
}

// ---- effective profile --------------------------------------------------------

struct PrecedenceCase {
  const char* name;
  // Variables the lookup will find for this case; a name that is not listed reads as unset.
  std::map<std::string, std::string> env;
  Overrides flags;
  std::string want_name;
  Profile want;
  // Per setting in table order: L flag, E environment, F file, D default; then
  // the profile name's origin.
  std::string want_origins;
};

// Packs the origins into one string, so a mismatch shows the whole pattern at once. "FFFEF/F"
// means that retry, the fourth setting, came from the environment, and the rest and the profile
// name from the file.
std::string OriginLetters(const Resolved& r) {
  std::string out;
  auto letter = [](Origin o) {
    switch (o) {
      case Origin::Flag:
        return 'L';
      case Origin::Env:
        return 'E';
      case Origin::File:
        return 'F';
      case Origin::Default:
        break;
    }
    return 'D';
  };
  for (Origin o : r.origins) out += letter(o);
  return out + "/" + letter(r.name_origin);
}

// Settings are resolved one by one, so a single profile can mix origins. Flags come before the
// environment, the environment before the file, and the file before the defaults; the profile name
// is chosen first, because it decides which stored entry counts as the file.
TEST_F(TempDir, EffectiveProfilePrecedence) {
  Write(Path("config.yaml"),
        "current: prod\n"
        "profiles:\n"
        "    prod: {base_url: https://file.example, api_key: filekey, timeout: 45s, retry: 5, "
        "concurrency: 6}\n"
        "    zero: {base_url: '   ', timeout: '  ', retry: 0, concurrency: -2}\n"
        "    spaced: {base_url: ' https://s.example ', timeout: ' 10s '}\n");
  Manager m = MustManager(Path("config.yaml"));
  ASSERT_TRUE(m.Load().has_value());

  const std::string dflt(kDefaultBaseURL);
  auto flags = [](auto f) {
    Overrides o;
    f(o);
    return o;
  };
  // An environment number that cannot be read is skipped and the file's value stays: "five", "2.5"
  // and 9223372036854775808, one past the signed 64-bit maximum, all leave retry or concurrency as
  // stored. A 0 can be read, so it takes part and is normalised afterwards.
  const PrecedenceCase cases[] = {
      {"file only", {}, {}, "prod", {"https://file.example", "filekey", "45s", 5, 6}, "FFFFF/F"},
      {"env beats file",
       {{"QUOLL_BASE_URL", " https://env.example "},
        {"QUOLL_API_KEY", " envkey "},
        {"QUOLL_TIMEOUT", " 10s "},
        {"QUOLL_RETRY", " 7 "},
        {"QUOLL_CONCURRENCY", "+8"}},
       {},
       "prod",
       {"https://env.example", "envkey", "10s", 7, 8},
       "EEEEE/F"},
      {"flags beat env",
       {{"QUOLL_BASE_URL", "https://env.example"}, {"QUOLL_RETRY", "7"}, {"QUOLL_TIMEOUT", "10s"}},
       flags([](Overrides& o) {
         // Blanks around flag and environment values are removed. Stored values keep theirs, as
         // the "spaced" profile shows.
         o.BaseURL = " https://flag.example ";
         o.APIKey = " flagkey ";
         o.Timeout = " 1m ";
         o.Retry = 3;
         o.RetrySet = true;
         o.Concurrency = 9;
         o.ConcurrencySet = true;
       }),
       "prod",
       {"https://flag.example", "flagkey", "1m", 3, 9},
       "LLLLL/F"},
      {"unset flag values are not used",
       {{"QUOLL_RETRY", "7"}},
       flags([](Overrides& o) {
         // Without RetrySet and ConcurrencySet these numbers do not count as given, so retry comes
         // from the environment as 7 and concurrency from the file as 6.
         o.Retry = 1;
         o.Concurrency = 1;
       }),
       "prod",
       {"https://file.example", "filekey", "45s", 7, 6},
       "FFFEF/F"},
      {"blank flags keep env",
       {{"QUOLL_BASE_URL", "https://env.example"}},
       flags([](Overrides& o) {
         // Text flags carry no such mark: a blank value is what says that the flag was not given.
         o.BaseURL = "   ";
         o.APIKey = "";
         o.Timeout = " ";
       }),
       "prod",
       {"https://env.example", "filekey", "45s", 5, 6},
       "EFFFF/F"},
      {"zero env numbers normalise",
       {{"QUOLL_RETRY", "0"}, {"QUOLL_CONCURRENCY", "-1"}},
       {},
       "prod",
       {"https://file.example", "filekey", "45s", 3, 4},
       "FFFDD/F"},
      {"zero flags normalise",
       {},
       flags([](Overrides& o) {
         // A flag set to 0 still displaces the file's 5 and is then normalised to 3. The result is
         // the default with origin D, not a return to the stored value.
         o.Retry = 0;
         o.RetrySet = true;
         o.Concurrency = 0;
         o.ConcurrencySet = true;
       }),
       "prod",
       {"https://file.example", "filekey", "45s", 3, 4},
       "FFFDD/F"},
      {"malformed env numbers ignored",
       {{"QUOLL_RETRY", "five"},
        {"QUOLL_CONCURRENCY", "2.5"},
        {"QUOLL_BASE_URL", "  "},
        {"QUOLL_API_KEY", ""}},
       {},
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6},
       "FFFFF/F"},
      {"env number out of range ignored",
       {{"QUOLL_RETRY", "9223372036854775808"}},
       {},
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6},
       "FFFFF/F"},
      {"unknown profile uses defaults",
       {},
       flags([](Overrides& o) {
         // The requested name is trimmed and reported even though no such profile is stored. Its
         // settings then come from the defaults and not from the current profile, prod.
         o.ProfileName = "  missing ";
         o.ProfileSet = true;
       }),
       "missing",
       {dflt, "", "30s", 3, 4},
       "DDDDD/L"},
      {"blank requested profile keeps current",
       {},
       flags([](Overrides& o) {
         o.ProfileName = "  ";
         o.ProfileSet = true;
       }),
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6},
       "FFFFF/F"},
      {"profile name without the mark is not used",
       {},
       flags([](Overrides& o) { o.ProfileName = "zero"; }),
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6},
       "FFFFF/F"},
      {"stored blanks and non-positive values fall back",
       {},
       flags([](Overrides& o) {
         // This profile is in the file, but its blank and non-positive values count as absent, so
         // their origin is D.
         o.ProfileName = "zero";
         o.ProfileSet = true;
       }),
       "zero",
       {dflt, "", "30s", 3, 4},
       "DDDDD/L"},
      {"stored values are not trimmed",
       {},
       flags([](Overrides& o) {
         o.ProfileName = "spaced";
         o.ProfileSet = true;
       }),
       "spaced",
       {" https://s.example ", "", " 10s ", 3, 4},
       "FDFDD/L"},
      {"QUOLL_PROFILE selects, trimmed",
       {{"QUOLL_PROFILE", " spaced "}},
       {},
       "spaced",
       {" https://s.example ", "", " 10s ", 3, 4},
       "FDFDD/E"},
      {"--profile, even blank, leaves QUOLL_PROFILE unread",
       {{"QUOLL_PROFILE", "spaced"}},
       flags([](Overrides& o) { o.ProfileSet = true; }),
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6},
       "FFFFF/F"},
      {"blank QUOLL_PROFILE keeps current",
       {{"QUOLL_PROFILE", "  "}},
       {},
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6},
       "FFFFF/F"},
  };
  for (const auto& c : cases) {
    // Like getenv, the lookup returns null for an unset name. The pointers it hands out refer to
    // strings in the case's own map, which outlives the Resolve call.
    Getenv env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    Resolved r = m.Resolve(c.flags, env);
    const Profile& p = r.profile;
    EXPECT_EQ(r.name, c.want_name) << c.name;
    EXPECT_EQ(p, c.want) << c.name << ": got " << p.BaseURL << "|" << p.APIKey << "|" << p.Timeout
                         << "|" << p.Retry << "|" << p.Concurrency;
    EXPECT_EQ(OriginLetters(r), c.want_origins) << c.name;
  }
  // The process environment is what resolution reads by default.
  {
    NoQuollEnv clean;
    ScopedEnv env({{"QUOLL_RETRY", "7"}});
    // The stored prod profile has retry 5, so a 7 can only come from the process environment.
    EXPECT_EQ(m.EffectiveProfile({}).second.Retry, 7);
  }
  // Resolution reads only: the stored profile keeps its raw values.
  EXPECT_EQ(m.cfg().Profiles.at("zero").Retry, 0);
}

// Completion reads the file through the file-system seam, with the reader's
// size cap, and creates nothing.
TEST(StoredProfileNames, ReadsThroughTheSeamOnly) {
  ScopedEnv env({{"XDG_CONFIG_HOME", "/mem"}});
  const std::string path = "/mem/velmora/config.yaml";
  quoll::testing::MemoryFileSystem files;
  // A missing file gives an empty list and stays missing, unlike with Manager::Load, which would
  // write a first-run config.
  EXPECT_TRUE(StoredProfileNames(files).empty());
  EXPECT_TRUE(files.files.empty());
  files.files[path] = "current: b\nprofiles:\n  b: {}\n  a10: {}\n";
  // The names come back sorted: b stands first in the file and is also current, yet a10 leads the
  // list.
  EXPECT_EQ(StoredProfileNames(files), (std::vector<std::string>{"a10", "b"}));
  // Broken YAML gives an empty list as well; the function has no error to hand to its caller.
  files.files[path] = "profiles: [\n";
  EXPECT_TRUE(StoredProfileNames(files).empty());
  // The comment line pushes the file past the reader's 2 MiB cap. Its YAML is valid and names a
  // profile, so the empty result can only be due to the size.
  files.files[path] = "profiles:\n  a: {}\n#" + std::string(size_t{2} << 20, 'x') + "\n";
  EXPECT_TRUE(StoredProfileNames(files).empty());
}

// The stored current name has to match its key exactly, blanks included. Trimming it would look up
// "dev", find nothing and give the default retry of 3 instead of 2.
TEST_F(TempDir, EffectiveProfileUsesStoredCurrentUntrimmed) {
  Write(Path("c.yaml"), "current: ' dev '\nprofiles:\n  ' dev ': {retry: 2}\n");
  Manager m = MustManager(Path("c.yaml"));
  ASSERT_TRUE(m.Load().has_value());
  // Settings from the shell that runs the test would otherwise take precedence over the stored
  // values checked here.
  NoQuollEnv clean;
  auto [name, p] = m.EffectiveProfile({});
  EXPECT_EQ(name, " dev ");
  EXPECT_EQ(p.Retry, 2);
  EXPECT_EQ(p.BaseURL, kDefaultBaseURL);
}
TEST_F(TempDir, ProfileOperations) {
  Write(Path("c.yaml"), "current: prod\nprofiles:\n  prod: {retry: 0, concurrency: -2}\n");
  Manager m = MustManager(Path("c.yaml"));
  ASSERT_TRUE(m.Load().has_value());

  EXPECT_EQ(m.GetProfile("prod"), std::make_pair(Profile{"", "", "30s", 3, 4}, true));
  // An unknown name gives an empty Profile with false, not the default profile, so callers have to
  // look at the flag.
  EXPECT_EQ(m.GetProfile("nope"), std::make_pair(Profile{}, false));
  EXPECT_EQ(m.cfg().Profiles.at("prod").Retry, 0);

  // Names must match exactly here, with no trimming and no folding of case, and a refused name
  // leaves the current one in place.
  for (const char* bad : {"Prod", " prod", "prod ", "nope"}) {
    auto st = m.SetCurrentProfileName(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), std::string("profile \"") + bad + "\" not found");
    EXPECT_EQ(m.cfg().Current, "prod");
  }

  // A failing change stores nothing; a change to a missing current profile
  // creates it in normal form.
  auto failed = m.UpdateCurrentProfile([](Profile& p) -> Status {
    // This edit must not reach the stored profile, because the callback goes on to return an
    // error.
    p.BaseURL = "changed";
    return Fail("nope");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "nope");
  EXPECT_EQ(m.cfg().Profiles.at("prod").BaseURL, "");

  m.UpsertProfile("dev", Profile{"u", "", "", 0, 0});
  // UpsertProfile normalises before it stores, so the filled-in values show up in cfg() itself.
  // Values loaded from a file stay raw there.
  EXPECT_EQ(m.cfg().Profiles.at("dev"), (Profile{"u", "", "30s", 3, 4}));
  ASSERT_TRUE(m.SetCurrentProfileName("dev").has_value());
  ASSERT_TRUE(m.UpdateCurrentProfile([](Profile& p) -> Status {
                 p.Timeout = "1m";
                 // The callback's result is normalised on its way into the store: 0 ends up as 3,
                 // while the new timeout is kept.
                 p.Retry = 0;
                 return {};
               }).has_value());
  EXPECT_EQ(m.cfg().Profiles.at("dev"), (Profile{"u", "", "1m", 3, 4}));

  auto list = m.ListProfiles();
  // The returned map belongs to the caller, so editing it must leave the manager's profiles alone.
  list["dev"].BaseURL = "not stored";
  EXPECT_EQ(m.cfg().Profiles.at("dev").BaseURL, "u");
  EXPECT_EQ(list.at("prod"), defaultProfile());
}

}  // namespace
}  // namespace quoll::config
