#include "commands/root.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "commands/auth/auth.hpp"
#include "commands/batch.hpp"
#include "commands/catalogue.hpp"
#include "commands/config/config.hpp"
#include "commands/man.hpp"
#include "commands/mcp/server.hpp"
#include "commands/project/project.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/settings.hpp"
#include "commands/shared/terminal.hpp"
#include "commands/shared/tree.hpp"
#include "commands/skill.hpp"
#include "commands/task/task.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

namespace quoll::commands {
namespace {

// Build identification; Execute overwrites these before the tree is built.
std::string buildVersion = "dev";
std::string buildCommit = "none";
std::string buildDate = "unknown";

struct rootOptions {
  // --profile and the five setting flags write straight into this; the
  // runtime keeps it as it is.
  config::Overrides settings;
  bool human = false;
  bool quiet = false;
  bool debug = false;
  bool yes = false;
  bool dryRun = false;
  std::string logFile;
  std::string jq;
  bool table = false;
  // Where this run reads and writes.
  shared::Streams io;
};

constexpr const char* kLongHelp =
    "Velmora CLI — manage projects, tasks, models and more.\n\nExit codes:\n"
    "  0   Success\n"
    "  1   General error (network, server 5xx, unexpected, command line the parser refuses)\n"
    "  2   Invalid argument (stray word, missing required flag, value refused)\n"
    "  3   Resource not found (404)\n"
    "  4   Permission denied (401/403)\n"
    "  5   Conflict / already exists (409)\n"
    "  10  Dry-run passed (safe to execute without --dry-run)\n\n"
    "Command-line mistakes: quoll help exit-status\n"
    "Environment variables: quoll help environment";

std::string VersionDocument() {
  return "{\n  \"success\": true,\n  \"data\": {\n    \"version\": " + util::Quote(buildVersion) +
         ",\n    \"commit\": " + util::Quote(buildCommit) +
         ",\n    \"date\": " + util::Quote(buildDate) + "\n  }\n}\n";
}

// Names the stored profiles for a message: "dev", "prod" (or "none").
std::string StoredNames(const config::Manager& mgr) {
  std::string out;
  for (const auto& [name, p] : mgr.cfg().Profiles) {
    if (!out.empty()) out += ", ";
    out += util::Quote(name);
  }
  return out.empty() ? "none" : out;
}

// The profile name as a shell word on a `config profile set` line: quoted
// unless plain, and after "--" when it would read as a flag.
std::string ProfileWord(const std::string& name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
  std::string word = plain ? name : util::Quote(name);
  if (name.starts_with("-")) return "--base-url <url> -- " + word;
  return word + " --base-url <url>";
}

// Every setting that could not reach the platform, with the place it comes
// from: "invalid timeout "30" from profile "prod" in PATH".
std::vector<std::pair<const config::Setting*, std::string>> Unusable(const config::Resolved& r,
                                                                     const config::Manager& mgr) {
  std::vector<std::pair<const config::Setting*, std::string>> out;
  for (size_t i = 0; i < config::kSettingCount; ++i) {
    const config::Setting& s = config::Settings()[i];
    if (auto why = shared::UnusableSetting(s, r.profile)) {
      out.emplace_back(&s,
                       *why + " from " + shared::OriginPlace(r.origins[i], s, r.name, mgr.Path()));
    }
  }
  return out;
}

// A command that talks to the platform sends nothing on settings that cannot
// be right: a profile asked for by name that the file lacks (its key would go
// to the built-in endpoint) or a base URL without a scheme (it would go out
// in the clear).
[[nodiscard]] Status RequireUsable(shared::Runtime& rt, cli::Command& cmd,
                                   const config::Resolved& r, const config::Manager& mgr) {
  const std::string label = cmd.CommandPath();
  if (r.name_origin != config::Origin::File && !mgr.GetProfile(r.name).second) {
    const std::string from = r.name_origin == config::Origin::Flag ? "--profile" : "QUOLL_PROFILE";
    return shared::EmitLocalError(
        rt, {.label = label,
             .code = output::ErrorCode::ClientConfigError,
             .message = "profile " + util::Quote(r.name) + " (from " + from + ") is not in " +
                        mgr.Path() + "; stored profiles: " + StoredNames(mgr),
             .hint = "pick a stored profile, or create this one with quoll config profile set " +
                     ProfileWord(r.name)});
  }
  for (const auto& [s, why] : Unusable(r, mgr)) {
    if (s->kind != config::SettingKind::URL) continue;
    return shared::EmitLocalError(rt, {.label = label,
                                       .code = output::ErrorCode::ClientConfigError,
                                       .message = why,
                                       .hint = "e.g. quoll config set " + std::string(s->key) +
                                               " " + std::string(s->example)});
  }
  return {};
}

// A command that only reads or edits the settings runs whatever they hold, and
// says what would stop a command that talks to the platform.
void NoteUnusable(shared::Runtime& rt, cli::Command& cmd, const config::Resolved& r) {
  const config::Manager& mgr = *rt.ConfigManager;
  if (r.name_origin != config::Origin::File && !mgr.GetProfile(r.name).second &&
      shared::SettingsUseOf(cmd) != shared::SettingsUse::CreatesProfile) {
    shared::Notice(rt, "profile " + util::Quote(r.name) + " is not in " + mgr.Path() +
                           "; using the built-in defaults");
  }
  for (const auto& [s, why] : Unusable(r, mgr)) {
    shared::Notice(rt, why + "; commands that talk to the platform fail until it is fixed");
  }
}

[[nodiscard]] Status rootPreRun(const std::shared_ptr<rootOptions>& opts, const CallSetup& setup,
                                cli::Command& cmd) {
  auto mgr = QUOLL_TRY(config::Manager::NewManager(""));
  QUOLL_TRY(mgr.Load());

  // Marks come from the command being run: a local flag of the same name
  // (config profile set --retry) is not the global one.
  auto globalGiven = [&](std::string_view name) {
    const cli::Flag* f = cmd.LookupFlag(name);
    return f != nullptr && f->persistent && f->changed;
  };
  config::Overrides& o = opts->settings;
  o.ProfileSet = globalGiven("profile");
  for (const config::Setting& s : config::Settings()) {
    if (s.flag_given != nullptr) o.*s.flag_given = globalGiven(s.flag);
  }
  config::Resolved r = mgr.Resolve(o);

  const bool platform = shared::SettingsUseOf(cmd) == shared::SettingsUse::Platform;
  std::chrono::nanoseconds timeout{0};
  if (auto t = shared::ParseTimeout(r.profile.Timeout)) {
    timeout = *t;
  } else if (platform) {
    for (const auto& [s, why] : Unusable(r, mgr)) {
      if (s->kind == config::SettingKind::Duration) {
        return Fail(why + " (a duration needs its unit, e.g. " + std::string(s->example) + ")");
      }
    }
  }

  auto rt = std::make_shared<shared::Runtime>();
  rt->io = opts->io;
  auto lg = log::New(opts->logFile, opts->debug, rt->io.err, rt->clock);
  if (!lg) return WrapFail("init logger failed", lg.error());
  if (lg->closer) {
    cmd.OnFinalize(lg->closer);
  }

  rt->ConfigManager = std::make_unique<config::Manager>(std::move(mgr));
  rt->ProfileName = r.name;
  rt->Profile = r.profile;
  rt->Timeout = timeout;
  rt->Retry = r.profile.Retry;
  rt->Concurrency = r.profile.Concurrency;
  rt->Human = opts->human;
  rt->Quiet = opts->quiet;
  rt->Debug = opts->debug;
  rt->ForceYes = opts->yes;
  rt->DryRun = opts->dryRun;
  rt->SetLogger(std::move(lg->logger));
  rt->Table = opts->table;
  rt->Overrides = o;
  rt->Resolved = r;
  rt->outcomes = setup.outcomes;
  if (setup.prepare) setup.prepare(*rt);
  shared::Runtime* live = rt.get();
  shared::AttachRuntime(cmd, std::move(rt));
  if (!opts->jq.empty()) QUOLL_TRY(shared::PrepareJq(*live, cmd.CommandPath(), opts->jq));
  if (platform) return RequireUsable(*live, cmd, r, *live->ConfigManager);
  NoteUnusable(*live, cmd, r);
  return {};
}

// The pre-run's own failures, as plain failures of the settings.
[[nodiscard]] Status SettingsFailure(Status st) {
  if (st || st.error().exit_code() || st.error().Is(util::kClosedPipe)) return st;
  Error tagged = std::move(st).error();
  tagged.WithKind(std::string(kSettingsFailure));
  return std::unexpected(std::move(tagged));
}

}  // namespace

std::unique_ptr<cli::Command> newRootCommand(CallSetup setup) {
  auto root = std::make_unique<cli::Command>();
  auto opts = std::make_shared<rootOptions>();
  opts->io = setup.io;
  root->use = "quoll";
  root->short_help = "Velmora CLI";
  root->long_help = kLongHelp;
  root->version = buildVersion;
  root->version_text = VersionDocument();

  root->PersistentStringFlag(&opts->settings.ProfileName, "profile", "", "profile name").complete =
      [] {
        cli::CompletionList out;
        for (std::string& n : config::StoredProfileNames()) out.push_back({std::move(n), ""});
        return out;
      };
  for (const config::Setting& s : config::Settings()) {
    cli::Flag& f =
        s.flag_text != nullptr
            ? root->PersistentStringFlag(&(opts->settings.*s.flag_text), std::string(s.flag), "",
                                         std::string(s.usage))
            : root->PersistentIntFlag(&(opts->settings.*s.flag_number), std::string(s.flag),
                                      opts->settings.*s.flag_number, std::string(s.usage));
    if (!s.completions[0].empty()) f.complete = [&s] { return shared::SettingCompletions(s); };
  }
  root->PersistentBoolFlag(&opts->human, "human", false, "human readable output");
  root->PersistentBoolFlag(&opts->quiet, "quiet", false, "output key fields only");
  root->PersistentBoolFlag(&opts->debug, "debug", false, "enable debug logs");
  root->PersistentBoolFlag(&opts->yes, "yes", false, "skip confirmation prompts");
  root->PersistentBoolFlag(&opts->dryRun, "dry-run", false,
                           "preview the request without executing");
  root->PersistentStringFlag(&opts->logFile, "log-file", "", "write logs to file");
  root->PersistentStringFlag(&opts->jq, "jq", "",
                             "filter data with a jq expression, one result per line (wins over "
                             "--table)");
  root->PersistentBoolFlag(&opts->table, "table", false,
                           "show lists as columns, objects as key: value lines (wins over "
                           "--human, --quiet)");

  shared::Outcomes* const outcomes = setup.outcomes;
  // The options live as long as the tree: the hook owns a reference.
  root->persistent_pre_run = [opts, setup = std::move(setup)](cli::Command& cmd, const cli::Args&) {
    return SettingsFailure(rootPreRun(opts, setup, cmd));
  };

  root->AddCommand(auth_cmd::NewCommand());
  root->AddCommand(config_cmd::NewCommand());
  root->AddCommand(project_cmd::NewCommand());
  root->AddCommand(task_cmd::NewCommand());
  // For scripts and agents: the catalogue of every command, and runners of many
  // commands in one process.
  root->AddCommand(NewCommandsCommand(outcomes));
  const TreeFactory tree = [](CallSetup call) { return newRootCommand(std::move(call)); };
  root->AddCommand(NewBatchCommand(tree));
  root->AddCommand(mcp::NewCommand(tree));
  root->AddCommand(NewSkillCommand(outcomes));
  // Documentation that needs no configuration: `help environment` and the
  // hidden man page generator used by the build.
  root->help_topics.push_back({"environment", [] { return EnvironmentHelp(); }});
  root->help_topics.push_back({"exit-status", [] { return ExitStatusHelp(); }});
  root->AddCommand(cli::NewManCommand([] { return ManPageOptions(buildVersion, buildDate); }));
  root->AddCommand(cli::NewExamplesCommand());
  return root;
}

Status Execute(const std::string& version, const std::string& commit, const std::string& date,
               const cli::Args& args) {
  buildVersion = version;
  buildCommit = commit;
  buildDate = date;
  // The tree stays alive until the process ends (main exits without running
  // destructors): freeing seventy commands would only add to every run's time.
  static std::unique_ptr<cli::Command> root;
  root = newRootCommand();
  static shared::PrintedOutcomes printed;
  return RunTree(*root, args, CallSetup{}, printed);
}

}  // namespace quoll::commands
