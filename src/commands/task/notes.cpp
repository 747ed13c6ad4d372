// A task's experiment log: a free-text note and a list of tags per task, and the
// tags the user has used before. The platform reads keys in both camel and snake
// case, so each key the commands write is written twice.
#include <memory>
#include <string>
#include <vector>

#include "commands/shared/bodies.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;

// Builds the note update leaf. The raw body is read first and the flag values are then written
// into it, so both ways of giving the data end in one request body. An empty --note counts as not
// given: with a note in --data and --note "", the body's own note goes out as it was.
std::unique_ptr<cli::Command> newNoteUpdateCommand() {
  struct Flags {
    std::string taskID;
    std::string note;
    sh::RawBodyFlags raw;
  };
  // The flags are bound by raw pointer to fields of this struct, so it has to outlive this
  // function. The run closure holds the shared_ptr and with it the storage that parsing fills in.
  auto f = std::make_shared<Flags>();
  auto cmd = sh::NewLeaf(
      {.use = "update",
       .short_help = "Update task note",
       .example =
           "  quoll task note update --task-id \"task_xxx\" --note \"iter-1: lr=3e-4, reward=850, "
           "converged at step 2000\"\n"
           "  quoll task note update --task-id \"task_xxx\" --file ./note.json",
       .idempotent = true,
       .body = sh::bodies::TaskNote()});
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)").required = true;
  cmd->StringFlag(&f->note, "note", "", "note content (supports multi-line)");
  sh::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll task note update";
    json::Object body =
        QUOLL_TRY(sh::ReadRawObject(rt, label, f->raw, "use --note, --data or --file with JSON"));
    // Has to follow the read of the raw body, since the id is put into that same object under the
    // task id keys.
    QUOLL_TRY(sh::PutRequiredID(rt, label, body, sh::kTaskIDKeys, "task-id", f->taskID));
    // The note is free text: blanks and line breaks are content.
    if (!f->note.empty()) sh::SetBoth(body, {"taskNote", "task_note"}, json::Value(f->note));
    return sh::Send(rt, {.label = std::string(label),
                         .method = "POST",
                         .path = "/task/updateTaskNote",
                         .body = json::Value(std::move(body))});
  };
  return cmd;
}

// Takes the same steps as note update: read the raw body, put the id into it, lay the flag value
// on top, send. The difference is the value, which is a list here and text there.
std::unique_ptr<cli::Command> newTagUpdateCommand() {
  struct Flags {
    std::string taskID;
    std::vector<std::string> tags;
    sh::RawBodyFlags raw;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = sh::NewLeaf(
      {.use = "update",
       .short_help = "Update task tags",
       .example = "  quoll task tag update --task-id \"task_xxx\" --tags \"tag1,tag2\"\n"
                  "  quoll task tag update --file ./tag.json",
       .idempotent = true,
       .body = sh::bodies::TaskTag()});
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)").required = true;
  // Not marked required, unlike task-id, because the tags may come from the raw body instead.
  cmd->StringListFlag(&f->tags, "tags", "tag list (comma-separated or repeat)");
  sh::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll task tag update";
    json::Object body = QUOLL_TRY(sh::ReadRawObject(
        rt, label, f->raw, "use --data or --file with JSON, or --task-id and --tags"));
    QUOLL_TRY(sh::PutRequiredID(rt, label, body, sh::kTaskIDKeys, "task-id", f->taskID));
    // An empty list leaves the body's tags alone; an explicit empty list can
    // still be sent through --data.
    if (!f->tags.empty()) {
      // Each tag becomes its own array element: "tag1,tag2" parsed into two tags is sent as a list
      // of two strings under both keys, not as one text with a comma in it.
      sh::SetBoth(body, {"taskTag", "task_tag"}, json::Array(f->tags.begin(), f->tags.end()));
    }
    return sh::Send(rt, {.label = std::string(label),
                         .method = "POST",
                         .path = "/task/updateTag",
                         .body = json::Value(std::move(body))});
  };
  return cmd;
}

