// What a training task leaves behind: model checkpoints, hyper-parameters, the
// runtime environment and chart data.
#include <memory>
#include <string>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/task/internal.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;

json::Value Input(std::string_view flag, const std::string& value) {
  return json::Value(json::Object{{std::string(flag), value}});
}

std::unique_ptr<cli::Command> newModelListCommand() {
  struct Flags {
    std::string taskID;
    std::string checkpoint;
    int64_t page = 1;
    int64_t limit = 10;
    sh::RawBodyFlags raw;
    bool all = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->short_help = "List task model checkpoints";
  cmd->example =
      "  quoll task model list --task-id \"task_xxx\"\n"
      "  quoll task model list --task-id \"task_xxx\" --checkpoint \"3000\" --limit 1";
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)");
  cmd->StringFlag(&f->checkpoint, "checkpoint", "", "checkpoint filter");
  cmd->IntFlag(&f->page, "page", 1, "page number");
  cmd->IntFlag(&f->limit, "limit", 10, "page size");
  sh::AddRawBodyFlags(*cmd, f->raw);
  sh::AddAllFlag(*cmd, &f->all);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    constexpr std::string_view label = "quoll task model list";
    if (!QUOLL_TRY(sh::CheckAllFlag(label, self, f->all, f->page))) return {};
    auto parsed = QUOLL_TRY(sh::ReadRawBody(label, f->raw, "use --data or --file with JSON"));
    json::Object body = parsed.value_or(json::Object{});
    if (std::string id(util::TrimSpace(f->taskID)); !id.empty()) {
      body.set("taskId", id);
      body.set("task_id", id);
    }
    // A checkpoint is a name to the platform, so "3000" stays a string.
    if (std::string cp(util::TrimSpace(f->checkpoint)); !cp.empty()) body.set("checkpoint", cp);
    sh::SetPagingKeys(body, f->page, f->limit);
    auto present = [&](std::string_view key) {
      const json::Value* v = body.find(key);
      return v != nullptr && !v->is_null();
    };
    if (!present("taskId") && !present("task_id")) {
      return sh::EmitLocalError({.label = label,
                                 .code = output::ErrorCode::InvalidArgument,
                                 .message = "task-id is required",
                                 .hint = "use --task-id or --file/--data with taskId",
                                 .input = Input("task-id", f->taskID)});
    }
    if (f->all) {
      auto page = [&](int64_t n) {
        json::Object b = body;
        sh::SetPagingKeys(b, n, f->limit);
        return sh::PageCall{json::Value(std::move(b)), std::nullopt};
      };
      return sh::CallAPIAllPages(label, "POST", "/task/model/info", page, f->limit);
    }
    return sh::CallAPI(label, "POST", "/task/model/info", json::Value(std::move(body)), nullptr);
  };
  return cmd;
}

