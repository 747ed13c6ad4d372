// Loading and saving config.yaml on the real disk: first run, errors, locking, modes and links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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
#include "fake_clock.hpp"
#include "util/clock.hpp"

namespace quoll::config {
namespace {

namespace stdfs = std::filesystem;

// ---- loading and saving ----------------------------------------------------------

TEST_F(TempDir, FirstRunCreatesFolderAndFile) {
  // None of the folders in this path exist yet, so Load has to create the whole chain before it
  // can write the defaults.
  const std::string path = Path("home/.config/velmora/config.yaml");
  Manager m = MustManager(path);
  ASSERT_TRUE(m.Load().has_value());
  EXPECT_EQ(Read(path), kFirstRun);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(Path("home")), 0755u);
  EXPECT_EQ(Mode(Path("home/.config/velmora")), 0755u);
  EXPECT_EQ(m.CurrentProfileName(), "prod");
  EXPECT_EQ(m.cfg().Profiles.at("prod"), defaultProfile());
  // The exact listing checks two things: the lock file stays beside the config after a save, and
  // no temporary file is left.
  EXPECT_EQ(Entries("home/.config/velmora"),
            std::vector<std::string>({"config.yaml", "config.yaml.lock"}));

  // Loading again reads what was written; saving unchanged content is byte-stable.
  Manager again = MustManager(path);
  ASSERT_TRUE(again.Load().has_value());
  ASSERT_TRUE(again.Save().has_value());
  ASSERT_TRUE(again.Save().has_value());
  EXPECT_EQ(Read(path), kFirstRun);
}

// A file that is empty or names a profile it does not define still loads: the gaps are filled in
// the manager, and the text on disk stays byte for byte the same.
TEST_F(TempDir, LoadFillsDefaultsInMemoryOnly) {
  struct Case {
    std::string text;
    std::string want_current;
  };
  // The first five rows leave current empty in different ways (no document, a blank string, a
  // null), so it falls back to prod. The last row names staging, which the file lacks: Load keeps
  // that name and adds a default profile under it.
  const Case cases[] = {
      {"", "prod"},
      {"# only a comment\n", "prod"},
      {"---\n", "prod"},
      {"current: '  '\n", "prod"},
      {"current: ~\nprofiles: ~\n", "prod"},
      {"current: staging\nprofiles:\n  prod: {}\n", "staging"},
  };
  for (const auto& c : cases) {
    Write(Path("c.yaml"), c.text);
    Manager m = MustManager(Path("c.yaml"));
    ASSERT_TRUE(m.Load().has_value()) << c.text;
    EXPECT_EQ(m.cfg().Current, c.want_current);
    EXPECT_EQ(m.cfg().Profiles.at(c.want_current), defaultProfile()) << c.text;
    EXPECT_EQ(Read(Path("c.yaml")), c.text);  // nothing saved by Load
  }
}

// A process that loads again and again (mcp, batch) sees every change of the
// file at once, even one of the same length written within the same clock tick,
// and a file turned bad fails instead of giving the last good configuration.
TEST_F(TempDir, EachLoadReadsWhatTheFileHoldsNow) {
  const std::string path = Path("c.yaml");
  // All the texts have the same byte count, so a cache keyed by size and modification time could
  // still answer aaaa in the second round. The fourth round repeats the third, because an
  // unchanged file must load as well.
  const std::pair<std::string, std::string> rounds[] = {
      {"current: aaaa\nprofiles:\n  aaaa: {}\n", "aaaa"},
      {"current: bbbb\nprofiles:\n  bbbb: {}\n", "bbbb"},
      {"current: aaaa\nprofiles:\n  aaaa: {}\n", "aaaa"},
      {"current: aaaa\nprofiles:\n  aaaa: {}\n", "aaaa"},
  };
  for (const auto& [text, current] : rounds) {
    Write(path, text);
    Manager m = MustManager(path);
    ASSERT_TRUE(m.Load().has_value()) << text;
    EXPECT_EQ(m.cfg().Current, current);
  }
  // The flow sequence is never closed. The good rounds ran in this same process, so any remembered
  // configuration would show up here as a load that succeeds.
  Write(path, "current: [aaaa\n");
  Manager bad = MustManager(path);
  EXPECT_FALSE(bad.Load().has_value());
}

// Covers what the decoder tolerates: keys in any letter case, scalars of another type where text
// or an integer is wanted, nulls, and keys it does not know.
TEST_F(TempDir, LenientDecoding) {
  Write(Path("c.yaml"),
        "CURRENT: dev\n"
        "extra: [1, 2]\n"
        "Profiles:\n"
        "  dev:\n"
        "    Base_URL: 8080\n"
        "    API_KEY: true\n"
        "    TimeOut: 30\n"
        "    RETRY: '7'\n"
        "    concurrency: 0x10\n"
        "    unknown: {deep: [x]}\n"
        "  empty:\n"
        "  nulls: {base_url: ~, api_key: null, timeout: , retry: ~, concurrency: }\n"
        "  quoted: {base_url: 'null', api_key: \"yes\", timeout: !!str 1m, retry: 2.0, "
        "concurrency: 1_0}\n");
  Manager m = MustManager(Path("c.yaml"));
  ASSERT_TRUE(m.Load().has_value());
  const auto& p = m.cfg().Profiles;
  EXPECT_EQ(m.cfg().Current, "dev");
  // Plain 8080, true and 30 land in text fields as they were written, while the quoted '7' and the
  // hexadecimal 0x10 still become the integers 7 and 16.
  EXPECT_EQ(p.at("dev"), (Profile{"8080", "true", "30", 7, 16}));
  EXPECT_EQ(p.at("empty"), Profile{});
  // A null in any spelling (~, null or nothing after the colon) leaves the field at its zero
  // value, just as if the key were absent.
  EXPECT_EQ(p.at("nulls"), Profile{});
  // Quoting matters here: 'null' is the four-letter text, not a null. 2.0 is accepted as 2 because
  // nothing is lost, and 1_0 reads as 10; a real fraction such as 1.5 is an error in the next
  // test.
  EXPECT_EQ(p.at("quoted"), (Profile{"null", "yes", "1m", 2, 10}));
  // Views are normalised, storage is not.
  EXPECT_EQ(m.GetProfile("empty").first, defaultProfile());
  EXPECT_EQ(m.ListProfiles().at("nulls"), defaultProfile());
  ASSERT_TRUE(m.Save().has_value());
  std::string saved = Read(Path("c.yaml"));
  EXPECT_NE(saved.find("    empty:\n        base_url: \"\"\n        api_key: \"\"\n"
                       "        timeout: \"\"\n        retry: 0\n        concurrency: 0\n"),
            std::string::npos)
      << saved;
  // Save writes only the decoded fields, so keys the decoder skipped vanish from the file after
  // one Load and Save.
  EXPECT_EQ(saved.find("unknown"), std::string::npos);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
}

TEST_F(TempDir, LoadErrorsLeaveTheFileAlone) {
  struct Case {
    std::string text;
    std::string want_prefix;
    std::string want_part;  // a piece of the reason
  };
  // The prefix tells two stages apart. "read config failed" covers text that is not valid YAML,
  // including an undefined alias, or whose top level is not a mapping. "parse config failed"
  // covers a proper mapping in which some value has the wrong type or range.
  const Case cases[] = {
      {"current: [unclosed\n", "read config failed: yaml: ", "line"},
      {"a: b: c\n", "read config failed: yaml: ", "line 1"},
      {"- just\n- a list\n", "read config failed: ", "sequence"},
      {"plain text\n", "read config failed: ", "scalar"},
      {"profiles:\n  prod:\n    retry: many\n",
       "parse config failed: ", "profile \"prod\": retry: cannot read \"many\" as an integer"},
      {"profiles:\n  prod:\n    retry: 99999999999999999999\n", "parse config failed: ", "retry"},
      {"profiles:\n  prod:\n    concurrency: 1.5\n", "parse config failed: ", "concurrency"},
      {"profiles:\n  prod: just text\n",
       "parse config failed: ", "profile \"prod\": expected a mapping, got a scalar"},
      {"profiles:\n  prod: [a, b]\n",
       "parse config failed: ", "expected a mapping, got a sequence"},
      {"profiles: [prod]\n", "parse config failed: ", "profiles: expected a mapping"},
      {"profiles: 5\n", "parse config failed: ", "profiles: expected a mapping"},
      {"current: {a: b}\n", "parse config failed: ", "current: expected text, got a mapping"},
      {"profiles:\n  prod:\n    base_url: [x]\n", "parse config failed: ", "base_url"},
      {"profiles:\n  [x]: {}\n", "parse config failed: ", "profile name"},
      {"current: *nowhere\n", "read config failed: yaml: ", ""},
  };
  for (const auto& c : cases) {
    Write(Path("c.yaml"), c.text);
    Manager m = MustManager(Path("c.yaml"));
    auto st = m.Load();
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
    // An empty want_part is found at position 0, so the last row checks the prefix alone.
    EXPECT_NE(st.error().text().find(c.want_part), std::string::npos) << st.error().text();
    ASSERT_NE(st.error().cause(), nullptr);  // the reason stays reachable
    // A failed load must not be taken for a first run, or the defaults would be saved over a file
    // the user could still repair by hand.
    EXPECT_EQ(Read(Path("c.yaml")), c.text);
  }
}

TEST_F(TempDir, DirectoryInPlaceOfFile) {
  const std::string path = Path("config.yaml");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  Manager m = MustManager(path);
  auto st = m.Load();
  ASSERT_FALSE(st.has_value());
  // A directory can be opened read-only, so the error names the read step here, while the save
  // below reports open.
  EXPECT_EQ(st.error().text(), "read config failed: read " + path + ": Is a directory");

  m.UpsertProfile("prod", {});
  auto saved = m.Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "write config failed: open " + path + ": Is a directory");
  EXPECT_TRUE(stdfs::is_directory(path));
  EXPECT_EQ(Entries(),
            std::vector<std::string>({"config.yaml", "config.yaml.lock"}));  // no temporary left
}

