// Constructors of the task subcommands, shared by the files of the task group.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/task/poll.hpp"
#include "json/value.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace quoll::commands::task_cmd {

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
[[nodiscard]] Result<json::Object> taskIDBody(const std::string& id);
// The ids one item of --task-ids holds: split at every comma, each trimmed,
// blanks left out.
std::vector<std::string> taskIDsOfItem(std::string_view item);
[[nodiscard]] Result<std::vector<std::string>> normalizeTaskIDs(
    const std::vector<std::string>& ids);
// A batch answer in which no item succeeded (its `doneKey` list, "stopped" or
// "deleted", empty and its "failed" list not) is a failure: the error this
// returns makes it one, with the exit status the failed items share (each
// judged as a failed envelope with its code and English message would be),
// else 1. Nothing for any other answer, a partial success included.
std::optional<output::ErrorInfo> BatchFailure(const json::Value* data, std::string_view doneKey);

// logs.cpp
std::unique_ptr<cli::Command> newLogsCommand();

// wait.cpp
std::unique_ptr<cli::Command> newWaitCommand();
struct WaitFlags {
  std::string taskID;
  WaitTarget target;
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  std::chrono::nanoseconds timeout{0};
};
// Polls on the runtime's clock; each status change goes to the run's outcome
// port (unless --quiet), which shows it where someone watches.
[[nodiscard]] Status RunWait(shared::Runtime& rt, const WaitFlags& f);
// Failure envelopes that end a wait or a follow, built on the last task info or
// log fetch (its data and meta are kept).
[[nodiscard]] Status EndTaskOutcome(shared::Runtime& rt, output::Envelope env,
                                    std::string_view taskID, const WaitTarget& target,
                                    WaitOutcome outcome);
[[nodiscard]] Status EndWaitTimeout(shared::Runtime& rt, output::Envelope env,
                                    std::string_view taskID, std::string_view what,
                                    std::chrono::nanoseconds limit);
[[nodiscard]] Status EndUnexpected(shared::Runtime& rt, output::Envelope env);

// records.cpp
std::unique_ptr<cli::Command> newModelCommand();
std::unique_ptr<cli::Command> newParamsCommand();
std::unique_ptr<cli::Command> newHPCommand();
std::unique_ptr<cli::Command> newEnvCommand();
std::unique_ptr<cli::Command> newDataCommand();
// plot.cpp
std::unique_ptr<cli::Command> newDataPlotCommand();
// compare.cpp
std::unique_ptr<cli::Command> newCompareCommand();

// notes.cpp
std::unique_ptr<cli::Command> newNoteCommand();
std::unique_ptr<cli::Command> newTagCommand();

// catalogue.cpp
std::unique_ptr<cli::Command> newResourceCommand();
std::unique_ptr<cli::Command> newImageCommand();
std::unique_ptr<cli::Command> newStorageCommand();

}  // namespace quoll::commands::task_cmd
