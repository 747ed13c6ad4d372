// What a training task leaves behind: model checkpoints, hyper-parameters, the
// runtime environment and chart data.
#include <memory>
#include <string>

#include "commands/shared/bodies.hpp"
#include "commands/shared/download.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;

// Builds the input part of a local error: an object with one member, named after the flag and
// holding its text exactly as passed. Input("output", "") gives {"output": ""}, so a caller can
// tell which flag to correct and what was typed there.
json::Value Input(std::string_view flag, const std::string& value) {
  return json::Value(json::Object{{std::string(flag), value}});
}

// Lists checkpoints with a body built in layers: the raw JSON from --data or --file comes first,
// then the task id, the checkpoint filter and the paging keys are added over it. Keep that order,
// because ReadRawObject returns a whole new object and would drop keys set before it.
std::unique_ptr<cli::Command> newModelListCommand() {
  struct Flags {
    std::string taskID;
    std::string checkpoint;
    int64_t page = 1;
    int64_t limit = 10;
    sh::RawBodyFlags raw;
    bool all = false;
  };
  // The flags write through pointers into this struct after the function has returned, so it lives
  // on the heap. The run closure holds a shared pointer to it, which keeps those pointers valid as
  // long as the command can run.
  auto f = std::make_shared<Flags>();
  auto cmd = sh::NewLeaf(
      {.use = "list",
       .short_help = "List task model checkpoints",
       .example = "  quoll task model list --task-id \"task_xxx\"\n"
                  "  quoll task model list --task-id \"task_xxx\" --checkpoint \"3000\" --limit 1",
       .reads = true});
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)").required = true;
  cmd->StringFlag(&f->checkpoint, "checkpoint", "", "checkpoint filter");
  cmd->IntFlag(&f->page, "page", 1, "page number");
  cmd->IntFlag(&f->limit, "limit", 10, "page size");
  sh::AddRawBodyFlags(*cmd, f->raw);
  sh::AddAllFlag(*cmd, &f->all);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll task model list";
    QUOLL_TRY(sh::CheckAllFlag(rt, label, self, f->all, f->page));
    // Comes before the raw body is read, so a refused mix of --all and --page ends the command
    // without touching the input file or the network.
    json::Object body =
        QUOLL_TRY(sh::ReadRawObject(rt, label, f->raw, "use --data or --file with JSON"));
    QUOLL_TRY(sh::PutRequiredID(rt, label, body, sh::kTaskIDKeys, "task-id", f->taskID));
    // A checkpoint is a name to the platform, so "3000" stays a string.
    if (std::string cp(util::TrimSpace(f->checkpoint)); !cp.empty()) body.set("checkpoint", cp);
    // The limit is used twice: here as a key of the body, and below as an argument of
    // CallBodyList, which also gets the --all choice. Both must carry the same number.
    sh::SetPagingKeys(body, f->page, f->limit);
    // The body is moved into the call, so changes to it have to come before this line.
    return sh::CallBodyList(rt, label, self, "/task/model/info", std::move(body), f->all, f->limit);
  };
  return cmd;
}

// params submit and update: the content comes from the raw body; only the id is added.
std::unique_ptr<cli::Command> newParamsBodyCommand(sh::Leaf d) {
  // A raw body and an id are the whole input. Other params reach the platform as members of the
  // JSON object, so a new one needs no flag here.
  struct Flags {
    std::string taskID;
    sh::RawBodyFlags raw;
  };
  auto f = std::make_shared<Flags>();
  // NewLeaf gets d as a copy source, not moved: the closure below takes d over and still needs its
  // method and path when the command runs. Moving d here would leave the closure with an emptied
  // description.
  auto cmd = sh::NewLeaf(d);
  cmd->StringFlag(&f->taskID, "task-id", "", "task id");
  sh::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f, d = std::move(d)](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    // Submit and update share this closure, so the label is asked of the command that is running
    // instead of being a constant as in the list command.
    const std::string label = self.CommandPath();
    json::Object body =
        QUOLL_TRY(sh::ReadRawObject(rt, label, f->raw, "use --data or --file with valid JSON"));
    // Sent as typed: the trimmed form only decides whether an id was given.
    if (!util::IsBlank(f->taskID)) body.set("task_id", f->taskID);
    // Method and path come from the description the factory passed in. Neither factory sets a
    // method, so the default of sh::Leaf decides it for both; changing that default changes these
    // two requests.
    return sh::Send(rt, {.label = std::string(label),
                         .method = d.method,
                         .path = d.path,
                         .body = json::Value(std::move(body))});
  };
  return cmd;
}

