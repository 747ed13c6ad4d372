/*
 * Builds the `quoll project` command group, which lists, creates, edits, deletes and shows
 * projects on the platform. Create and info hand a description to shared builders, while list,
 * edit and delete write their own run function. Those handlers need the Runtime that the root's
 * pre-run attached; they build a JSON body from flags and raw input and return the Status of the
 * shared call that sends it. A step that fails inside QUOLL_TRY leaves the handler before the
 * request is made. Flag storage is allocated per builder call, so trees made by the factory given
 * to batch and mcp share no values.
 */
#include "commands/project/project.hpp"

#include <memory>
#include <optional>
#include <string>

#include "commands/shared/bodies.hpp"
#include "commands/shared/columns.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/tree.hpp"
#include "json/value.hpp"
#include "util/strings.hpp"

namespace quoll::commands::project_cmd {
namespace {

namespace shared = quoll::commands::shared;

std::unique_ptr<cli::Command> newListCommand() {
  struct Flags {
    // The defaults 1 and 50 are repeated where the flags are registered below; change both places
    // together.
    int64_t page = 1;
    int64_t limit = 50;
    shared::RawBodyFlags raw;
    bool all = false;
  };
  // The flags write through raw pointers into this block, and the copy captured by run keeps it
  // alive after the builder returns.
  auto f = std::make_shared<Flags>();
  auto cmd =
      shared::NewLeaf({.use = "list",
                       .short_help = "List projects",
                       .example = "  quoll project list\n  quoll project list --page 1 --limit 20",
                       .reads = true});
  cmd->IntFlag(&f->page, "page", 1, "page number");
  cmd->IntFlag(&f->limit, "limit", 50, "page size");
  shared::AddRawBodyFlags(*cmd, f->raw);
  shared::AddAllFlag(*cmd, &f->all);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    shared::Runtime& rt = *QUOLL_TRY(shared::RuntimeOf(self));
    constexpr const char* label = "quoll project list";
    shared::UseTableColumns(rt, shared::ProjectColumns());
    // Checked before the body is read, so a refused use of --all consumes no input.
    QUOLL_TRY(shared::CheckAllFlag(rt, label, self, f->all, f->page));
    json::Object body =
        QUOLL_TRY(shared::ReadRawObject(rt, label, f->raw, "use --data or --file with valid JSON"));
    // Paging always comes from the flags, defaults included, in both spellings.
    shared::SetPagingKeys(body, f->page, f->limit);
    // The limit goes along separately as well as inside the body, which is moved away here.
    return shared::CallBodyList(rt, label, self, "/project/list", std::move(body), f->all,
                                f->limit);
  };
  return cmd;
}

// Has no run function of its own, and unlike edit and delete it is not marked idempotent.
std::unique_ptr<cli::Command> newCreateCommand() {
  return shared::NewPassThroughCommand({
      .use = "create",
      .short_help = "Create project",
      .example = "  quoll project create --data '{\"projectName\":\"my-project\"}'\n"
                 "  quoll project create --file ./project.json",
      .path = "/project/create",
      .body = shared::bodies::ProjectCreate(),
  });
}

std::unique_ptr<cli::Command> newEditCommand() {
  auto raw = std::make_shared<shared::RawBodyFlags>();
  auto cmd =
      shared::NewLeaf({.use = "edit",
                       .short_help = "Edit project (e.g. rename)",
                       .example = "  quoll project edit --data "
                                  "'{\"projectId\":\"proj_xxx\",\"projectName\":\"new-name\"}'\n"
                                  "  quoll project edit --file ./project-edit.json",
                       .idempotent = true,
                       .body = shared::bodies::ProjectEdit()});
  shared::AddRawBodyFlags(*cmd, *raw);
  cmd->run = [raw](cli::Command& self, const cli::Args&) -> Status {
    shared::Runtime& rt = *QUOLL_TRY(shared::RuntimeOf(self));
    constexpr const char* label = "quoll project edit";
    constexpr const char* hint = "use --data or --file with JSON";
    auto parsed = QUOLL_TRY(shared::ReadRawBody(rt, label, *raw, hint));
    // An absent body is not a failure of ReadRawBody: it comes back empty and has to be refused
    // here, before the dereference below.
    if (!parsed) {
      return shared::EmitLocalError(
          rt, {.label = label,
               .code = output::ErrorCode::InvalidArgument,
               .message = "request body is required (project_id and project_name)",
               .hint = hint});
    }
    return shared::Send(rt, {.label = label,
                             .method = "POST",
                             .path = "/project/edit",
                             .body = json::Value(std::move(*parsed))});
  };
  return cmd;
}

// Shared by the command's description and the question asked at run time, so the two cannot drift
// apart.
constexpr const char* kDeletePrompt = "Delete project (and its tasks)?";

std::unique_ptr<cli::Command> newDeleteCommand() {
  struct Flags {
    std::string projectID;
    shared::RawBodyFlags raw;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = shared::NewLeaf({.use = "delete",
                              .short_help = "Delete project",
                              .example = "  quoll --yes project delete --project-id \"proj_xxx\"",
                              .prompt = kDeletePrompt,
                              .idempotent = true});
  cmd->StringFlag(&f->projectID, "project-id", "", "project id (required)").required = true;
  shared::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    shared::Runtime& rt = *QUOLL_TRY(shared::RuntimeOf(self));
    constexpr const char* label = "quoll project delete";
    // Confirmation comes before any validation of the input.
    bool confirmed = QUOLL_TRY(shared::ConfirmDangerous(rt, kDeletePrompt, label));
    // Declining ends the command with a success Status, and nothing is read or sent.
    if (!confirmed) return {};

    json::Object body = QUOLL_TRY(shared::ReadRawObject(
        rt, label, f->raw, "use --data or --file with JSON, or --project-id"));
    // Runs after the raw body is parsed because it works on that object: the id from --project-id
    // and the one in the body meet here, and a failure stops the delete.
    QUOLL_TRY(
        shared::PutRequiredID(rt, label, body, shared::kProjectIDKeys, "project-id", f->projectID));
    return shared::Send(rt, {.label = label,
                             .method = "POST",
                             .path = "/project/del",
                             .body = json::Value(std::move(body))});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newInfoCommand() {
  return shared::NewReadByIDCommand({
      .use = "info",
      .short_help = "Get project info",
      .example = "  quoll project info --project-id \"proj_xxx\"",
      .method = "GET",
      .path = "/project/info/",
      .id_flag = "project-id",
      .reads = true,
  });
}

}  // namespace

// Passes the builder functions, not finished commands; a new subcommand is reachable only once its
// builder is in this list.
std::unique_ptr<cli::Command> NewCommand() {
  return shared::NewGroup(
      "project", "Project commands",
      {newListCommand, newCreateCommand, newEditCommand, newDeleteCommand, newInfoCommand},
      "projects");
}

}  // namespace quoll::commands::project_cmd