// A FIFO in the file's place (or at the end of its symlink) is neither read
// (without blocking) nor replaced.
TEST_F(TempDir, FifoInPlaceOfFile) {
  const std::string fifo = Path("fifo");
  // Opening a FIFO for reading normally blocks until a writer appears. If Load did that, this test
  // would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(symlink(fifo.c_str(), Path("config.yaml").c_str()), 0);
  Manager m = MustManager(Path("config.yaml"));
  auto st = m.Load();
  ASSERT_FALSE(st.has_value());
  // Load names the path it was given. The save below names the FIFO itself, because saving follows
  // the link to its target first.
  EXPECT_EQ(st.error().text(),
            "read config failed: read " + Path("config.yaml") + ": not a regular file");
  auto saved = m.Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "write config failed: write " + fifo + ": not a regular file");
  // The callback would succeed, but Update reads the file before applying the change, so the error
  // carries the read prefix and not the write one.
  auto updated = m.Update([](Manager&) -> Status { return {}; });
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().text().starts_with("read config failed: ")) << updated.error().text();
  struct stat sb;
  ASSERT_EQ(stat(fifo.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISFIFO(sb.st_mode));
}

// Update applies its change to the file as it is now, not to what was loaded.
TEST_F(TempDir, UpdateKeepsOtherWritersChanges) {
  const std::string path = Path("config.yaml");
  Manager a = MustManager(path), b = MustManager(path);
  // Both managers load before either writes, so b's memory lacks from-a. If b then saved only what
  // it had loaded, a's profile would be lost.
  ASSERT_TRUE(a.Load().has_value());
  ASSERT_TRUE(b.Load().has_value());
  ASSERT_TRUE(a.Update([](Manager& m) -> Status {
                 m.UpsertProfile("from-a", {});
                 return {};
               }).has_value());
  ASSERT_TRUE(b.Update([](Manager& m) -> Status {
                 m.UpsertProfile("from-b", {});
                 return {};
               }).has_value());
  EXPECT_TRUE(b.GetProfile("from-a").second);  // memory follows the file
  // A third manager starts with no memory of either change, so what it finds must have come from
  // the disk.
  Manager c = MustManager(path);
  ASSERT_TRUE(c.Load().has_value());
  EXPECT_TRUE(c.GetProfile("from-a").second);
  EXPECT_TRUE(c.GetProfile("from-b").second);
  // A change that fails writes nothing.
  const std::string before = Read(path);
  auto st = c.Update([](Manager& m) -> Status {
    m.UpsertProfile("never", {});
    return Fail("no");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "no");
  EXPECT_EQ(Read(path), before);
  // The callback did add the profile before it failed, so this shows the change is dropped from
  // memory too, not only kept off the disk.
  EXPECT_FALSE(c.GetProfile("never").second);
}

// Another process in the middle of its save: the wait for the lock is bounded
// by the manager's clock, a save that gives up leaves the file as it was, and
// reading never waits.
TEST_F(TempDir, LockHeldTooLongFailsTheSaveAndKeepsTheFile) {
  using namespace std::chrono_literals;
  const std::string path = Path("config.yaml");
  Manager m = MustManager(path);
  ASSERT_TRUE(m.Load().has_value());
  const std::string before = Read(path);
  // A second open file description of the lock file conflicts like another process.
  int held = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  // The open has no O_CREAT, so it depends on the first Load having saved the defaults and left
  // the lock file behind.
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  util::FakeClock clock;
  // The save below waits on this clock, so the ten seconds pass in fake time and the test does not
  // really sleep.
  m.SetClock(clock);
  const auto start = clock.Now();
  ASSERT_TRUE(m.Load().has_value());
  // The lock is held at this point, so a clock that has not moved means Load did not wait for it.
  EXPECT_EQ(clock.Now(), start);

  m.UpsertProfile("prod", Profile{"", "", "30s", 9, 4});
  auto st = m.Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "write config failed: lock " + path + ".lock: still held by another process after 10s");
  EXPECT_GE(clock.Now() - start, 10s);
  // The two bounds together say that Save waits the full ten seconds and that its last retry
  // overshoots by less than 100 ms.
  EXPECT_LT(clock.Now() - start, 10s + 100ms);
  EXPECT_EQ(Read(path), before);

  ::close(held);
  // Closing the only descriptor released the flock. The edit was still in the manager after the
  // failed save, so a plain retry writes retry: 9 without another upsert.
  ASSERT_TRUE(m.Save().has_value());
  EXPECT_NE(Read(path).find("        retry: 9\n"), std::string::npos);
}

