#include "commands/project/project.hpp"

#include <memory>
#include <optional>
#include <string>

#include "commands/shared/columns.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "json/value.hpp"
#include "util/strings.hpp"

namespace quoll::commands::project_cmd {
namespace {

namespace shared = quoll::commands::shared;

// A body the user left out is still sent, as the JSON literal null: the server,
// not the client, decides whether that is acceptable.
shared::Body BodyOrNull(std::optional<json::Object> body) {
  if (!body) return json::Value();
  return json::Value(std::move(*body));
}

std::unique_ptr<cli::Command> newListCommand() {
  struct Flags {
    int64_t page = 1;
    int64_t limit = 50;
    shared::RawBodyFlags raw;
    bool all = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "list";
  cmd->short_help = "List projects";
  cmd->example = "  quoll project list\n  quoll project list --page 1 --limit 20";
  cmd->IntFlag(&f->page, "page", 1, "page number");
  cmd->IntFlag(&f->limit, "limit", 50, "page size");
  shared::AddRawBodyFlags(*cmd, f->raw);
  shared::AddAllFlag(*cmd, &f->all);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    constexpr const char* label = "quoll project list";
    shared::UseTableColumns(shared::ProjectColumns());
    if (!QUOLL_TRY(shared::CheckAllFlag(label, self, f->all, f->page))) return {};
    auto parsed =
        QUOLL_TRY(shared::ReadRawBody(label, f->raw, "use --data or --file with valid JSON"));
    json::Object body = parsed.value_or(json::Object());
    // Paging always comes from the flags, defaults included, in both spellings.
    shared::SetPagingKeys(body, f->page, f->limit);
    if (f->all) {
      auto page = [&](int64_t n) {
        json::Object b = body;
        shared::SetPagingKeys(b, n, f->limit);
        return shared::PageCall{json::Value(std::move(b)), std::nullopt};
      };
      return shared::CallAPIAllPages(label, "POST", "/project/list", page, f->limit);
    }
    return shared::CallAPI(label, "POST", "/project/list", json::Value(std::move(body)), nullptr);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newCreateCommand() {
  auto raw = std::make_shared<shared::RawBodyFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "create";
  cmd->short_help = "Create project";
  cmd->example =
      "  quoll project create --data '{\"projectName\":\"my-project\"}'\n"
      "  quoll project create --file ./project.json";
  shared::AddRawBodyFlags(*cmd, *raw);
  cmd->run = [raw](cli::Command&, const cli::Args&) -> Status {
    constexpr const char* label = "quoll project create";
    auto parsed = QUOLL_TRY(shared::ReadRawBody(label, *raw, "use --data or --file with JSON"));
    return shared::CallAPI(label, "POST", "/project/create", BodyOrNull(std::move(parsed)),
                           nullptr);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newEditCommand() {
  auto raw = std::make_shared<shared::RawBodyFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "edit";
  cmd->short_help = "Edit project (e.g. rename)";
  cmd->example =
      "  quoll project edit --data '{\"projectId\":\"proj_xxx\",\"projectName\":\"new-name\"}'\n"
      "  quoll project edit --file ./project-edit.json";
  shared::AddRawBodyFlags(*cmd, *raw);
  cmd->run = [raw](cli::Command&, const cli::Args&) -> Status {
    constexpr const char* label = "quoll project edit";
    constexpr const char* hint = "use --data or --file with JSON";
    auto parsed = QUOLL_TRY(shared::ReadRawBody(label, *raw, hint));
    if (!parsed) {
      return shared::EmitLocalError(
          {.label = label,
           .code = output::ErrorCode::InvalidArgument,
           .message = "request body is required (project_id and project_name)",
           .hint = hint});
    }
    return shared::CallAPI(label, "POST", "/project/edit", json::Value(std::move(*parsed)),
                           nullptr);
  };
  return cmd;
}

bool HasNonNull(const json::Object& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v != nullptr && !v->is_null();
}

std::unique_ptr<cli::Command> newDeleteCommand() {
  struct Flags {
    std::string projectID;
    shared::RawBodyFlags raw;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "delete";
  cmd->short_help = "Delete project";
  cmd->example = "  quoll --yes project delete --project-id \"proj_xxx\"";
  cmd->StringFlag(&f->projectID, "project-id", "", "project id (required)");
  shared::AddRawBodyFlags(*cmd, f->raw);
  cmd->run = [f](cli::Command&, const cli::Args&) -> Status {
    constexpr const char* label = "quoll project delete";
    // Confirmation comes before any validation of the input.
    bool confirmed = QUOLL_TRY(shared::ConfirmDangerous("Delete project (and its tasks)?", label));
    if (!confirmed) return {};

    auto parsed = QUOLL_TRY(
        shared::ReadRawBody(label, f->raw, "use --data or --file with JSON, or --project-id"));
    json::Object body = parsed.value_or(json::Object());
    std::string_view id = util::TrimSpace(f->projectID);
    if (!id.empty()) {
      body.set("projectId", json::Value(id));
      body.set("project_id", json::Value(id));
    }
    if (!HasNonNull(body, "projectId") && !HasNonNull(body, "project_id")) {
      return shared::EmitLocalError(
          {.label = label,
           .code = output::ErrorCode::InvalidArgument,
           .message = "project-id is required",
           .hint = "use --project-id or --file/--data with projectId",
           .input = json::Value(json::Object{{"project-id", f->projectID}})});
    }
    return shared::CallAPI(label, "POST", "/project/del", json::Value(std::move(body)), nullptr);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newInfoCommand() {
  auto projectID = std::make_shared<std::string>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "info";
  cmd->short_help = "Get project info";
  cmd->example = "  quoll project info --project-id \"proj_xxx\"";
  cmd->StringFlag(projectID.get(), "project-id", "", "project id (required)");
  cmd->run = [projectID](cli::Command&, const cli::Args&) -> Status {
    constexpr const char* label = "quoll project info";
    *projectID = std::string(util::TrimSpace(*projectID));
    if (projectID->empty()) {
      return shared::EmitLocalError(
          {.label = label,
           .code = output::ErrorCode::InvalidArgument,
           .message = "project-id is required",
           .hint = "use --project-id <id>",
           .input = json::Value(json::Object{{"project-id", *projectID}})});
    }
    return shared::CallAPI(label, "GET", "/project/info/" + shared::EscapePathSegment(*projectID),
                           std::nullopt, nullptr);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "project";
  cmd->short_help = "Project commands";
  cmd->lazy_commands = [](cli::Command& c) {
    c.AddCommand(newListCommand());
    c.AddCommand(newCreateCommand());
    c.AddCommand(newEditCommand());
    c.AddCommand(newDeleteCommand());
    c.AddCommand(newInfoCommand());
  };
  return cmd;
}

}  // namespace quoll::commands::project_cmd
