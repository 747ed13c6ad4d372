// Catalogue look-ups a task draws on: compute resources, container images and
// personal storage. All are GET requests whose parameters travel in the query.
#include <memory>
#include <string>

#include "commands/shared/columns.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;

// Lists the resources of one category, a page at a time or with --all. The action runs
// CheckAllFlag, then checks the category, and only a call that passes both reaches CallQueryList.
std::unique_ptr<cli::Command> newResourceListCommand() {
  struct Flags {
    int64_t category = 0;
    int64_t page = 1;
    int64_t limit = 10;
    bool all = false;
  };
  // The flags write into this struct through raw pointers and the action reads it later; the
  // shared_ptr captured by run keeps it alive once this function has returned.
  auto f = std::make_shared<Flags>();
  auto cmd =
      sh::NewLeaf({.use = "list",
                   .short_help = "List task resources",
                   .example = "  quoll task resource list --goods-back-category 3\n"
                              "  quoll task resource list --goods-back-category 4 --limit 20",
                   .reads = true});
  // The default 0 is not a valid category, so an action that runs with it still ends in the local
  // error below.
  cli::Flag& category =
      cmd->IntFlag(&f->category, "goods-back-category", 0, "3 (train) | 4 (dev) (required)");
  category.required = true;
  // Completion offers the two values the action accepts. A new category has to be added here, in
  // the flag's help, in the action's check and in its message and hint.
  category.complete = [] { return cli::CompletionList{{"3", "train"}, {"4", "dev"}}; };
  // The defaults stand both here and in Flags; change the two together.
  cmd->IntFlag(&f->page, "page", 1, "page number");
  cmd->IntFlag(&f->limit, "limit", 10, "page size");
  sh::AddAllFlag(*cmd, &f->all);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    // Written out by hand, unlike the CommandPath label of the shared builders: moving or renaming
    // the command means changing this text too.
    constexpr std::string_view label = "quoll task resource list";
    sh::UseTableColumns(rt, sh::ResourceColumns());
    // Comes before the category check, so when both would fail, this error is the one reported.
    // QUOLL_TRY leaves the action at once on failure.
    QUOLL_TRY(sh::CheckAllFlag(rt, label, self, f->all, f->page));
    // Decided here, before a request is made: 5 gives "invalid goods-back-category 5, must be 3
    // (train) or 4 (dev)", with the 5 repeated in the error's input.
    if (f->category != 3 && f->category != 4) {
      return sh::EmitLocalError(
          rt,
          {.label = label,
           .code = output::ErrorCode::InvalidArgument,
           .message = "invalid goods-back-category " + util::Itoa(f->category) +
                      ", must be 3 (train) or 4 (dev)",
           .hint = "use --goods-back-category 3 or --goods-back-category 4",
           .input = json::Value(json::Object{{"goods-back-category", json::Value(f->category)}})});
    }
    // The query's names differ from the flags': --goods-back-category 4 --limit 20 gives
    // goodsBackCategory=4, pageNum=1 and pageSize=20.
    sh::Query q{{"goodsBackCategory", util::Itoa(f->category)},
                {"pageNum", util::Itoa(f->page)},
                {"pageSize", util::Itoa(f->limit)}};
    // The limit goes along twice, as the text of pageSize in q and as a number beside it; both
    // must come from the same flag.
    return sh::CallQueryList(rt, label, self, "/task/goods/list-by-category", std::move(q), f->all,
                             f->limit);
  };
  return cmd;
}

// Takes no flags of its own and sends no query, so it goes straight through Send and has no --all
// or page handling.
std::unique_ptr<cli::Command> newImageOfficialCommand() {
  auto cmd = sh::NewLeaf({.use = "official",
                          .short_help = "List official images",
                          .example = "  quoll task image official",
                          .reads = true});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    sh::UseTableColumns(rt, sh::ImageColumns());
    return sh::Send(
        rt,
        {.label = "quoll task image official", .method = "GET", .path = "/images/official/list"});
  };
  return cmd;
}