// Supplies words and a path; reading the body, adding the id and sending are done by
// newParamsBodyCommand. Unlike update, it leaves the idempotent mark at its default.
std::unique_ptr<cli::Command> newParamsSubmitCommand() {
  return newParamsBodyCommand({
      .use = "submit",
      .short_help = "Submit task params",
      .example = "  quoll task params submit --task-id \"task_xxx\" --file ./params.json",
      .path = "/task/hp/up",
      .body = sh::bodies::TaskParams(),
  });
}

// Differs from submit in its path and in being marked idempotent: repeating the same edit is
// declared to be harmless, which is not declared for a submit.
std::unique_ptr<cli::Command> newParamsUpdateCommand() {
  return newParamsBodyCommand({
      .use = "update",
      .short_help = "Update task params",
      .example = "  quoll task params update --task-id \"task_xxx\" --file ./params.json\n"
                 "  quoll task params update --task-id \"task_xxx\" --data "
                 "'{\"hp_file_content\":\"...\"}'",
      .path = "/task/hp/edit",
      .idempotent = true,
      .body = sh::bodies::TaskParams(),
  });
}

// Has no run closure of its own: NewReadByIDCommand supplies the flag handling, and this
// description gives the method, the path and the help. The env and data keys commands are made the
// same way.
std::unique_ptr<cli::Command> newHPGetCommand() {
  return sh::NewReadByIDCommand({
      .use = "get",
      .short_help = "Get task hyperparameters",
      .example = "  quoll task hp get --task-id \"task_xxx\"",
      .method = "GET",
      .path = "/task/hp/info/",
      .reads = true,
  });
}

// A lookup by task id alone, with no raw body. Needing a second parameter here would mean moving
// to a leaf with its own run closure, as the download command has.
std::unique_ptr<cli::Command> newEnvGetCommand() {
  return sh::NewReadByIDCommand({
      .use = "get",
      .short_help = "Get task runtime environment",
      .example = "  quoll task env get --task-id \"task_xxx\"",
      .method = "GET",
      .path = "/task/run/env/",
      .reads = true,
  });
}

// The keys it prints are what data get takes as --data-key, so it is the natural first step before
// asking for a chart's points.
std::unique_ptr<cli::Command> newDataKeysCommand() {
  return sh::NewReadByIDCommand({
      .use = "keys",
      .short_help = "Get task chart keys",
      .example = "  quoll task data keys --task-id \"task_xxx\"",
      .method = "GET",
      .path = "/task/data/keys/",
      .reads = true,
  });
}

