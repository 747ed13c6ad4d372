/*
 * Builds cli::Command objects from plain descriptions. NewLeaf copies a Leaf's words, texts and
 * annotations into a command and leaves flags and action unset; the pass-through and read-by-id
 * builders start from it, add their flags and a run action, and end in Send. Their flag values
 * live in a shared_ptr that the action captures, since the action runs after the builder has
 * returned.
 */
#include "commands/shared/tree.hpp"

#include <utility>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "util/strings.hpp"

namespace quoll::commands::shared {

std::unique_ptr<cli::Command> NewGroup(std::string use, std::string shortHelp,
                                       std::vector<Constructor> children, std::string toolset) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->short_help = std::move(shortHelp);
  if (!toolset.empty()) cmd->annotations[kToolset] = std::move(toolset);
  cmd->lazy_commands = [children = std::move(children)](cli::Command& c) {
    for (Constructor make : children) c.AddCommand(make());
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewLeaf(const Leaf& d) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = d.use;
  cmd->short_help = d.short_help;
  cmd->long_help = d.long_help;
  cmd->example = d.example;
  cmd->body = d.body;
  // SettingsUseOf casts this back, so traits must hold nothing but a SettingsUse value.
  cmd->traits = static_cast<unsigned>(d.settings);
  // A property that is false leaves its key out, so a reader must test for the key and not expect
  // "false".
  if (d.reads) cmd->annotations[kReads] = "true";
  if (d.idempotent) cmd->annotations[kIdempotent] = "true";
  if (d.config_writes) cmd->annotations[kConfigWrites] = "true";
  if (!d.prompt.empty()) cmd->annotations[kPrompt] = d.prompt;
  return cmd;
}

SettingsUse SettingsUseOf(const cli::Command& cmd) { return static_cast<SettingsUse>(cmd.traits); }

std::unique_ptr<cli::Command> NewPassThroughCommand(Leaf d) {
  auto raw = std::make_shared<RawBodyFlags>();
  // NewLeaf reads d here, before the capture below moves it away.
  auto cmd = NewLeaf(d);
  AddRawBodyFlags(*cmd, *raw);
  cmd->run = [raw, d = std::move(d)](cli::Command& self, const cli::Args&) -> Status {
    const std::string label = self.CommandPath();
    Runtime& rt = *QUOLL_TRY(RuntimeOf(self));
    auto parsed = QUOLL_TRY(ReadRawBody(rt, label, *raw, "use --data or --file with JSON"));
    Body body = json::Value();
    if (parsed) body = json::Value(std::move(*parsed));
    return Send(rt, {.label = label, .method = d.method, .path = d.path, .body = std::move(body)});
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewReadByIDCommand(Leaf d) {
  auto id = std::make_shared<std::string>();
  auto cmd = NewLeaf(d);
  std::string words = d.id_flag;  // "task-id" -> "task id (required)"
  for (char& c : words) c = c == '-' ? ' ' : c;
  cmd->StringFlag(id.get(), d.id_flag, "", words + " (required)").required = true;
  cmd->run = [id, d = std::move(d)](cli::Command& self, const cli::Args&) -> Status {
    const std::string label = self.CommandPath();
    Runtime& rt = *QUOLL_TRY(RuntimeOf(self));
    *id = std::string(util::TrimSpace(*id));
    // The id is trimmed before this check, so RequireID judges the same text that goes into the
    // path.
    QUOLL_TRY(RequireID(rt, label, d.id_flag, *id));
    return Send(rt, {.label = label, .method = d.method, .path = d.path + EscapePathSegment(*id)});
  };
  return cmd;
}

}  // namespace quoll::commands::shared
