// The commands that manage a task's life: create, edit, copy, list, info, run,
// stop, delete and the batch stop/delete pair.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/shared/bodies.hpp"
#include "commands/shared/columns.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
#include "output/error_code.hpp"
#include "output/output.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace shared = quoll::commands::shared;

// Turns parsed flags into task API calls, with a builder function for each command. A builder that
// has flags of its own binds them to storage behind a shared pointer and sets a run closure that
// holds the same pointer, because the values are read only after the builder has returned. The
// closure finds the Runtime, confirms where a prompt applies, checks the ids and hands one request
// to the shared pipeline. Commands whose body the user writes as JSON leave that to
// NewPassThroughCommand. The batch pair also puts the answer through BatchFailure before it is
// presented.
constexpr const char* kCreateExample =
    "  # Recommended: use a JSON file\n"
    "  quoll task create --file ./create.json\n"
    "  quoll task create --file ./create.json --dry-run\n"
    "\n"
    "  # Minimum required fields for a training task:\n"
    "  #   taskBaseInfo: projectId, taskType, trainType, taskName, goodsId, imageId, imageVersion\n"
    "  #   taskCodeInfo: codeType, codeUrl, isOpen, startScript (must start with \"qz-run\")\n"
    "  #\n"
    "  # Optional fields:\n"
    "  #   taskBaseInfo: taskDescription, personalDataPath\n"
    "  #   taskCodeInfo: hparamsPath\n"
    "  #   runtimeReminderConfig: enableRuntimeReminder (bool),\n"
    "  #     reminderDurations ([]int, minutes: 15,30,60,120,180,240,300)\n"
    "  quoll task create --data '{\n"
    "    \"taskBaseInfo\":{\n"
    "      \"projectId\":\"PRO_xxx\",\"taskType\":\"1\",\"trainType\":\"1\",\n"
    "      \"taskName\":\"my-task\",\"goodsId\":\"ESKxxx\",\n"
    "      \"imageId\":\"BJXxxx\",\"imageVersion\":\"V0000xx\"\n"
    "    },\n"
    "    \"taskCodeInfo\":{\n"
    "      \"codeType\":\"2\",\n"
    "      \"codeUrl\":\"[{\\\"codeUrl\\\":\\\"https://git.example.com/org/"
    "repo.git\\\",\\\"versionType\\\":\\\"1\\\",\\\"versionName\\\":\\\"main\\\"}]\",\n"
    "      \"isOpen\":\"1\",\n"
    "      \"startScript\":\"qz-run xxx/train.py --task=xxx --headless --max_iterations=3000\"\n"
    "    }\n"
    "  }'";

// run, stop and delete share one shape: optional confirmation, then {"task_id": id}.
std::unique_ptr<cli::Command> newSingleTaskCommand(shared::Leaf d) {
  // The flag below gets only the raw pointer; the copy captured by run keeps the string alive as
  // long as the command can run. A plain local would dangle once this function returns.
  auto taskID = std::make_shared<std::string>();
  auto cmd = shared::NewLeaf(d);
  cmd->StringFlag(taskID.get(), "task-id", "", "task id (required)").required = true;
  cmd->run = [taskID, d = std::move(d)](cli::Command& self, const cli::Args&) -> Status {
    shared::Runtime& rt = *QUOLL_TRY(shared::RuntimeOf(self));
    // One closure serves several commands, so the label is taken from the command itself; info and
    // list can use a fixed string.
    const std::string label = self.CommandPath();
    // An empty prompt means the command needs no confirmation: run leaves it unset, stop and
    // delete set it.
    if (!d.prompt.empty()) {
      bool confirmed = QUOLL_TRY(shared::ConfirmDangerous(rt, d.prompt, label));
      // Declining is not an error: the default Status is success, and nothing has been sent yet.
      if (!confirmed) return {};
    }
    // The id is checked after the confirmation, so a blank id on stop or delete is reported only
    // once the prompt was accepted.
    auto body = taskIDBody(*taskID);
    if (!body) {
      // The error echoes the id as typed, while the request would carry the trimmed one.
      return shared::EmitLocalError(rt, {.label = label,
                                         .code = output::ErrorCode::InvalidArgument,
                                         .message = body.error().text(),
                                         .hint = "use --task-id <id>",
                                         .input = json::Value(json::Object{{"task-id", *taskID}})});
    }
    // Method and path come from the Leaf the builder was given. The callers set no method, so the
    // default in Leaf is what goes out.
    return shared::Send(rt, {.label = label,
                             .method = d.method,
                             .path = d.path,
                             .body = json::Value(std::move(*body))});
  };
  return cmd;
}