// Each case fails at a different step of a save: creating the folders, or writing into a folder
// without write permission. The messages must tell these apart.
TEST_F(TempDir, SaveErrors) {
  Write(Path("file"), "x");
  Manager m = MustManager(Path("file/sub/config.yaml"));
  auto st = m.Save();
  ASSERT_FALSE(st.has_value());
  // The message names the path component that blocks the way, not the deeper folder that was asked
  // for.
  EXPECT_EQ(st.error().text(),
            "create config dir failed: mkdir " + Path("file") + ": Not a directory");
  // A file under a plain file is not "missing": reading it reports the failure.
  auto loaded = m.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "read config failed: open " + Path("file/sub/config.yaml") + ": Not a directory");

  // A missing file makes Load save, and Save's error comes back as it is.
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  Manager d = MustManager(Path("dangling/config.yaml"));
  // Reading through the dangling link reports a missing file, so Load turns to saving the
  // defaults. Creating the folder then fails because the link already occupies that name, and the
  // error arrives without a read prefix.
  auto first = d.Load();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(),
            "create config dir failed: mkdir " + Path("dangling") + ": File exists");

  if (geteuid() != 0) {  // root writes anywhere
    ASSERT_EQ(mkdir(Path("ro").c_str(), 0555), 0);
    Manager ro = MustManager(Path("ro/config.yaml"));
    auto w = ro.Save();
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().text().starts_with("write config failed: ")) << w.error().text();
    EXPECT_NE(w.error().text().find("Permission denied"), std::string::npos);
  }
}

