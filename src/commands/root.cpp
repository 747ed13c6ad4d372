#include "commands/root.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands/auth/auth.hpp"
#include "commands/config/config.hpp"
#include "commands/man.hpp"
#include "commands/project/project.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/task/task.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "util/strings.hpp"

namespace quoll::commands {
namespace {

// Build identification; Execute overwrites these before the tree is built.
std::string buildVersion = "dev";
std::string buildCommit = "none";
std::string buildDate = "unknown";

struct rootOptions {
  std::string profile;
  std::string baseURL;
  std::string apiKey;
  std::string timeout;
  int64_t retry = 3;
  int64_t concurrency = 4;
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
    "  1   General error (network, server 5xx, unexpected)\n"
    "  2   Invalid argument (bad flag, missing required param)\n"
    "  3   Resource not found (404)\n"
    "  4   Permission denied (401/403)\n"
    "  5   Conflict / already exists (409)\n"
    "  10  Dry-run passed (safe to execute without --dry-run)";

std::string VersionDocument() {
  return "{\n  \"success\": true,\n  \"data\": {\n    \"version\": " + util::Quote(buildVersion) +
         ",\n    \"commit\": " + util::Quote(buildCommit) +
         ",\n    \"date\": " + util::Quote(buildDate) + "\n  }\n}\n";
}

// After the runtime exists: the missing-profile notice and the --jq compile
// check, both before the command sends anything.
[[nodiscard]] Status prepareOutput(const rootOptions& opts, cli::Command& cmd, shared::Runtime& rt,
                                   const config::Overrides& o) {
  // `config set` creates the profile it names, so a missing one is expected there.
  if (o.ProfileSet && !rt.ConfigManager->GetProfile(rt.ProfileName).second &&
      cmd.CommandPath() != "quoll config set") {
    std::string line = "notice: profile " + util::Quote(rt.ProfileName) + " is not in " +
                       rt.ConfigManager->Path() + "; using the built-in defaults\n";
    std::fwrite(line.data(), 1, line.size(), rt.io.err);
  }
  if (!opts.jq.empty()) return shared::PrepareJq(rt, cmd.CommandPath(), opts.jq);
  return {};
}

[[nodiscard]] Status rootPreRun(const std::shared_ptr<rootOptions>& opts, cli::Command& cmd) {
  auto mgr = QUOLL_TRY(config::Manager::NewManager(""));
  QUOLL_TRY(mgr.Load());

  config::Overrides o;
  o.ProfileName = opts->profile;
  o.BaseURL = opts->baseURL;
  o.APIKey = opts->apiKey;
  o.Timeout = opts->timeout;
  o.Retry = opts->retry;
  o.Concurrency = opts->concurrency;
  // Marks come from the command being run: a local flag of the same name
  // (config profile set --retry) is not the global one.
  auto globalGiven = [&](std::string_view name) {
    const cli::Flag* f = cmd.LookupFlag(name);
    return f != nullptr && f->persistent && f->changed;
  };
  o.RetrySet = globalGiven("retry");
  o.ConcurrencySet = globalGiven("concurrency");
  o.ProfileSet = globalGiven("profile");
  std::string profileSource = "flag";
  if (!o.ProfileSet) {
    const char* env = std::getenv("QUOLL_PROFILE");
    std::string_view p = util::TrimSpace(env != nullptr ? env : "");
    if (!p.empty()) {
      o.ProfileName = std::string(p);
      o.ProfileSet = true;
      profileSource = "env QUOLL_PROFILE";
    }
  }
  if (!o.ProfileSet || util::IsBlank(o.ProfileName)) profileSource = "file (current)";
  auto [name, profile] = mgr.EffectiveProfile(o);
  auto timeout = QUOLL_TRY(shared::ParseTimeout(profile.Timeout));

  auto lg = log::New(opts->logFile, opts->debug);
  if (!lg) return WrapFail("init logger failed", lg.error());
  if (lg->closer) {
    cmd.OnFinalize(lg->closer);
  }

  auto rt = std::make_shared<shared::Runtime>();
  rt->ConfigManager = std::make_unique<config::Manager>(std::move(mgr));
  rt->ProfileName = name;
  rt->Profile = profile;
  rt->Timeout = timeout;
  rt->Retry = profile.Retry;
  rt->Concurrency = profile.Concurrency;
  rt->Human = opts->human;
  rt->Quiet = opts->quiet;
  rt->Debug = opts->debug;
  rt->ForceYes = opts->yes;
  rt->DryRun = opts->dryRun;
  rt->SetLogger(std::move(lg->logger));
  rt->Table = opts->table;
  rt->Overrides = o;
  rt->ProfileSource = profileSource;
  rt->io = opts->io;
  shared::Runtime& live = *rt;
  shared::AttachRuntime(cmd, std::move(rt));
  return prepareOutput(*opts, cmd, live, o);
}

}  // namespace

std::unique_ptr<cli::Command> newRootCommand(const shared::Streams& io) {
  auto root = std::make_unique<cli::Command>();
  auto opts = std::make_shared<rootOptions>();
  opts->io = io;
  root->use = "quoll";
  root->short_help = "Velmora CLI";
  root->long_help = kLongHelp;
  root->version = buildVersion;
  root->version_text = VersionDocument();

  root->PersistentStringFlag(&opts->profile, "profile", "", "profile name").complete = [] {
    cli::CompletionList out;
    for (std::string& n : config::StoredProfileNames()) out.push_back({std::move(n), ""});
    return out;
  };
  root->PersistentStringFlag(&opts->baseURL, "base-url", "", "API base url");
  root->PersistentStringFlag(&opts->apiKey, "api-key", "", "API key");
  root->PersistentStringFlag(&opts->timeout, "timeout", "", "request timeout, e.g. 30s");
  root->PersistentIntFlag(&opts->retry, "retry", 3, "request retry count");
  root->PersistentIntFlag(&opts->concurrency, "concurrency", 4, "concurrency setting");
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

  // The options live as long as the tree: the hook owns a reference.
  root->persistent_pre_run = [opts](cli::Command& cmd, const cli::Args&) {
    return rootPreRun(opts, cmd);
  };

  root->AddCommand(auth_cmd::NewCommand());
  root->AddCommand(config_cmd::NewCommand());
  root->AddCommand(project_cmd::NewCommand());
  root->AddCommand(task_cmd::NewCommand());
  // Documentation that needs no configuration: `help environment` and the
  // hidden man page generator used by the build.
  root->help_topics.push_back({"environment", [] { return EnvironmentHelp(); }});
  root->AddCommand(cli::NewManCommand([] { return ManPageOptions(buildVersion, buildDate); }));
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
  return cli::Execute(*root, args);
}

Status Run(const cli::Args& args, const shared::Streams& io) {
  auto root = newRootCommand(io);
  return cli::Execute(*root, args, io.out, io.err);
}

}  // namespace quoll::commands