// Works as the resource list does, with a default page size of 50 and a status in place of the
// category. CheckAllFlag is the one check the action makes before the request.
std::unique_ptr<cli::Command> newImagePersonalCommand() {
  struct Flags {
    std::string versionStatus;
    int64_t page = 1;
    int64_t limit = 50;
    bool all = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = sh::NewLeaf(
      {.use = "personal",
       .short_help = "List personal images",
       .example = "  quoll task image personal\n  quoll task image personal --limit 100",
       .reads = true});
  // Held as text and passed on untrimmed, unlike the image id and the folder path of the commands
  // below.
  cmd->StringFlag(&f->versionStatus, "version-status", "1", "version status");
  cmd->IntFlag(&f->page, "page", 1, "page number");
  cmd->IntFlag(&f->limit, "limit", 50, "page size");
  sh::AddAllFlag(*cmd, &f->all);
  cmd->run = [f](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll task image personal";
    sh::UseTableColumns(rt, sh::ImageVersionColumns(true));
    QUOLL_TRY(sh::CheckAllFlag(rt, label, self, f->all, f->page));
    // The status is the platform's to judge: sent as typed, even when empty.
    sh::Query q{{"versionStatus", f->versionStatus},
                {"pageNum", util::Itoa(f->page)},
                {"pageSize", util::Itoa(f->limit)}};
    return sh::CallQueryList(rt, label, self, "/images/personal/list", std::move(q), f->all,
                             f->limit);
  };
  return cmd;
}

// The id travels in the query as imageId. NewReadByIDCommand appends its id to the path, so it
// does not fit this endpoint.
std::unique_ptr<cli::Command> newImageVersionsCommand() {
  auto imageID = std::make_shared<std::string>();
  auto cmd = sh::NewLeaf({.use = "versions",
                          .short_help = "List image versions",
                          .example = "  quoll task image versions --image-id \"BJX00000001\"",
                          .reads = true});
  cmd->StringFlag(imageID.get(), "image-id", "", "image id (required)").required = true;
  cmd->run = [imageID](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll task image versions";
    sh::UseTableColumns(rt, sh::ImageVersionColumns(false));
    *imageID = std::string(util::TrimSpace(*imageID));
    // The trimmed id is written back first, so an id of blanks reaches this check as empty text,
    // and the query carries no stray spaces.
    QUOLL_TRY(sh::RequireID(rt, label, "image-id", *imageID));
    sh::Query q{{"imageId", *imageID}};
    return sh::Send(rt, {.label = std::string(label),
                         .method = "GET",
                         .path = "/task/getImageVersion",
                         .query = std::move(q)});
  };
  return cmd;
}

// The folder is optional, so it is trimmed like the image id but passes no RequireID; a text of
// blanks goes out as an empty folderPath.
std::unique_ptr<cli::Command> newStorageListCommand() {
  auto folderPath = std::make_shared<std::string>();
  auto cmd = sh::NewLeaf(
      {.use = "list",
       .short_help = "List personal storage files",
       .example =
           "  quoll task storage list\n  quoll task storage list --folder-path \"personal/\"",
       .reads = true});
  cmd->StringFlag(folderPath.get(), "folder-path", "", "folder path");
  cmd->run = [folderPath](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    sh::UseTableColumns(rt, sh::StorageColumns());
    // Always sent, also when empty ("folderPath=").
    sh::Query q{{"folderPath", std::string(util::TrimSpace(*folderPath))}};
    // The storage service lives beside the API, not under it.
    return sh::Send(rt, {.label = "quoll task storage list",
                         .method = "GET",
                         .path = "/qz/storage/list",
                         .query = std::move(q),
                         .options = {.Absolute = true}});
  };
  return cmd;
}

}  // namespace

// newResourceListCommand is handed over as a function pointer, not called. It therefore has to
// stay a function without parameters that matches Constructor.
std::unique_ptr<cli::Command> newResourceCommand() {
  return shared::NewGroup("resource", "Task resource commands", {newResourceListCommand},
                          "catalogue");
}

std::unique_ptr<cli::Command> newImageCommand() {
  // The subcommands are added to the group in the order given here.
  return shared::NewGroup(
      "image", "Task image commands",
      {newImageOfficialCommand, newImagePersonalCommand, newImageVersionsCommand}, "catalogue");
}

std::unique_ptr<cli::Command> newStorageCommand() {
  return shared::NewGroup("storage", "Task storage commands", {newStorageListCommand}, "catalogue");
}

}  // namespace quoll::commands::task_cmd
