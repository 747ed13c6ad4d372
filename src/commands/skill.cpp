/*
 * Generates a SKILL.md guide from the live command tree and writes it to a folder. SkillText joins
 * fixed prose with the root's help, the steps of the training loop as StepLine renders them, the
 * exit statuses and a line for each listed command. The action of NewSkillCommand builds that text
 * from the root, writes it, and only then reports success in an envelope. The loop's steps are
 * looked up by their words at run time, so a renamed command drops out of the loop without an
 * error.
 */
#include "commands/skill.hpp"

#include <cstdio>

#include "commands/catalogue.hpp"
#include "commands/man.hpp"
#include "config/fs.hpp"
#include "json/codec.hpp"
#include "output/output.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

namespace quoll::commands {
namespace {

namespace cat = catalogue;

// Compares the full words, such as "task run". A null result becomes an empty text in StepLine,
// and SkillText then skips the step.
cli::Command* Find(cli::Command& root, std::string_view words) {
  for (cli::Command* c : cat::Runnable(root)) {
    if (cat::Words(*c) == words) return c;
  }
  return nullptr;
}

// The command line of one step: the command with its required flags, or its
// first example when it has none (a body the example shows how to give).
std::string StepLine(cli::Command& root, std::string_view words) {
  cli::Command* c = Find(root, words);
  if (c == nullptr) return {};
  std::string line = "quoll " + std::string(words);
  bool required = false;
  for (const cat::FlagView& v : cat::Flags(*c)) {
    if (v.inherited || !cat::Required(*v.flag)) continue;
    // With one required flag task-id, "task run" becomes "quoll task run --task-id <task-id>";
    // further required flags follow in the order Flags gives them.
    line += " --" + v.flag->name + " <" + v.flag->name + ">";
    required = true;
  }
  if (required) return line;
  for (const std::string& example : util::Split(c->example, '\n')) {
    std::string_view l = util::TrimSpace(example);
    // The added space asks for a whole word with something after it: "quoll task create --file x"
    // matches, a bare "quoll task create" does not. The first match wins, and without one the bare
    // line is returned.
    if (l.starts_with(line + " ")) return std::string(l);
  }
  return line;
}

// The first paragraph of a help text.
std::string_view FirstParagraph(std::string_view text) { return text.substr(0, text.find("\n\n")); }

}  // namespace

std::string SkillText(cli::Command& root) {
  std::string s;
  s += "---\nname: quoll\ndescription: Use the quoll command line to work with the Velmora "
       "machine-learning platform: projects, training tasks, their logs, models, "
       "hyper-parameters and charts.\n---\n\n";
  s += "# quoll\n\n";
  s += std::string(FirstParagraph(root.long_help)) + "\n\n";
  s += "Every command prints one JSON envelope (success, data, meta, error) on standard output "
       "(a failure's on standard error) and ends with a fixed exit status. `--dry-run` previews "
       "a request; destructive commands ask first (`--yes` answers). `quoll commands --json` "
       "describes every command and flag; `quoll <command> --help` shows one.\n\n";
  s += "## The training loop\n\n";
  struct Step {
    const char* words;
    const char* why;
  };
  const Step steps[] = {
      {"task create", "create the task; data.taskId is its id"},
      {"task run", "start it"},
      {"task wait", "wait until it finishes (exit 1 and TASK_FAILED when it fails)"},
      {"task logs", "read its log: --tail N, --grep PATTERN -C N, --max-bytes N"},
      {"task info", "read its outcome"}};
  int n = 0;
  for (const Step& step : steps) {
    const std::string example = StepLine(root, step.words);
    if (example.empty()) continue;
    // n grows only for a step that was found, so the numbering has no gap when one is skipped.
    s += std::to_string(++n) + ". `" + example + "`: " + step.why + "\n";
  }
  s += "\n## Exit statuses\n\n";
  for (auto [status, meaning] : ExitStatusTable()) {
    s += "- " + std::string(status) + ": " + std::string(meaning) + "\n";
  }
  s += "\n## Commands\n\n";
  for (cli::Command* c : cat::Runnable(root)) {
    // Both tests are needed: the skill command clears needs_pre_run too, and only the word test
    // keeps it from being dropped here.
    if (!c->needs_pre_run && cat::Words(*c).starts_with("completion")) continue;
    s += "- `quoll " + cat::Words(*c) + "`: " + c->short_help + "\n";
  }
  return s;
}

// outcomes is not owned: the action keeps the bare pointer, so a non-null one must outlive the
// command.
std::unique_ptr<cli::Command> NewSkillCommand(shared::Outcomes* outcomes) {
  auto dest = std::make_shared<std::string>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "skill";
  cmd->short_help = "Write SKILL.md, what an agent reads to use quoll";
  cmd->long_help =
      "Writes SKILL.md into --dest (default: the current folder): what quoll is, the "
      "create, run, wait, logs and outcome loop, the exit statuses and one line per command, "
      "made from the same commands as the help. The file is replaced whole or not at all. "
      "Its envelope's data names the path and the bytes written.";
  cmd->example = "  quoll skill --dest ~/.agent/skills/quoll";
  cmd->exact_args = 0;
  cmd->needs_pre_run = false;
  cmd->StringFlag(dest.get(), "dest", ".", "folder to write SKILL.md into");
  cmd->run = [dest, outcomes](cli::Command& self, const cli::Args&) -> Status {
    const std::string text = SkillText(self.Root());
    // An empty --dest counts as the current folder, and trailing slashes are cut below: "out//"
    // gives "out/SKILL.md". A lone "/" is kept, as cutting it would leave an empty folder name.
    std::string dir = dest->empty() ? "." : *dest;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string path = dir + "/SKILL.md";
    if (Status st = config::fs::WriteFileAtomic(path, text, 0644); !st) {
      return std::unexpected(Error::Wrap("quoll skill: write " + path, st.error()));
    }
    // The envelope every command ends in; nothing is resolved, so meta names the
    // command alone.
    output::Envelope env;
    env.Success = true;
    // The size is in bytes of the text, not characters, and is taken from what was handed to the
    // write.
    env.Data = json::Object{{"path", path}, {"bytes", static_cast<int64_t>(text.size())}};
    env.Meta.Command = self.CommandPath();
    if (outcomes != nullptr) return outcomes->OnEnvelope(env, output::Rendering::JSON);
    return util::WriteAll(stdout, output::RenderJSON(env));
  };
  return cmd;
}

}  // namespace quoll::commands
