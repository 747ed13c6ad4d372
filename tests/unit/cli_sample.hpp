// The sample command tree the command-line engine's tests run against, and a
// way to run it with captured output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/command.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using quoll::Error;
using quoll::Status;
using quoll::cli::Args;
using quoll::cli::Command;

// A small tree shaped like a real program: global flags on the root, groups,
// leaves with local flags (one shadowing a global), hidden commands, a command
// with an exact argument count. Every pre-run and action is recorded.
struct Sample {
  // The flags hold pointers to the fields below and the callbacks capture this, so a Sample must
  // stay where it was constructed; moving it would leave both referring to the old object.
  std::unique_ptr<Command> root = std::make_unique<Command>();
  std::string profile, base_url, global_timeout;
  // The values a test sees come from the flag declarations in the constructor, not from these
  // initializers: retry reads 3 when it is not given.
  int64_t retry = 0;
  bool debug = false, yes = false;
  std::string task_id;
  bool follow = false, verbose = false;
  std::chrono::nanoseconds interval{}, follow_timeout{};
  std::vector<std::string> tags, task_ids;
  int64_t page = 0, limit = 0;

  std::vector<std::string> calls;
  Args last_args;
  // Set before Exec to make the pre-run or a leaf's action fail with that error.
  std::optional<Error> pre_run_error, run_error;
  bool register_finalizer = false;

  // Relies on the constructor adding task first to the root and logs first to task; changing that
  // order makes this return another command.
  Command& logs() { return *root->commands()[0]->commands()[0]; }

  Sample() {
    root->use = "quoll";
    root->short_help = "Sample tool";
    // The trailing spaces and blank lines are deliberate input: the root help test expects them to
    // be trimmed.
    root->long_help = "Sample tool for the engine tests.\n\nExit codes:\n  0   Success  \n\n";
    root->version = "1.0.0";
    root->version_text = "{\n  \"version\": \"1.0.0\"\n}\n";
    root->PersistentStringFlag(&profile, "profile", "", "profile name");
    root->PersistentStringFlag(&base_url, "base-url", "https://x.test", "API base url");
    root->PersistentStringFlag(&global_timeout, "timeout", "", "request timeout, e.g. 30s");
    root->PersistentIntFlag(&retry, "retry", 3, "request retry count");
    root->PersistentBoolFlag(&debug, "debug", false, "enable debug logs");
    root->PersistentBoolFlag(&yes, "yes", false, "skip confirmation prompts");
    root->persistent_pre_run = [this](Command& cmd, const Args&) -> Status {
      // Recorded before anything can fail, so an empty calls proves that the pre-run was not
      // reached.
      calls.push_back("pre:" + cmd.CommandPath());
      if (register_finalizer) {
        // Registered ahead of the error check, so that a failing pre-run still leaves finalizers
        // to run.
        cmd.OnFinalize([this] { calls.push_back("finalize:1"); });
        cmd.Root().OnFinalize([this] { calls.push_back("finalize:2"); });
      }
      if (pre_run_error) return quoll::Fail(*pre_run_error);
      return {};
    };

    auto task = Group("task", "Task commands");
    auto logs_cmd = Leaf("logs", "Get task logs");
    logs_cmd->example = "  quoll task logs --task-id x\n  quoll task logs --task-id x --follow";
    logs_cmd->StringFlag(&task_id, "task-id", "", "task id (required)");
    // The flag methods return a reference to the new flag, which lets its extra settings be made
    // in the same statement.
    logs_cmd->BoolFlag(&follow, "follow", false, "follow log updates").shorthand = "f";
    logs_cmd->BoolFlag(&verbose, "verbose", true, "verbose output");
    logs_cmd->DurationFlag(&interval, "interval", 2s, "poll interval when --follow").shorthand =
        "i";
    // Same name as the root's string flag but a different type, so tests can tell which of the two
    // received a word.
    logs_cmd->DurationFlag(&follow_timeout, "timeout", 0s, "max follow time, 0 means no limit");
    logs_cmd->StringListFlag(&tags, "tags", "tag list (comma-separated or repeat)");
    logs_cmd->any_args = true;  // takes words, so the parsing tests see where they land
    // Ownership passes to the parent here and the local pointer becomes empty, so a command has to
    // be configured before it is added.
    task->AddCommand(std::move(logs_cmd));
    auto list = Leaf("list", "List tasks");
    list->IntFlag(&page, "page", 1, "page number");
    list->IntFlag(&limit, "limit", 50, "page size");
    task->AddCommand(std::move(list));
    auto batch = Group("batch", "Batch task operations");
    auto stop = Leaf("stop", "Batch stop tasks");
    stop->StringListFlag(&task_ids, "task-ids", "comma-separated task ids (required)");
    batch->AddCommand(std::move(stop));
    task->AddCommand(std::move(batch));
    auto secret = Leaf("secret", "Not for people");
    secret->hidden = true;
    task->AddCommand(std::move(secret));
    root->AddCommand(std::move(task));

    auto config = Group("config", "Config commands");
    // Only the first word is the command's name; the usage line keeps <key>.
    auto get = Leaf("get <key>", "Get a value");
    get->exact_args = 1;
    config->AddCommand(std::move(get));
    root->AddCommand(std::move(config));

    auto dump = Leaf("dump", "Dump internal state");
    dump->hidden = true;
    root->AddCommand(std::move(dump));
  }

  // Leaves run unset, and a command without an action prints its help when it is called.
  std::unique_ptr<Command> Group(std::string use, std::string short_help) {
    auto c = std::make_unique<Command>();
    c->use = std::move(use);
    c->short_help = std::move(short_help);
    return c;
  }

  // Adds to Group an action that notes its path and copies its words before it can fail, so both
  // are available after an error too.
  std::unique_ptr<Command> Leaf(std::string use, std::string short_help) {
    auto c = Group(std::move(use), std::move(short_help));
    c->run = [this](Command& cmd, const Args& args) -> Status {
      calls.push_back("run:" + cmd.CommandPath());
      last_args = args;
      if (run_error) return quoll::Fail(*run_error);
      return {};
    };
    return c;
  }
};

struct Outcome {
  Status st;
  std::string out, err;
  // Empty on success, so comparing it with a message also fails when the run was accepted.
  std::string error() const { return st ? "" : st.error().text(); }
};

inline Outcome Exec(Command& root, const Args& args) {
  quoll::testing::CapturedStreams io;
  // The two strings start empty and are filled from the captured streams once Execute has
  // returned. The tree is not reset, so a second call on it sees what the first one left.
  Outcome o{quoll::cli::Execute(root, args, io.out, io.err), "", ""};
  std::tie(o.out, o.err) = io.Take();
  return o;
}

// Ends every line, the last included, with a newline; an empty item gives a blank line.
inline std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto l : lines) {
    text += l;
    text += '\n';
  }
  return text;
}