// note get and tag get: a POST carrying only the trimmed id under both key forms.
std::unique_ptr<cli::Command> newIDGetCommand(sh::Leaf d) {
  auto taskID = std::make_shared<std::string>();
  // The leaf is built from d before the closure below moves d away; in the other order it would be
  // built from an emptied description.
  auto cmd = sh::NewLeaf(d);
  cmd->StringFlag(taskID.get(), "task-id", "", "task id (required)").required = true;
  // The closure keeps the description because method and path are read from it when the command
  // runs, long after this function has returned.
  cmd->run = [taskID, d = std::move(d)](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    // Two commands share this closure, so the label comes from the command that is running and not
    // from a constant as in the update commands.
    const std::string label = self.CommandPath();
    *taskID = std::string(util::TrimSpace(*taskID));
    // Checked after the trim, so an id of blanks alone arrives here as an empty one.
    QUOLL_TRY(sh::RequireID(rt, label, "task-id", *taskID));
    json::Object body;
    sh::SetBoth(body, sh::kTaskIDKeys, json::Value(*taskID));
    return sh::Send(rt, {.label = std::string(label),
                         .method = d.method,
                         .path = d.path,
                         .body = json::Value(std::move(body))});
  };
  return cmd;
}

// Names no method, so the request goes out with the one sh::Leaf has by default; the helper reads
// it from the description.
std::unique_ptr<cli::Command> newNoteGetCommand() {
  return newIDGetCommand({
      .use = "get",
      .short_help = "Get task note",
      .example = "  quoll task note get --task-id \"task_xxx\"",
      .path = "/task/getTaskNote",
      .reads = true,
  });
}

// Differs from note get only in its path and help texts. Behaviour changed in newIDGetCommand
// changes for both.
std::unique_ptr<cli::Command> newTagGetCommand() {
  return newIDGetCommand({
      .use = "get",
      .short_help = "Get task tags",
      .example = "  quoll task tag get --task-id \"task_xxx\"",
      .path = "/task/getTaskTag",
      .reads = true,
  });
}

// The tags belong to the user and not to one task, so there is no task id to check and no body.
// The limit travels in the query although the request is a POST.
std::unique_ptr<cli::Command> newTagListCommand() {
  // The default of 200 stands here, in the flag's declaration and in the fallback for limits below
  // 1; the three have to change together.
  auto limit = std::make_shared<int64_t>(200);
  auto cmd = sh::NewLeaf({.use = "list",
                          .short_help = "List user historical tags",
                          .example = "  quoll task tag list\n  quoll task tag list --limit 50",
                          .reads = true});
  cmd->IntFlag(limit.get(), "limit", 200, "max number of tags to return");
  cmd->run = [limit](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    // Zero and negative limits are replaced, not refused: --limit 50 sends 50, while --limit 0 and
    // --limit -5 both send 200.
    sh::Query q{{"limit", util::Itoa(*limit > 0 ? *limit : 200)}};
    return sh::Send(rt, {.label = "quoll task tag list",
                         .method = "POST",
                         .path = "/task/getUserTag",
                         .query = std::move(q)});
  };
  return cmd;
}

}  // namespace

// Subcommands are handed over as factory functions, not as built commands, so a new one needs a
// factory above and an entry in this list.
std::unique_ptr<cli::Command> newNoteCommand() {
  return shared::NewGroup("note",
                          "Task note commands (update / get task notes for experiment logging)",
                          {newNoteUpdateCommand, newNoteGetCommand}, "records");
}

std::unique_ptr<cli::Command> newTagCommand() {
  return shared::NewGroup("tag", "Task tag commands (update / get task tags, list user tags)",
                          {newTagUpdateCommand, newTagGetCommand, newTagListCommand}, "records");
}

}  // namespace quoll::commands::task_cmd