// params submit and update: the content comes from the raw body; only the id is added.
std::unique_ptr<cli::Command> newParamsBodyCommand(std::string use, std::string shortHelp,
                                                   std::string example, std::string label,
                                                   std::string path) {
  struct Flags {
    std::string taskID;
    sh::RawBodyFlags raw;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->short_help = std::move(shortHelp);
  cmd->example = std::move(example);
  cmd->StringFlag(&f->taskID, "task-id", "", "task id");
  sh::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f, label = std::move(label), path = std::move(path)](cli::Command&,
                                                                   const cli::Args&) -> Status {
    auto parsed = QUOLL_TRY(sh::ReadRawBody(label, f->raw, "use --data or --file with valid JSON"));
    json::Object body = parsed.value_or(json::Object{});
    // Sent as typed: the trimmed form only decides whether an id was given.
    if (!util::IsBlank(f->taskID)) body.set("task_id", f->taskID);
    return sh::CallAPI(label, "POST", path, json::Value(std::move(body)), nullptr);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newParamsSubmitCommand() {
  return newParamsBodyCommand(
      "submit", "Submit task params",
      "  quoll task params submit --task-id \"task_xxx\" --file ./params.json",
      "quoll task params submit", "/task/hp/up");
}

std::unique_ptr<cli::Command> newParamsUpdateCommand() {
  return newParamsBodyCommand(
      "update", "Update task params",
      "  quoll task params update --task-id \"task_xxx\" --file ./params.json\n"
      "  quoll task params update --task-id \"task_xxx\" --data '{\"hp_file_content\":\"...\"}'",
      "quoll task params update", "/task/hp/edit");
}

// A GET of one record: the endpoint prefix followed by the escaped, trimmed id.
std::unique_ptr<cli::Command> newReadByIDCommand(std::string use, std::string shortHelp,
                                                 std::string example, std::string label,
                                                 std::string prefix) {
  auto taskID = std::make_shared<std::string>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->short_help = std::move(shortHelp);
  cmd->example = std::move(example);
  cmd->StringFlag(taskID.get(), "task-id", "", "task id (required)");
  cmd->run = [taskID, label = std::move(label), prefix = std::move(prefix)](
                 cli::Command&, const cli::Args&) -> Status {
    *taskID = std::string(util::TrimSpace(*taskID));
    if (taskID->empty()) {
      return sh::EmitLocalError({.label = label,
                                 .code = output::ErrorCode::InvalidArgument,
                                 .message = "task-id is required",
                                 .hint = "use --task-id <id>",
                                 .input = Input("task-id", *taskID)});
    }
    return sh::CallAPI(label, "GET", prefix + sh::EscapePathSegment(*taskID), std::nullopt,
                       nullptr);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newHPGetCommand() {
  return newReadByIDCommand("get", "Get task hyperparameters",
                            "  quoll task hp get --task-id \"task_xxx\"", "quoll task hp get",
                            "/task/hp/info/");
}

std::unique_ptr<cli::Command> newEnvGetCommand() {
  return newReadByIDCommand("get", "Get task runtime environment",
                            "  quoll task env get --task-id \"task_xxx\"", "quoll task env get",
                            "/task/run/env/");
}

std::unique_ptr<cli::Command> newDataKeysCommand() {
  return newReadByIDCommand("keys", "Get task chart keys",
                            "  quoll task data keys --task-id \"task_xxx\"", "quoll task data keys",
                            "/task/data/keys/");
}

std::unique_ptr<cli::Command> newDataDownloadCommand() {
  return newReadByIDCommand("download", "Get task chart download link",
                            "  quoll task data download --task-id \"task_xxx\"",
                            "quoll task data download", "/task/data/download/");
}

std::unique_ptr<cli::Command> newDataGetCommand() {
  struct Flags {
    std::string taskID;
    std::string dataKey;
    std::string endTime;
    std::string session;
    std::string samplingMode;
    int64_t maxDataPoints = 0;
    sh::RawBodyFlags raw;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "get";
  cmd->short_help = "Get task chart data";
  cmd->example =
      "  quoll task data get --task-id \"task_xxx\" --data-key \"Train/mean_reward\" "
      "--sampling-mode \"precise\" --end-time \"2026-03-19 15:00:00\"\n"
      "  quoll task data get --task-id \"task_xxx\" --data-key \"Train/loss\" --sampling-mode "
      "\"accelerate\" --max-data-points 10000 --end-time \"2026-03-19 15:00:00\"";
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)");
  cmd->StringFlag(&f->dataKey, "data-key", "", "chart data key (required)");
  cmd->StringFlag(&f->endTime, "end-time", "", "end time, format: YYYY-MM-DD HH:mm:ss (required)");
  cmd->StringFlag(&f->session, "session", "", "session id");
  cmd->StringFlag(&f->samplingMode, "sampling-mode", "", "precise | accelerate (required)")
      .complete = [] {
    return cli::CompletionList{{"precise", "every data point"},
                               {"accelerate", "sampled down to --max-data-points"}};
  };
  cmd->IntFlag(&f->maxDataPoints, "max-data-points", 0, "max sampled data points");
  sh::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f](cli::Command&, const cli::Args&) -> Status {
    constexpr std::string_view label = "quoll task data get";
    auto parsed = QUOLL_TRY(sh::ReadRawBody(label, f->raw, "use --data or --file with JSON"));
    json::Object body = parsed.value_or(json::Object{});
    const std::pair<const std::string*, const char*> stringKeys[] = {
        {&f->taskID, "task_id"},
        {&f->dataKey, "data_key"},
        {&f->endTime, "end_time"},
        {&f->session, "session"},
    };
    for (const auto& [value, key] : stringKeys) {
      // The end time is the platform's to interpret; it is not reformatted here.
      if (std::string v(util::TrimSpace(*value)); !v.empty()) body.set(key, v);
    }
    if (!util::IsBlank(f->samplingMode)) {
      // Exact match on the value as typed: " precise" or "Precise" is a mistake worth
      // reporting rather than silently fixing.
      if (f->samplingMode != "precise" && f->samplingMode != "accelerate") {
        return sh::EmitLocalError(
            {.label = label,
             .code = output::ErrorCode::InvalidArgument,
             .message = "invalid sampling-mode " + util::Quote(f->samplingMode) +
                        ", must be precise|accelerate",
             .hint = "use --sampling-mode precise or --sampling-mode accelerate",
             .input = Input("sampling-mode", f->samplingMode)});
      }
      body.set("sampling_mode", f->samplingMode);
    }
    if (f->maxDataPoints > 0) body.set("max_data_points", json::Value(f->maxDataPoints));
    // Presence is enough: a raw body may carry any value, null included.
    if (!body.contains("task_id")) {
      return sh::EmitLocalError({.label = label,
                                 .code = output::ErrorCode::InvalidArgument,
                                 .message = "task-id is required",
                                 .hint = "use --task-id <id>",
                                 .input = Input("task-id", f->taskID)});
    }
    if (!body.contains("data_key")) {
      return sh::EmitLocalError({.label = label,
                                 .code = output::ErrorCode::InvalidArgument,
                                 .message = "data-key is required",
                                 .hint = "use --data-key <key>",
                                 .input = Input("data-key", f->dataKey)});
    }
    return sh::CallAPI(label, "POST", "/task/data/info", json::Value(std::move(body)), nullptr);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newModelCommand() {
  return newGroup("model", "Task model commands", {newModelListCommand});
}

std::unique_ptr<cli::Command> newParamsCommand() {
  return newGroup("params", "Task params commands",
                  {newParamsSubmitCommand, newParamsUpdateCommand});
}

std::unique_ptr<cli::Command> newHPCommand() {
  return newGroup("hp", "Task hyperparameter commands", {newHPGetCommand});
}

std::unique_ptr<cli::Command> newEnvCommand() {
  return newGroup("env", "Task runtime environment commands", {newEnvGetCommand});
}

std::unique_ptr<cli::Command> newDataCommand() {
  return newGroup("data", "Task chart data commands",
                  {newDataKeysCommand, newDataGetCommand, newDataDownloadCommand});
}

}  // namespace quoll::commands::task_cmd