TEST_F(TempDir, ProfileNamesSurviveSaveAndReload) {
  const std::string path = Path("c.yaml");
  Manager m = MustManager(path);
  ASSERT_TRUE(m.Load().has_value());
  // Unquoted, yes, 123 and 1.5 could come back as a boolean or numbers, while -dash and "x: y"
  // look like YAML syntax. The names with capitals check that profile names keep their case,
  // although field keys are matched without regard to it.
  const std::vector<std::string> names = {"Prod.EU", "a.b",   "UPPER", "with space", "yes", "123",
                                          "1.5",     "-dash", "x: y",  "p10",        "p2",  "名前"};
  for (const auto& n : names) m.UpsertProfile(n, Profile{"https://" + n, "", "", 0, 0});
  ASSERT_TRUE(m.SetCurrentProfileName("Prod.EU").has_value());
  ASSERT_TRUE(m.Save().has_value());
  const std::string first = Read(path);

  Manager back = MustManager(path);
  ASSERT_TRUE(back.Load().has_value());
  EXPECT_EQ(back.cfg().Current, "Prod.EU");
  for (const auto& n : names) {
    auto [p, found] = back.GetProfile(n);
    ASSERT_TRUE(found) << n << "\n" << first;
    // Only base_url was set. The empty timeout and the zero retry and concurrency come back as
    // 30s, 3 and 4 because GetProfile fills defaults into its view.
    EXPECT_EQ(p, (Profile{"https://" + n, "", "30s", 3, 4})) << n;
  }
  // Digits in names are ordered by value, so p2 comes before p10; plain byte order would put p10
  // first.
  EXPECT_LT(first.find("    p2:\n"), first.find("    p10:\n"));
  ASSERT_TRUE(back.Save().has_value());
  EXPECT_EQ(Read(path), first);
}