// Works in two modes: without --output it prints the platform's answer, link included; with it the
// same answer is fetched but handed to DownloadLink, which gets the file. Both modes start from
// one sh::Call, so they ask the platform the same thing.
std::unique_ptr<cli::Command> newDataDownloadCommand() {
  struct Flags {
    std::string taskID;
    std::string output;
    bool force = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = sh::NewLeaf(
      {.use = "download",
       .short_help = "Get task chart download link",
       .long_help =
           "Get task chart download link.\n\n"
           "With --output FILE the file behind the link is fetched: into FILE.part, which a\n"
           "second run resumes from where the first stopped, and renamed to FILE only once its\n"
           "size (and its sha256 digest, when the platform gives one) checks out. A download\n"
           "whose size nothing gives (no length, no size in the link, no digest) and whose end\n"
           "only the closing connection marked stays in FILE.part. One run at a time uses a\n"
           "FILE.part, which must be a regular file, not a link. An existing FILE, even a\n"
           "dangling link, is kept unless --force is given. The API key goes to the link only\n"
           "when it has the base URL's scheme, host and port. At a terminal the progress shows\n"
           "on standard error; Ctrl-C leaves FILE.part for the next run.",
       .example = "  quoll task data download --task-id \"task_xxx\"\n"
                  "  quoll task data download --task-id \"task_xxx\" --output chart-data.zip",
       .reads = true});
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)").required = true;
  cmd->StringFlag(&f->output, "output", "", "fetch the file into this path").local_output = true;
  cmd->BoolFlag(&f->force, "force", false, "replace an existing --output file").local_output = true;
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    const std::string label = self.CommandPath();
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    // Trimmed once, and the trimmed form is both checked and put in the path. With --task-id " t1
    // " the request goes to /task/data/download/t1.
    const std::string id(util::TrimSpace(f->taskID));
    QUOLL_TRY(sh::RequireID(rt, label, "task-id", id));
    const sh::Call call{.label = label,
                        .method = "GET",
                        .path = "/task/data/download/" + sh::EscapePathSegment(id)};
    // Asks whether the flag was given, not whether it has text. An explicit --output "" therefore
    // goes on to the error below instead of quietly printing the link, as when a script's variable
    // turns out to be unset.
    if (!self.FlagChanged("output")) return sh::Send(rt, call);
    // Checked before the fetch, so a blank path costs no request. The test looks at blankness
    // alone; a path with spaces around a name is passed on as typed.
    if (util::IsBlank(f->output)) {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = "output is empty",
                                     .hint = "use --output FILE",
                                     .input = Input("output", f->output)});
    }
    sh::Fetched got = QUOLL_TRY(sh::Fetch(rt, call));
    // A refusal from the platform holds no link to follow, so its envelope is shown as it came and
    // no file is started.
    if (!got.env.Success) return sh::Present(rt, got.env);
    // The envelope is given away here, and DownloadLink is left to report the end of the command.
    // The force flag travels with the path because the two are judged together.
    return sh::DownloadLink(rt, label, std::move(got.env), {f->output, f->force});
  };
  return cmd;
}

// Declared outside its factory, unlike the other flag structs, because SendDataGet needs to name
// the type.
struct DataGetFlags {
  std::string taskID;
  std::string dataKey;
  std::string endTime;
  std::string session;
  std::string samplingMode;
  // Zero stands for not given: SendDataGet sends the count only when it is above zero.
  int64_t maxDataPoints = 0;
  sh::RawBodyFlags raw;
};

// The body from the raw body and the flags, checked, then sent.
Status SendDataGet(cli::Command& self, const DataGetFlags& f) {
  // Order matters in this function: raw body, then flags over it, then the checks for missing
  // keys. Checking earlier would refuse an id that arrives through a flag or through the raw body.
  sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
  constexpr std::string_view label = "quoll task data get";
  // The columns are set on the runtime before anything is sent, since Send at the end both makes
  // the request and presents the answer.
  sh::UseTableColumns(
      rt, output::TableSpec{
              {{"STEP", "step", {}, {}}, {"VALUE", "value", {}, {}}, {"TIME", "time", {}, {}}},
              "points"});
  json::Object body =
      QUOLL_TRY(sh::ReadRawObject(rt, label, f.raw, "use --data or --file with JSON"));
  // These four share one rule: trim, and set the key when something is left. With --data
  // '{"session":"s1"}' and no --session, the loop skips the key and "s1" stays; --task-id " t1 "
  // is sent as "t1".
  const std::pair<const std::string*, const char*> stringKeys[] = {
      {&f.taskID, "task_id"},
      {&f.dataKey, "data_key"},
      {&f.endTime, "end_time"},
      {&f.session, "session"},
  };
  for (const auto& [value, key] : stringKeys) {
    // The end time is the platform's to interpret; it is not reformatted here.
    if (std::string v(util::TrimSpace(*value)); !v.empty()) body.set(key, v);
  }
  // A blank mode counts as not given and leaves a sampling_mode from the raw body alone. That one
  // is not compared with the two names below; the check covers the flag.
  if (!util::IsBlank(f.samplingMode)) {
    // Exact match on the value as typed: " precise" or "Precise" is a mistake worth
    // reporting rather than silently fixing.
    if (f.samplingMode != "precise" && f.samplingMode != "accelerate") {
      return sh::EmitLocalError(
          rt, {.label = label,
               .code = output::ErrorCode::InvalidArgument,
               .message = "invalid sampling-mode " + util::Quote(f.samplingMode) +
                          ", must be precise|accelerate",
               .hint = "use --sampling-mode precise or --sampling-mode accelerate",
               .input = Input("sampling-mode", f.samplingMode)});
    }
    body.set("sampling_mode", f.samplingMode);
  }
  // Zero or a negative count adds no key, so a max_data_points in the raw body stays in force.
  // With 10000 the key is sent as a number, not as text.
  if (f.maxDataPoints > 0) body.set("max_data_points", json::Value(f.maxDataPoints));
  // Presence is enough: a raw body may carry any value, null included.
  if (!body.contains("task_id")) {
    // Reached when neither the flag nor the raw body named a task. The task id is looked at before
    // the data key, so with both missing this is the error reported.
    return sh::EmitLocalError(rt, {.label = label,
                                   .code = output::ErrorCode::InvalidArgument,
                                   .message = "task-id is required",
                                   .hint = "use --task-id <id>",
                                   .input = Input("task-id", f.taskID)});
  }
  if (!body.contains("data_key")) {
    return sh::EmitLocalError(rt, {.label = label,
                                   .code = output::ErrorCode::InvalidArgument,
                                   .message = "data-key is required",
                                   .hint = "use --data-key <key>",
                                   .input = Input("data-key", f.dataKey)});
  }
  return sh::Send(rt, {.label = std::string(label),
                       .method = "POST",
                       .path = "/task/data/info",
                       .body = json::Value(std::move(body))});
}

