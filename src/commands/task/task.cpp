// The task group. Where each command lives:
//   create edit copy list info run stop delete, batch stop/delete  lifecycle.cpp
//   logs (the follow loop: poll.cpp)                               logs.cpp
//   wait                                                           wait.cpp
//   model list, params submit/update, hp get, env get,
//   data keys/get/download                                         records.cpp
//   data plot                                                      plot.cpp
//   compare                                                        compare.cpp
//   note update/get, tag update/get/list                           notes.cpp
//   resource list, image official/personal/versions, storage list  catalogue.cpp
#include "commands/task/task.hpp"

#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"

namespace quoll::commands::task_cmd {

std::unique_ptr<cli::Command> NewCommand() {
  // The task tree is the largest; it is built only when a task command is used.
  return shared::NewGroup(
      "task", "Task commands",
      {newCreateCommand, newEditCommand,   newCopyCommand,     newListCommand,   newInfoCommand,
       newModelCommand,  newRunCommand,    newStopCommand,     newDeleteCommand, newLogsCommand,
       newWaitCommand,   newParamsCommand, newResourceCommand, newImageCommand,  newStorageCommand,
       newDataCommand,   newHPCommand,     newEnvCommand,      newTagCommand,    newNoteCommand,
       newBatchCommand,  newCompareCommand},
      "core");
}

}  // namespace quoll::commands::task_cmd
