// Constructors of the task subcommands, shared by the files of the task group.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "json/value.hpp"
#include "util/error.hpp"

namespace quoll::commands::task_cmd {

// task.cpp: a subgroup without an action whose subcommands, made by the given
// constructors in this order, are built when the group is first reached.
using Constructor = std::unique_ptr<cli::Command> (*)();
std::unique_ptr<cli::Command> newGroup(const char* use, const char* shortHelp,
                                       std::vector<Constructor> children);

// lifecycle.cpp
std::unique_ptr<cli::Command> newCreateCommand();
std::unique_ptr<cli::Command> newEditCommand();
std::unique_ptr<cli::Command> newCopyCommand();
std::unique_ptr<cli::Command> newListCommand();
std::unique_ptr<cli::Command> newInfoCommand();
std::unique_ptr<cli::Command> newRunCommand();
std::unique_ptr<cli::Command> newStopCommand();
std::unique_ptr<cli::Command> newDeleteCommand();
std::unique_ptr<cli::Command> newBatchCommand();
std::unique_ptr<cli::Command> newBatchStopCommand();
std::unique_ptr<cli::Command> newBatchDeleteCommand();
Result<json::Object> taskIDBody(const std::string& id);
Result<std::vector<std::string>> normalizeTaskIDs(const std::vector<std::string>& ids);

// logs.cpp
std::unique_ptr<cli::Command> newLogsCommand();

// records.cpp
std::unique_ptr<cli::Command> newModelCommand();
std::unique_ptr<cli::Command> newParamsCommand();
std::unique_ptr<cli::Command> newHPCommand();
std::unique_ptr<cli::Command> newEnvCommand();
std::unique_ptr<cli::Command> newDataCommand();

// notes.cpp
std::unique_ptr<cli::Command> newNoteCommand();
std::unique_ptr<cli::Command> newTagCommand();

// catalogue.cpp
std::unique_ptr<cli::Command> newResourceCommand();
std::unique_ptr<cli::Command> newImageCommand();
std::unique_ptr<cli::Command> newStorageCommand();

}  // namespace quoll::commands::task_cmd