// Sets up the flags and leaves the work to SendDataGet, which gets the struct by reference while
// the closure keeps it alive.
std::unique_ptr<cli::Command> newDataGetCommand() {
  auto f = std::make_shared<DataGetFlags>();
  auto cmd = sh::NewLeaf(
      {.use = "get",
       .short_help = "Get task chart data",
       .example =
           "  quoll task data get --task-id \"task_xxx\" --data-key \"Train/mean_reward\" "
           "--sampling-mode \"precise\" --end-time \"2026-03-19 15:00:00\"\n"
           "  quoll task data get --task-id \"task_xxx\" --data-key \"Train/loss\" --sampling-mode "
           "\"accelerate\" --max-data-points 10000 --end-time \"2026-03-19 15:00:00\"",
       .reads = true});
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)").required = true;
  cmd->StringFlag(&f->dataKey, "data-key", "", "chart data key (required)").required = true;
  cmd->StringFlag(&f->endTime, "end-time", "", "end time, format: YYYY-MM-DD HH:mm:ss (required)");
  cmd->StringFlag(&f->session, "session", "", "session id");
  cmd->StringFlag(&f->samplingMode, "sampling-mode", "", "precise | accelerate (required)")
      .complete = [] {
    // Suggestions for the shell. The two names must stay in step with the comparison in
    // SendDataGet, which refuses other text.
    return cli::CompletionList{{"precise", "every data point"},
                               {"accelerate", "sampled down to --max-data-points"}};
  };
  cmd->IntFlag(&f->maxDataPoints, "max-data-points", 0, "max sampled data points");
  sh::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f](cli::Command& self, const cli::Args&) { return SendDataGet(self, *f); };
  return cmd;
}

}  // namespace

// The group gets the factory function itself, not a built command, so the subcommand need not
// exist until the group calls for it. The groups below follow the same pattern.
std::unique_ptr<cli::Command> newModelCommand() {
  return shared::NewGroup("model", "Task model commands", {newModelListCommand}, "records");
}

// Both factories end in newParamsBodyCommand, so a change there reaches the whole group.
std::unique_ptr<cli::Command> newParamsCommand() {
  return shared::NewGroup("params", "Task params commands",
                          {newParamsSubmitCommand, newParamsUpdateCommand}, "records");
}

std::unique_ptr<cli::Command> newHPCommand() {
  return shared::NewGroup("hp", "Task hyperparameter commands", {newHPGetCommand}, "records");
}

std::unique_ptr<cli::Command> newEnvCommand() {
  return shared::NewGroup("env", "Task runtime environment commands", {newEnvGetCommand},
                          "records");
}

// The plot factory is defined in plot.cpp; the other three are the ones above.
std::unique_ptr<cli::Command> newDataCommand() {
  return shared::NewGroup(
      "data", "Task chart data commands",
      {newDataKeysCommand, newDataGetCommand, newDataDownloadCommand, newDataPlotCommand},
      "records");
}

}  // namespace quoll::commands::task_cmd