TEST_F(TempDir, ExistingFileKeepsItsMode) {
  const std::string path = Path("c.yaml");
  Write(path, "current: prod\n");
  // 0640 differs from the 0600 a newly created config gets, so a save that fell back to the mode
  // for new files would be noticed.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Only root can hand a file to another owner; then the owner must survive too.
  const bool root = geteuid() == 0;
  if (root) {
    // User and group get different numbers, so swapping them would show.
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  }
  Manager m = MustManager(path);
  ASSERT_TRUE(m.Load().has_value());
  ASSERT_TRUE(m.Save().has_value());
  EXPECT_EQ(Mode(path), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // The file held only the current line. Load added the default prod profile in memory and Save
  // wrote it out, which gives exactly the first-run text.
  EXPECT_EQ(Read(path), kFirstRun);
  EXPECT_EQ(Entries(), std::vector<std::string>({"c.yaml", "c.yaml.lock"}));
}

// Saving through a link must change the target and leave the link in place, with the target
// keeping its own mode.
TEST_F(TempDir, SymlinkedConfigIsWrittenThrough) {
  ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
  Write(Path("real/target.yaml"), "current: prod\n");
  ASSERT_EQ(chmod(Path("real/target.yaml").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(Path("cfg").c_str(), 0755), 0);
  // A relative link resolves against the folder that holds it, here cfg, and not against the
  // working directory. A save that resolved it wrongly would miss real/target.yaml.
  ASSERT_EQ(symlink("../real/target.yaml", Path("cfg/config.yaml").c_str()), 0);

  Manager m = MustManager(Path("cfg/config.yaml"));
  ASSERT_TRUE(m.Load().has_value());
  m.UpsertProfile("dev", {});
  ASSERT_TRUE(m.Save().has_value());
  EXPECT_TRUE(stdfs::is_symlink(Path("cfg/config.yaml")));
  EXPECT_EQ(Read(Path("real/target.yaml")), Read(Path("cfg/config.yaml")));
  EXPECT_NE(Read(Path("real/target.yaml")).find("    dev:\n"), std::string::npos);
  EXPECT_EQ(Mode(Path("real/target.yaml")), 0644u);

  // A dangling link: the first run creates the file at the link's target.
  ASSERT_EQ(symlink("../real/new.yaml", Path("cfg/dangling.yaml").c_str()), 0);
  Manager d = MustManager(Path("cfg/dangling.yaml"));
  ASSERT_TRUE(d.Load().has_value());
  EXPECT_TRUE(stdfs::is_symlink(Path("cfg/dangling.yaml")));
  EXPECT_EQ(Read(Path("real/new.yaml")), kFirstRun);
  EXPECT_EQ(Mode(Path("real/new.yaml")), 0600u);
}

// Whatever the bytes are, Load must return: either an error with one of the two known prefixes or
// a configuration that can be used. A crash, a hang or a half-filled result breaks that rule.
TEST_F(TempDir, HostileInputsFailCleanly) {
  std::vector<std::pair<std::string, std::string>> inputs;
  // The fixed seed gives the same inputs on every run, so a failing entry can be reproduced from
  // its name.
  std::mt19937 rng(12345);
  for (int i = 0; i < 40; ++i) {
    std::string g(static_cast<size_t>(rng() % 4096), '\0');
    for (char& c : g) c = static_cast<char>(rng());
    inputs.emplace_back("garbage " + std::to_string(i), g);
  }
  // Garbage made of YAML's own punctuation reaches deeper into the parser.
  const std::string punct = "-?:,[]{}#&*!|>'\"%@` \n\t\\abc01.~";
  for (int i = 0; i < 200; ++i) {
    std::string g(static_cast<size_t>(rng() % 200), ' ');
    for (char& c : g) c = punct[rng() % punct.size()];
    inputs.emplace_back("punctuation " + std::to_string(i), g);
  }
  // The brackets are balanced, so depth is the only problem: a parser that recurses once per level
  // without a limit could run out of stack.
  inputs.emplace_back("deep flow", std::string(100000, '[') + std::string(100000, ']'));
  inputs.emplace_back("deep flow maps", std::string(50000, '{') + "a" + std::string(50000, '}'));
  std::string block;
  for (int i = 0; i < 3000; ++i) block += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  inputs.emplace_back("deep block", block);
  std::string dashes = "k:";
  for (int i = 0; i < 20000; ++i) dashes += " -";
  inputs.emplace_back("deep compact sequences", dashes + " x\n");

  // Ten levels, each naming the previous one ten times: 10^10 leaves if expanded.
  std::string bomb = "a0: &a0 {x: 1}\n";
  for (int i = 1; i <= 10; ++i) {
    // For i = 1 this writes a1: &a1 {k0: *a0, k1: *a0, and so on up to k9: *a0}. The text grows by
    // one line per level while the expanded size grows tenfold.
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {";
    for (int k = 0; k < 10; ++k) {
      bomb +=
          (k ? ", " : "") + std::string("k") + std::to_string(k) + ": *a" + std::to_string(i - 1);
    }
    bomb += "}\n";
  }
  inputs.emplace_back("alias bomb ignored", bomb);
  // The same text is used twice because the work differs: alone it sits under unknown keys that
  // can be skipped, but here the decoder has to look at it as profiles.
  inputs.emplace_back("alias bomb as profiles", bomb + "profiles: *a10\n");
  // Many profiles sharing one large mapping: quadratic if walked naively.
  std::string wide = "big: &big {";
  for (int i = 0; i < 5000; ++i)
    wide += (i ? ", " : "") + std::string("u") + std::to_string(i) + ": 1";
  wide += "}\nprofiles: {";
  // Each of the 5000 profiles points at the same 5000 keys, so visiting them once per profile
  // would take 25 million steps from a small file.
  for (int i = 0; i < 5000; ++i)
    wide += (i ? ", " : "") + std::string("p") + std::to_string(i) + ": *big";
  wide += "}\n";
  inputs.emplace_back("shared wide mapping", wide);

  std::string big = "current: prod\nprofiles:\n  prod:\n    base_url: '";
  // 10 << 20 is 10485760 bytes, well over the 2097152 the reader accepts.
  big += std::string(10 << 20, 'x');
  big += "'\n";
  inputs.emplace_back("10 MB value", big);
  // Each profile is named after the text's length so far, so names cannot repeat. The opening line
  // is 10 bytes long, which makes the first one p10, the name looked up below.
  std::string many = "profiles:\n";
  while (many.size() < (256u << 10)) many += "  p" + std::to_string(many.size()) + ": {retry: 1}\n";
  inputs.emplace_back("256 KB of profiles", many);

  for (const auto& [name, text] : inputs) {
    Write(Path("c.yaml"), text);
    Manager m = MustManager(Path("c.yaml"));
    auto st = m.Load();
    // Random text may happen to be valid YAML, so both outcomes are allowed and each has its own
    // conditions.
    if (!st.has_value()) {
      const std::string& e = st.error().text();
      EXPECT_TRUE(e.starts_with("read config failed: ") || e.starts_with("parse config failed: "))
          << name << ": " << e;
    } else {
      EXPECT_FALSE(m.cfg().Current.empty()) << name;
      // After a successful load the current profile must exist in the map, so code that looks it
      // up there needs no special case.
      EXPECT_TRUE(m.cfg().Profiles.contains(m.cfg().Current)) << name;
    }
    if (name == "10 MB value") {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), "read config failed: read " + Path("c.yaml") +
                                       ": file is larger than 2097152 bytes");
    }
    if (name == "256 KB of profiles") {
      ASSERT_TRUE(st.has_value());
      // A line here takes at most 22 bytes, so 262144 bytes hold more than 11,900 profiles.
      EXPECT_GT(m.cfg().Profiles.size(), 10000u);
      EXPECT_EQ(m.cfg().Profiles.at("p10").Retry, 1);
    }
    // These inputs must be refused, where the random ones may go either way.
    if (name == "shared wide mapping" || name == "deep flow" || name == "deep block") {
      EXPECT_FALSE(st.has_value()) << name;
    }
  }
}

}  // namespace
}  // namespace quoll::config
