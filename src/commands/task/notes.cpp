// A task's experiment log: a free-text note and a list of tags per task, and the
// tags the user has used before. The platform reads keys in both camel and snake
// case, so each key the commands write is written twice.
#include <memory>
#include <string>
#include <vector>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/task/internal.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;

constexpr std::string_view kIDHint = "use --task-id or --file/--data with taskId";

bool HasNonNull(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr && !v->is_null();
}

json::Value TaskIDInput(const std::string& value) {
  return json::Value(json::Object{{"task-id", value}});
}

// Raw body, then the id keys from --task-id; `extra` adds the command's own keys.
// A local failure has printed its envelope; its outcome is the error.
template <class Extra>
Result<json::Object> UpdateBody(std::string_view label, const sh::RawBodyFlags& raw,
                                const std::string& taskID, std::string_view bodyHint, Extra extra) {
  auto parsed = QUOLL_TRY(sh::ReadRawBody(label, raw, bodyHint));
  json::Object body = parsed.value_or(json::Object{});
  if (std::string id(util::TrimSpace(taskID)); !id.empty()) {
    body.set("taskId", id);
    body.set("task_id", id);
  }
  extra(body);
  if (!HasNonNull(body, "taskId") && !HasNonNull(body, "task_id")) {
    auto st = sh::EmitLocalError({.label = label,
                                  .code = output::ErrorCode::InvalidArgument,
                                  .message = "task-id is required",
                                  .hint = kIDHint,
                                  .input = TaskIDInput(taskID)});
    return std::unexpected(st ? Error("task-id is required") : std::move(st).error());
  }
  return body;
}

std::unique_ptr<cli::Command> newNoteUpdateCommand() {
  struct Flags {
    std::string taskID;
    std::string note;
    sh::RawBodyFlags raw;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "update";
  cmd->short_help = "Update task note";
  cmd->example =
      "  quoll task note update --task-id \"task_xxx\" --note \"iter-1: lr=3e-4, reward=850, "
      "converged at step 2000\"\n"
      "  quoll task note update --task-id \"task_xxx\" --file ./note.json";
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)");
  cmd->StringFlag(&f->note, "note", "", "note content (supports multi-line)");
  sh::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f](cli::Command&, const cli::Args&) -> Status {
    constexpr std::string_view label = "quoll task note update";
    auto body = UpdateBody(label, f->raw, f->taskID, "use --note, --data or --file with JSON",
                           [&](json::Object& b) {
                             // The note is free text: blanks and line breaks are content.
                             if (!f->note.empty()) {
                               b.set("taskNote", f->note);
                               b.set("task_note", f->note);
                             }
                           });
    if (!body) return std::unexpected(std::move(body).error());
    return sh::CallAPI(label, "POST", "/task/updateTaskNote", json::Value(std::move(*body)),
                       nullptr);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newTagUpdateCommand() {
  struct Flags {
    std::string taskID;
    std::vector<std::string> tags;
    sh::RawBodyFlags raw;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "update";
  cmd->short_help = "Update task tags";
  cmd->example =
      "  quoll task tag update --task-id \"task_xxx\" --tags \"tag1,tag2\"\n"
      "  quoll task tag update --file ./tag.json";
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)");
  cmd->StringListFlag(&f->tags, "tags", "tag list (comma-separated or repeat)");
  sh::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f](cli::Command&, const cli::Args&) -> Status {
    constexpr std::string_view label = "quoll task tag update";
    auto body =
        UpdateBody(label, f->raw, f->taskID,
                   "use --data or --file with JSON, or --task-id and --tags", [&](json::Object& b) {
                     // An empty list leaves the body's tags alone; an explicit
                     // empty list can still be sent through --data.
                     if (f->tags.empty()) return;
                     json::Array tags(f->tags.begin(), f->tags.end());
                     b.set("taskTag", tags);
                     b.set("task_tag", std::move(tags));
                   });
    if (!body) return std::unexpected(std::move(body).error());
    return sh::CallAPI(label, "POST", "/task/updateTag", json::Value(std::move(*body)), nullptr);
  };
  return cmd;
}

// note get and tag get: a POST carrying only the trimmed id under both key forms.
std::unique_ptr<cli::Command> newIDGetCommand(std::string shortHelp, std::string example,
                                              std::string label, std::string path) {
  auto taskID = std::make_shared<std::string>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "get";
  cmd->short_help = std::move(shortHelp);
  cmd->example = std::move(example);
  cmd->StringFlag(taskID.get(), "task-id", "", "task id (required)");
  cmd->run = [taskID, label = std::move(label), path = std::move(path)](
                 cli::Command&, const cli::Args&) -> Status {
    *taskID = std::string(util::TrimSpace(*taskID));
    if (taskID->empty()) {
      return sh::EmitLocalError({.label = label,
                                 .code = output::ErrorCode::InvalidArgument,
                                 .message = "task-id is required",
                                 .hint = "use --task-id <id>",
                                 .input = TaskIDInput(*taskID)});
    }
    json::Object body{{"taskId", *taskID}, {"task_id", *taskID}};
    return sh::CallAPI(label, "POST", path, json::Value(std::move(body)), nullptr);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newNoteGetCommand() {
  return newIDGetCommand("Get task note", "  quoll task note get --task-id \"task_xxx\"",
                         "quoll task note get", "/task/getTaskNote");
}

std::unique_ptr<cli::Command> newTagGetCommand() {
  return newIDGetCommand("Get task tags", "  quoll task tag get --task-id \"task_xxx\"",
                         "quoll task tag get", "/task/getTaskTag");
}

std::unique_ptr<cli::Command> newTagListCommand() {
  auto limit = std::make_shared<int64_t>(200);
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->short_help = "List user historical tags";
  cmd->example = "  quoll task tag list\n  quoll task tag list --limit 50";
  cmd->IntFlag(limit.get(), "limit", 200, "max number of tags to return");
  cmd->run = [limit](cli::Command&, const cli::Args&) -> Status {
    sh::Query q{{"limit", util::Itoa(*limit > 0 ? *limit : 200)}};
    return sh::CallAPI("quoll task tag list", "POST", "/task/getUserTag", std::nullopt, &q);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newNoteCommand() {
  return newGroup("note", "Task note commands (update / get task notes for experiment logging)",
                  {newNoteUpdateCommand, newNoteGetCommand});
}

std::unique_ptr<cli::Command> newTagCommand() {
  return newGroup("tag", "Task tag commands (update / get task tags, list user tags)",
                  {newTagUpdateCommand, newTagGetCommand, newTagListCommand});
}

}  // namespace quoll::commands::task_cmd
