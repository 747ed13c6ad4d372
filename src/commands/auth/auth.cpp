/*
 * Builds the auth command group from four leaf factories, each returning a command whose run
 * closure first fetches the Runtime and ends early if there is none. Login and logout change two
 * places under the same profile name, the keyring and then the config file; login's keyring result
 * decides whether the file holds the key. Status reads the same two places, profile first, without
 * printing the key, and whoami hands a request to the shared send path.
 */
#include "commands/auth/auth.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/store.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/save.hpp"
#include "commands/shared/terminal.hpp"
#include "commands/shared/tree.hpp"
#include "util/strings.hpp"

namespace quoll::commands::auth_cmd {
namespace {

namespace sh = shared;

// Longer than any API key; a stream past it is not a key.
constexpr size_t kMaxKeyBytes = 16 << 10;

// The first line of standard input, without its line ending (LF or CR LF).
// Reads no further than that line. Errors are messages for the user and never
// hold what was read.
[[nodiscard]] Result<std::string> ReadKeyLine(int fd) {
  // Grows by up to 512 bytes a read. End of input ends the line as well as LF does, so a key piped
  // without a newline is accepted and an empty pipe yields an empty string, which login refuses as
  // blank.
  std::string line;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read before data arrives is no failure; the same read is made
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(std::string("cannot read the API key from standard input: ") +
                  std::strerror(errno));
    }
    if (n == 0) break;
    std::string_view got(buf, static_cast<size_t>(n));
    size_t nl = got.find('\n');
    // Without an LF in the chunk nl is npos and substr takes the whole chunk; with one, the bytes
    // from the LF on are dropped.
    line.append(got.substr(0, nl));
    // Checked after each append and not only at the end, so endless input without a newline cannot
    // grow the string past the limit by more than one chunk. With full reads, 32 chunks make
    // exactly 16384 bytes and still pass; the 33rd fails. A trailing CR counts, since it is
    // removed only later.
    if (line.size() > kMaxKeyBytes) {
      return Fail("the API key on standard input is longer than " + std::to_string(kMaxKeyBytes) +
                  " bytes");
    }
    if (nl != std::string_view::npos) break;
  }
  // Done after the loop because CR and LF can arrive in different reads. One CR goes; an earlier
  // one stays in the key.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::unique_ptr<cli::Command> newLoginCommand() {
  struct Vars {
    std::string apiKey;
    bool fromStdin = false;
  };
  // The flags write through raw pointers into this struct, so it must live as long as the command
  // does. The run closure holds a copy of the shared pointer for that.
  auto v = std::make_shared<Vars>();
  auto cmd = sh::NewLeaf(
      {.use = "login",
       .short_help = "Save API key locally",
       .example = "  quoll auth login --api-key \"your-api-key\"\n"
                  "  printf '%s\\n' \"$VELMORA_API_KEY\" | quoll auth login --api-key-stdin",
       .settings = sh::SettingsUse::CreatesProfile,
       .config_writes = true});
  cmd->StringFlag(&v->apiKey, "api-key", "", "API key (required)");
  cmd->BoolFlag(&v->fromStdin, "api-key-stdin", false,
                "read the API key from the first line of standard input (keeps it out of the "
                "command line)");
  cmd->run = [v](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll auth login";
    constexpr std::string_view stdinHint =
        "pipe the key in: printf '%s\\n' \"$KEY\" | quoll auth login --api-key-stdin";
    // The refusals below happen before the keyring or the file is touched, so a refused login
    // leaves the stored key as it was.
    auto refuse = [&](std::string_view message, std::string_view hint) {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = message,
                                     .hint = hint});
    };
    std::string key = v->apiKey;
    if (v->fromStdin) {
      // Asks whether the flag was given, not what it holds, so neither source silently wins over
      // the other.
      if (self.FlagChanged("api-key")) {
        return refuse("--api-key and --api-key-stdin cannot be used together", stdinHint);
      }
      // A terminal would echo the key as it is typed.
      if (rt.io.isTerminal(rt.io.in)) {
        return refuse("--api-key-stdin reads the key from a pipe or a file, not a terminal",
                      stdinHint);
      }
      auto line = ReadKeyLine(rt.io.in);
      // The error text can be shown as it is, because ReadKeyLine puts only the system's reason or
      // the limit into it, not the input.
      if (!line) return refuse(line.error().text(), stdinHint);
      // Refused here and not left to the fallback below: an empty pipe would otherwise store the
      // profile's present key again and report success.
      if (util::IsBlank(*line)) return refuse("no API key on standard input", stdinHint);
      key = std::move(*line);
    } else if (util::TrimSpace(key) == "-") {
      // Other tools read "-" as standard input; storing it as a key helps no one.
      return refuse("--api-key - is not read from standard input", stdinHint);
    }
    // With no key given, the one the runtime's profile already holds is used. If the config file
    // held it, a reachable keyring takes it over and the save below blanks it in the file.
    if (util::IsBlank(key)) key = rt.Profile.APIKey;
    if (util::IsBlank(key)) return refuse("api key is required", "use --api-key to pass your key");
    // The key goes into a header line and into the file: only valid text, no
    // control characters.
    if (auto why = config::RefuseValue("api_key", key)) {
      return refuse(*why, v->fromStdin ? stdinHint : "use --api-key to pass your key");
    }
    // The key is stored exactly as given; readers trim it.
    const bool inKeyring = rt.keyring->Set(rt.ProfileName, key).has_value();
    // Runs after the keyring attempt because its result picks the value written. On success the
    // file's key is blanked, as an old one there would be found before the keyring's by status; on
    // failure the file gets the key. If the save itself fails, login ends here with the keyring
    // already changed.
    QUOLL_TRY(sh::SaveProfile(label, rt, rt.ProfileName,
                              [&](config::Profile& p) { p.APIKey = inKeyring ? "" : key; }));
    if (!inKeyring) sh::NoticeKeyInFile(rt, "the keyring could not be reached");
    // Tells where the key went, not the key itself.
    return sh::EmitLocalSuccess(rt, label,
                                json::Object{{"profile", rt.ProfileName},
                                             {"saved_to", inKeyring ? "keychain" : "config"},
                                             {"base_url", rt.Profile.BaseURL}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newLogoutCommand() {
  auto cmd = sh::NewLeaf({.use = "logout",
                          .short_help = "Remove local API key",
                          .example = "  quoll auth logout",
                          .settings = sh::SettingsUse::Inspect,
                          .idempotent = true,
                          .config_writes = true});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll auth logout";
    // An unreachable keyring does not stop the logout.
    (void)rt.keyring->Delete(rt.ProfileName);
    // Clearing an absent key is no error, so a second logout ends the same way. The keyring entry
    // is deleted before this, so a failed save can leave a key in the file alone.
    QUOLL_TRY(
        sh::SaveProfile(label, rt, rt.ProfileName, [](config::Profile& p) { p.APIKey.clear(); }));
    return sh::EmitLocalSuccess(rt, label, json::Object{{"profile", rt.ProfileName}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newStatusCommand() {
  auto cmd = sh::NewLeaf({.use = "status",
                          .short_help = "Show local auth status",
                          .example = "  quoll auth status",
                          .settings = sh::SettingsUse::Inspect,
                          .reads = true});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    bool has = false;
    std::string source = "none";
    // The profile's key comes first and the keyring is asked only when that is blank. A keyring
    // that fails and one without an entry look alike here: both leave has_api_key false and
    // key_source "none".
    if (!util::IsBlank(rt.Profile.APIKey)) {
      has = true;
      source = "config";
    } else if (auto got = rt.keyring->Get(rt.ProfileName); got && got->found) {
      has = true;
      source = "keychain";
    }
    return sh::EmitLocalSuccess(rt, "quoll auth status",
                                json::Object{{"profile", rt.ProfileName},
                                             {"base_url", rt.Profile.BaseURL},
                                             {"has_api_key", has},
                                             {"key_source", source}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newWhoamiCommand() {
  auto cmd = sh::NewLeaf({.use = "whoami",
                          .short_help = "Get current user info from server",
                          .example = "  quoll auth whoami",
                          .reads = true});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    // The answer is the server's; whose key asked is told beside it.
    sh::TerminalNote(rt, "profile " + util::Quote(rt.ProfileName) + " at " + rt.Profile.BaseURL);
    // The outcome of the request is the command's own outcome; nothing is stored or changed
    // locally.
    return sh::Send(rt, {.label = "quoll auth whoami", .method = "GET", .path = "/user/me"});
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewCommand() {
  return sh::NewGroup("auth", "Authentication commands",
                      {newLoginCommand, newLogoutCommand, newStatusCommand, newWhoamiCommand},
                      "config");
}

}  // namespace quoll::commands::auth_cmd