// doneKey: the member of the answer that lists the tasks the batch acted on.
std::unique_ptr<cli::Command> newBatchTaskCommand(shared::Leaf d, std::string_view doneKey) {
  auto taskIDs = std::make_shared<std::vector<std::string>>();
  auto cmd = shared::NewLeaf(d);
  cli::Flag& ids =
      cmd->StringListFlag(taskIDs.get(), "task-ids", "comma-separated task ids (required)");
  ids.required = true;
  // This is the same splitter normalizeTaskIDs uses, so the flag and the request agree on which
  // ids one item holds.
  ids.item_values = taskIDsOfItem;
  // doneKey is captured as a view, not a copy, so its text must outlive the command. Both callers
  // pass string literals, which do; a temporary string would leave it dangling.
  cmd->run = [taskIDs, doneKey, d = std::move(d)](cli::Command& self, const cli::Args&) -> Status {
    shared::Runtime& rt = *QUOLL_TRY(shared::RuntimeOf(self));
    const std::string label = self.CommandPath();
    // The prompt is not tested for being empty here, unlike in the single-task builder, so a new
    // batch command must supply one.
    bool confirmed = QUOLL_TRY(shared::ConfirmDangerous(rt, d.prompt, label));
    if (!confirmed) return {};
    // The result goes into a new list and *taskIDs stays untouched, because the error branch still
    // echoes the original items.
    auto ids = normalizeTaskIDs(*taskIDs);
    if (!ids) {
      // Echo the list as the parser stored it; an absent flag is null, not [].
      json::Value given;
      if (self.FlagChanged("task-ids")) {
        json::Array items;
        for (const auto& s : *taskIDs) items.emplace_back(s);
        given = json::Value(std::move(items));
      }
      return shared::EmitLocalError(
          rt, {.label = label,
               .code = output::ErrorCode::InvalidArgument,
               .message = ids.error().text(),
               .hint = "use --task-ids <id1,id2,...>",
               .input = json::Value(json::Object{{"task-ids", std::move(given)}})});
    }
    json::Array list;
    for (auto& s : *ids) list.emplace_back(std::move(s));
    json::Object body{{"task_ids", json::Value(std::move(list))}};
    // Fetch instead of Send: the envelope has to be inspected, and perhaps turned into a failure,
    // before it is printed.
    shared::Fetched got = QUOLL_TRY(shared::Fetch(rt, {.label = label,
                                                       .method = d.method,
                                                       .path = d.path,
                                                       .body = json::Value(std::move(body))}));
    output::Envelope& env = got.env;
    if (env.Success) {
      // A call that succeeded as a whole may still have achieved nothing. Only then is the
      // envelope changed; its Data stays in place because the hint in the new error points to
      // data.failed.
      if (auto failure = BatchFailure(env.Data ? &*env.Data : nullptr, doneKey)) {
        env.Success = false;
        env.Error = std::move(failure);
      }
    }
    return shared::Present(rt, env);
  };
  return cmd;
}

}  // namespace

