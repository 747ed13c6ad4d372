#include "commands/task/task.hpp"

#include "commands/task/internal.hpp"

namespace quoll::commands::task_cmd {
namespace {

void addSubcommands(cli::Command& cmd) {
  cmd.AddCommand(newCreateCommand());
  cmd.AddCommand(newEditCommand());
  cmd.AddCommand(newCopyCommand());
  cmd.AddCommand(newListCommand());
  cmd.AddCommand(newInfoCommand());
  cmd.AddCommand(newModelCommand());
  cmd.AddCommand(newRunCommand());
  cmd.AddCommand(newStopCommand());
  cmd.AddCommand(newDeleteCommand());
  cmd.AddCommand(newLogsCommand());
  cmd.AddCommand(newWaitCommand());
  cmd.AddCommand(newParamsCommand());
  cmd.AddCommand(newResourceCommand());
  cmd.AddCommand(newImageCommand());
  cmd.AddCommand(newStorageCommand());
  cmd.AddCommand(newDataCommand());
  cmd.AddCommand(newHPCommand());
  cmd.AddCommand(newEnvCommand());
  cmd.AddCommand(newTagCommand());
  cmd.AddCommand(newNoteCommand());
  cmd.AddCommand(newBatchCommand());
}

}  // namespace

std::unique_ptr<cli::Command> newGroup(const char* use, const char* shortHelp,
                                       std::vector<Constructor> children) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = use;
  cmd->short_help = shortHelp;
  cmd->lazy_commands = [children = std::move(children)](cli::Command& c) {
    for (Constructor make : children) c.AddCommand(make());
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "task";
  cmd->short_help = "Task commands";
  // The task tree is the largest; it is built only when a task command is used.
  cmd->lazy_commands = addSubcommands;
  return cmd;
}

}  // namespace quoll::commands::task_cmd