// Gives an error only when the doneKey array is empty and the failed array is not. With doneKey
// "stopped", {"stopped":[],"failed":[x,y]} is a failure, while {"stopped":["t1"],"failed":[y]} is
// partial success and gives nullopt. Null data or any other shape also gives nullopt, so the
// envelope stays as it came.
std::optional<output::ErrorInfo> BatchFailure(const json::Value* data, std::string_view doneKey) {
  if (data == nullptr || !data->is_object()) return std::nullopt;
  const json::Value* done = data->find(doneKey);
  const json::Value* failed = data->find("failed");
  // A missing doneKey member does not count as an empty one: without a real array there is no
  // proof that nothing was done.
  if (done == nullptr || !done->is_array() || !done->as_array().empty()) return std::nullopt;
  if (failed == nullptr || !failed->is_array() || failed->as_array().empty()) return std::nullopt;
  const json::Array& items = failed->as_array();
  // Each item is judged by the table that judges a failed envelope, so three
  // "Task not found" items end as one "Task not found" would (3).
  auto text = [](const json::Value* v) -> std::string {
    // Absent and null both read as empty text. Values that are not strings are encoded, so a
    // numeric code 404 becomes "404" and is judged like the string.
    if (v == nullptr || v->is_null()) return {};
    return v->is_string() ? v->as_string() : json::Encode(*v);
  };
  std::optional<int> common;
  std::optional<std::string> sameMessage;
  for (size_t i = 0; i < items.size(); ++i) {
    const json::Value& item = items[i];
    output::Envelope one;
    // A fresh envelope for each item, so no code or message carries over from the one before. An
    // item that is not an object keeps an empty error and an empty message.
    one.Error.emplace();
    std::string message;
    if (item.is_object()) {
      one.Error->Code = text(item.find("code"));
      one.Error->MessageEn = text(item.find("msgEn"));
      // msg is only a fallback for the detail text; the status below is judged from code and msgEn
      // alone.
      message = one.Error->MessageEn.empty() ? text(item.find("msg")) : one.Error->MessageEn;
    }
    int status = output::exitCodeFromEnvelope(one);
    if (status == 0) status = 1;  // a failed item is never a success
    // Keeps the status all items share and falls to 1 at the first difference. Statuses 3, 3, 3
    // give 3; 3, 4, 3 give 3, then 1, then 1 again, since 1 does not equal the last 3.
    common = (i == 0 || common == status) ? std::optional<int>(status) : std::optional<int>(1);
    if (i == 0) {
      sameMessage = message;
    } else if (sameMessage != message) {
      // Once reset it stays empty, because only the first item sets it and an empty optional
      // differs from every string. Messages A, B, A therefore leave no shared message.
      sameMessage.reset();
    }
  }
  output::ErrorCode code = output::ErrorCode::BatchFailed;
  // Looks for a code whose exit equals the shared status; common is set because items is not empty
  // here. There is no break, so if two listed codes had the same exit the later one would win.
  // With no match BatchFailed stays.
  for (output::ErrorCode c : {output::ErrorCode::InvalidArgument, output::ErrorCode::NotFound,
                              output::ErrorCode::PermissionDenied, output::ErrorCode::Conflict}) {
    if (output::RowOf(c).exit == *common) code = c;
  }
  output::ErrorInfo info;
  info.Code = std::string(output::WireName(code));
  const std::string n = std::to_string(items.size());
  // doneKey serves as a word of the sentence as well as a JSON member: "stopped" with three items
  // gives "no task was stopped: all 3 items failed". A new key must read well in that place.
  info.Message = "no task was " + std::string(doneKey) + ": " +
                 (items.size() == 1 ? "the item failed" : "all " + n + " items failed");
  // Detail is filled only when every item gave the same non-empty message; otherwise the reader is
  // sent to data.failed by the hint.
  if (sameMessage && !sameMessage->empty()) info.Detail = *sameMessage;
  info.Hint = "each task's error is in data.failed";
  return info;
}

// Blanks around the id are dropped, so " t1 " gives {"task_id":"t1"}, and an id of blanks alone
// fails. The info command differs: it sends the id as typed.
Result<json::Object> taskIDBody(const std::string& id) {
  std::string_view trimmed = util::TrimSpace(id);
  if (trimmed.empty()) return Fail("task-id is required");
  return json::Object{{"task_id", json::Value(trimmed)}};
}

// Empty pieces are skipped without an error: "t1, ,t2," gives t1 and t2. An item with nothing in
// it gives an empty list, and the caller decides whether that matters.
std::vector<std::string> taskIDsOfItem(std::string_view item) {
  std::vector<std::string> out;
  for (const auto& piece : util::Split(item, ',')) {
    std::string_view t = util::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Splits each item again, so repeated flags and comma lists mix freely: the items "t1, t2", ","
// and "t1" give t1, t2, t1. Order and duplicates are kept. It fails only when no id is left at
// all.
Result<std::vector<std::string>> normalizeTaskIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& item : ids) {
    for (std::string& id : taskIDsOfItem(item)) out.push_back(std::move(id));
  }
  if (out.empty()) return Fail("task-ids is required");
  return out;
}

std::unique_ptr<cli::Command> newCreateCommand() {
  return shared::NewPassThroughCommand({.use = "create",
                                        .short_help = "Create task",
                                        .example = kCreateExample,
                                        .path = "/task/create",
                                        .body = shared::bodies::TaskCreate()});
}

// Marked idempotent, as stop and delete are; create, copy and run leave that field at its default.
std::unique_ptr<cli::Command> newEditCommand() {
  return shared::NewPassThroughCommand({
      .use = "edit",
      .short_help = "Edit task",
      .example =
          "  quoll task edit --file ./edit.json\n  quoll task edit --file ./edit.json --dry-run",
      .path = "/task/edit",
      .idempotent = true,
      .body = shared::bodies::TaskEdit(),
  });
}

std::unique_ptr<cli::Command> newCopyCommand() {
  return shared::NewPassThroughCommand({.use = "copy",
                                        .short_help = "Copy task",
                                        .example = "  quoll task copy --file ./copy.json",
                                        .path = "/task/copy",
                                        .body = shared::bodies::TaskCopy()});
}

std::unique_ptr<cli::Command> newListCommand() {
  struct Flags {
    // These starting values repeat the defaults passed to IntFlag below; change both together.
    int64_t page = 1;
    int64_t limit = 50;
    std::string status, tag, taskName, projectID;
    shared::RawBodyFlags raw;
    bool all = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = shared::NewLeaf({.use = "list",
                              .short_help = "List tasks",
                              .example = "  quoll task list\n"
                                         "  quoll task list --page 1 --limit 20\n"
                                         "  quoll task list --status \"3\"\n"
                                         "  quoll task list --status \"3,5,6\"\n"
                                         "  quoll task list --project-id \"PRO_xxx\"\n"
                                         "  quoll task list --tag \"baseline\" --task-name \"v5\"",
                              .reads = true});
  cmd->IntFlag(&f->page, "page", 1, "page number");
  cmd->IntFlag(&f->limit, "limit", 50, "page size");
  cli::Flag& status =
      cmd->StringFlag(&f->status, "status", "",
                      "filter by task status, comma-separated for multiple "
                      "(1=created,2=pending,3=running,4=deploying,5=finished,6=failed,7=stopped)");
  // The names only describe the choices. The closure translates nothing, so the numbers are what
  // must be typed, and "3,5" is sent as that one string in taskStatus.
  status.complete = [] {
    return cli::CompletionList{{"1", "created"},   {"2", "pending"},  {"3", "running"},
                               {"4", "deploying"}, {"5", "finished"}, {"6", "failed"},
                               {"7", "stopped"}};
  };
  status.complete_csv = true;
  cmd->StringFlag(&f->tag, "tag", "", "filter by tag (fuzzy match)");
  cmd->StringFlag(&f->taskName, "task-name", "", "filter by task name (fuzzy match)");
  cmd->StringFlag(&f->projectID, "project-id", "", "filter by project id");
  shared::AddRawBodyFlags(*cmd, f->raw);
  shared::AddAllFlag(*cmd, &f->all);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    shared::Runtime& rt = *QUOLL_TRY(shared::RuntimeOf(self));
    constexpr const char* label = "quoll task list";
    shared::UseTableColumns(rt, shared::TaskColumns());
    // Comes before the body is read, so a rejected flag combination returns without touching
    // --data or --file.
    QUOLL_TRY(shared::CheckAllFlag(rt, label, self, f->all, f->page));
    json::Object body =
        QUOLL_TRY(shared::ReadRawObject(rt, label, f->raw, "use --data or --file with valid JSON"));
    // Paging always comes from the flags, defaults included, in both spellings.
    shared::SetPagingKeys(body, f->page, f->limit);
    // A blank filter leaves whatever the body says.
    const std::pair<const std::string*, const char*> filters[] = {
        {&f->status, "taskStatus"},
        {&f->tag, "taskTag"},
        {&f->taskName, "taskName"},
        {&f->projectID, "projectId"},
    };
    // Runs after the raw body is read, so a filter flag replaces the same key there: a body with
    // taskName "a" plus --task-name b sends "b". Values are trimmed first, and a blank one is
    // skipped.
    for (const auto& [value, key] : filters) {
      std::string_view t = util::TrimSpace(*value);
      if (!t.empty()) body.set(key, json::Value(t));
    }
    return shared::CallBodyList(rt, label, self, "/task/list", std::move(body), f->all, f->limit);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newInfoCommand() {
  auto taskID = std::make_shared<std::string>();
  auto cmd = shared::NewLeaf({.use = "info",
                              .short_help = "Get task info",
                              .example = "  quoll task info --task-id \"task_xxx\"\n"
                                         "  quoll task info --task-id \"task_xxx\" --quiet",
                              .reads = true});
  cmd->StringFlag(taskID.get(), "task-id", "", "task id (required)").required = true;
  cmd->run = [taskID](cli::Command& self, const cli::Args&) -> Status {
    shared::Runtime& rt = *QUOLL_TRY(shared::RuntimeOf(self));
    constexpr const char* label = "quoll task info";
    QUOLL_TRY(shared::RequireID(rt, label, "task-id", *taskID));
    // The id goes into the path as typed; surrounding blanks are escaped, not dropped.
    return shared::Send(rt, {.label = label,
                             .method = "GET",
                             .path = "/task/info/" + shared::EscapePathSegment(*taskID)});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newRunCommand() {
  // No prompt is given, so the shared builder goes straight to the id check.
  return newSingleTaskCommand({
      .use = "run",
      .short_help = "Run task",
      .example = "  quoll task run --task-id \"task_xxx\"\n"
                 "  quoll task run --task-id \"task_xxx\" --dry-run",
      .path = "/task/run",
  });
}

std::unique_ptr<cli::Command> newStopCommand() {
  return newSingleTaskCommand({
      .use = "stop",
      .short_help = "Stop task",
      .example = "  quoll --yes task stop --task-id \"task_xxx\"\n"
                 "  quoll task stop --task-id \"task_xxx\" --dry-run",
      .path = "/task/stop",
      .prompt = "Stop task?",
      .idempotent = true,
  });
}

std::unique_ptr<cli::Command> newDeleteCommand() {
  return newSingleTaskCommand({
      .use = "delete",
      .short_help = "Delete task",
      .example = "  quoll --yes task delete --task-id \"task_xxx\"\n"
                 "  quoll task delete --task-id \"task_xxx\" --dry-run",
      .path = "/task/del",
      .prompt = "Delete task?",
      .idempotent = true,
  });
}

std::unique_ptr<cli::Command> newBatchCommand() {
  // The group receives the builder functions themselves, not built commands.
  return shared::NewGroup("batch", "Batch task operations",
                          {newBatchStopCommand, newBatchDeleteCommand}, "batch");
}

std::unique_ptr<cli::Command> newBatchStopCommand() {
  // "stopped" must match the member of the answer that lists the stopped tasks. With a wrong name
  // BatchFailure finds no array and a batch in which every item failed would pass as a success.
  return newBatchTaskCommand(
      {
          .use = "stop",
          .short_help = "Batch stop tasks",
          .example = "  quoll --yes task batch stop --task-ids \"t1,t2,t3\"",
          .path = "/task/batch/stop",
          .prompt = "Batch stop tasks?",
          .idempotent = true,
      },
      "stopped");
}

std::unique_ptr<cli::Command> newBatchDeleteCommand() {
  // Same flow as batch stop, but the answer is judged by its "deleted" member.
  return newBatchTaskCommand(
      {
          .use = "delete",
          .short_help = "Batch delete tasks",
          .example = "  quoll --yes task batch delete --task-ids \"t1,t2,t3\"",
          .path = "/task/batch/delete",
          .prompt = "Batch delete tasks?",
          .idempotent = true,
      },
      "deleted");
}

}  // namespace quoll::commands::task_cmd
