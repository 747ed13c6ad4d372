/*
 * Holds the fixed texts of the help topics and manual pages and renders them in two forms: plain
 * text for the terminal and roff for the pages. Both forms read the same tables, so an edit to a
 * table reaches both. ExitStatusHelp and EnvironmentHelp return finished text, while
 * ManPageOptions fills in the sections of the main page at once and leaves a callback that writes
 * the OUTPUT section of each command page. The environment list is put together from the constants
 * here and the settings table, so a new setting's variable is listed without a change here.
 */
#include "commands/man.hpp"

#include <iterator>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace quoll::commands {
namespace {

// Pairs a term with its explanation, both for environment variables and for kData, where name is
// the full command path. The views own nothing, so they must point to text that outlives the
// entry, such as literals.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// Kept apart from the other variables because it is listed first, ahead of those taken from the
// settings table.
constexpr Entry kProfileEnvironment = {
    "QUOLL_PROFILE",
    "Profile to use when --profile is not given, instead of the configuration's current "
    "profile."};
// After QUOLL_PROFILE and the variables of the five settings.
constexpr Entry kOtherEnvironment[] = {
    {"HTTPS_PROXY, https_proxy", "Proxy for HTTPS requests, e.g. http://proxy.example:3128."},
    {"HTTP_PROXY, http_proxy",
     "Proxy for plain HTTP requests (the lower-case form wins when both are set)."},
    {"NO_PROXY, no_proxy",
     "Comma-separated host names and domains, IP addresses and CIDR ranges of either "
     "family (10.0.0.0/8, fd00::/8) reached without a proxy; name:port limits an entry to "
     "one port; * means all."},
    {"XDG_CONFIG_HOME",
     "User configuration directory holding velmora/config.yaml; when unset or empty, "
     "$HOME/.config is used."},
    {"HOME", "Home directory, used when XDG_CONFIG_HOME is unset or empty."},
    {"DBUS_SESSION_BUS_ADDRESS",
     "Session message bus of the desktop keyring (Secret Service) that holds API keys; when "
     "unset, the per-user bus in /run/user/UID is tried. Without a reachable keyring, keys are "
     "kept in the configuration file."},
};

// Each row is a status and its meaning. The status may be at most 4 characters long:
// ExitStatusHelp pads with 4 - size(), an unsigned value that would wrap to a huge count for a
// longer one.
constexpr std::string_view kExitStatus[][2] = {
    {"0", "Success."},
    {"1",
     "General error: network failure, server error (5xx), unexpected answer, an error of "
     "the configuration, or a command line the parser refuses (unknown command or flag, a "
     "flag without its value or with a value not of its type, a wrong number of "
     "arguments)."},
    {"2",
     "Invalid argument: a stray word, a missing required flag, a flag value the command "
     "refuses, or a request the server rejected as invalid (HTTP 4xx other than 401, 403, "
     "404, 409)."},
    {"3", "Resource not found (HTTP 404)."},
    {"4", "Permission denied or not authenticated (HTTP 401, 403)."},
    {"5", "Conflict: the resource already exists or is already in that state (HTTP 409)."},
    {"10", "Dry run passed: --dry-run printed the request; it is safe to run without it."},
};

// What each kind of command-line mistake exits with, as the engine and the
// commands give it: the parser's refusals are one line on standard error and
// status 1; what a command checks itself is an INVALID_ARGUMENT envelope, 2.
constexpr Mistake kMistakes[] = {
    {"unknown command or subcommand", 1,
     "a message on standard error, with the commands it may have meant"},
    {"unknown flag", 1, "one line on standard error"},
    {"flag without its value", 1, "one line on standard error"},
    {"flag value that is not of the flag's type (integer, duration, boolean)", 1,
     "one line on standard error"},
    {"wrong number of arguments", 1, "one line on standard error"},
    {"stray word to a command that takes none", 2,
     "one line on standard error, naming the flag it may have meant"},
    {"missing required flag", 2, "INVALID_ARGUMENT envelope on standard error"},
    {"flag value the command refuses (a choice not offered, a number out of range, a bad "
     "--jq expression)",
     2, "INVALID_ARGUMENT envelope on standard error"},
};

// A blank line separates paragraphs.
constexpr std::string_view kDescription =
    "quoll is the command-line client of the Velmora platform, on which machine-learning "
    "training tasks are run and monitored. It manages projects and training tasks, reads "
    "what a task produces (console log, checkpoints, hyper-parameters, environment, chart "
    "data), keeps a note and tags on a task, looks up the catalogues a task draws on, and "
    "keeps local connection profiles.\n\n"
    "Every command ends in one JSON document, the envelope, with the members success, data, "
    "meta and error: indented JSON by default, a short human rendering with --human, or its "
    "key part with --quiet. Success goes to standard output, failure to standard error, and "
    "the exit status follows from the envelope (see EXIT STATUS), so a script can branch on "
    "the status and read one JSON document.\n\n"
    "--dry-run prints the request that would be sent instead of sending it. Destructive "
    "commands ask for confirmation unless --yes is given, and refuse to ask when standard "
    "input is not a terminal.\n\n"
    "Run \"quoll help environment\" for the environment variables.";

// Exactly two items with one blank line between them; the first line of each is the path or title
// and the rest its description. ManPageOptions splits at the first blank line, so a third item
// would run into the second one's text.
constexpr std::string_view kFiles =
    "$XDG_CONFIG_HOME/velmora/config.yaml (default ~/.config/velmora/config.yaml)\n"
    "The profiles: base_url, api_key, timeout, retry and concurrency per named profile, and "
    "the current profile. Created with the single profile prod on first use (mode 0600, its "
    "folder 0755).\n\n"
    "Keyring entry (Secret Service)\n"
    "An API key saved by quoll auth login lives in the desktop keyring, one item per profile "
    "with the attributes service=velmora-cli and username=profile:NAME.";

// What `data` holds for the commands that do not simply return the platform's
// answer.
constexpr Entry kData[] = {
    {"quoll auth login",
     "An object: profile (the profile name), saved_to (\"keychain\" or "
     "\"config\", where the key was stored) and base_url (the effective base URL the key "
     "is for)."},
    {"quoll auth logout", "An object: profile (the profile name)."},
    {"quoll auth status",
     "An object: profile, base_url (the effective base URL), has_api_key (boolean) and "
     "key_source (\"config\", \"keychain\" or \"none\"). The key itself is never shown."},
    {"quoll config set",
     "An object: profile, key and value (the value as set; left out for api_key, which is "
     "never echoed)."},
    {"quoll config get",
     "An object: profile, key and value (the effective value: text for base_url, api_key and "
     "timeout, an integer for retry and concurrency)."},
    {"quoll config profile list",
     "An object with one member, profiles: a list, ordered by name, of objects with name, "
     "current (boolean), base_url, timeout, retry and concurrency. API keys are not listed."},
    {"quoll config profile use", "An object: current (the profile now current)."},
    {"quoll config profile set",
     "An object: profile (the profile created or updated) and current (boolean: it is the "
     "current profile). A profile created while the current one has no base_url of its own "
     "becomes the current profile."},
    {"quoll task data plot",
     "At a terminal, no envelope: the chart on standard output. Otherwise an object with one "
     "member, series: a list, one object per task and key in the order given, with task_id, "
     "data_key, total (when the platform sent one) and points (as the platform sent them)."},
    {"quoll task compare",
     "An object: tasks (the ids in the order given), hyperparameters (only those that differ: "
     "name and values, one per task, null where a task has none) and charts (for each chart key "
     "all tasks have: data_key, last, one per task, and difference, each task's last value "
     "minus the first task's, exact: a number, or its text where a number would lose digits)."},
    {"quoll task data download",
     "The data member of the platform's answer: the link (downloadUrl, and fileSize and sha256 "
     "when given). With --output, an object: file, size, resumed_from (the bytes an earlier "
     "run had fetched), sha256 (of the file) and link (the platform's answer)."},
    {"quoll task logs",
     "The data member of the platform's answer: the log text. With --raw, no envelope: the "
     "log text itself on standard output; with --follow, one result per fetch."},
};

// The dry-run sentence names the members of the preview the pipeline prints
// (emitDryRun); tests/e2e/test_packaging.py holds the two together.
constexpr std::string_view kApiData =
    "On success, the data member of the platform's answer, as it came (an object, a list, a "
    "text or null). On failure, the envelope's error object holds code, message and retryable "
    "and, when known, message_en, detail, hint and input; meta holds the request's trace_id, "
    "status and endpoint.\n\n"
    "With --dry-run nothing is sent: data is the preview, an object with the members action "
    "(the command), body (the request body, or null), dry_run (true), endpoint (the path under "
    "the API base), method and query (the query parameters, or null); meta holds command and "
    "profile only, and the exit status is 10.";

// Only the length and the two dashes are tested, not the digits. The length comes first so that
// positions 4 and 7 exist: "unknown" has 7 characters and gives an empty date.
std::string ManDate(const std::string& date) {
  // "2026-06-16T09:42:25Z" -> "2026-06-16"
  return date.size() >= 10 && date[4] == '-' && date[7] == '-' ? date.substr(0, 10) : "";
}

// Tells the commands whose data is not the platform's answer. The space that ends each prefix
// makes it match the subcommands but not the bare group; the auth commands are matched by their
// whole path, so a new one counts as remote until it is added.
bool IsLocal(const cli::Command& cmd) {
  std::string path = cmd.CommandPath();
  return path.starts_with("quoll config ") || path.starts_with("quoll completion ") ||
         path == "quoll auth login" || path == "quoll auth logout" || path == "quoll auth status";
}

// Every variable quoll reads, in the order help and the manual list them.
std::vector<Entry> EnvironmentEntries() {
  // The order of these three steps is the order the reader sees: the profile variable, one
  // variable per setting, then the rest.
  std::vector<Entry> out = {kProfileEnvironment};
  for (const config::Setting& s : config::Settings()) out.push_back({s.env, s.env_help});
  out.insert(out.end(), std::begin(kOtherEnvironment), std::end(kOtherEnvironment));
  return out;
}

}  // namespace

// The pairs hold views into the constant table, so they stay valid after the vector is gone.
std::vector<std::pair<std::string_view, std::string_view>> ExitStatusTable() {
  std::vector<std::pair<std::string_view, std::string_view>> rows;
  for (const auto& row : kExitStatus) rows.emplace_back(row[0], row[1]);
  return rows;
}

// The span refers to a constant array that lives as long as the program, so callers may keep it.
std::span<const Mistake> CommandLineMistakes() { return kMistakes; }

std::string ExitStatusHelp() {
  std::string out = "Exit statuses:\n";
  for (const auto& [status, meaning] : ExitStatusTable()) {
    // Pads the status to 4 columns so that the meanings line up: "0" gets three spaces, "10" gets
    // two.
    out += "\n  " + std::string(status) + std::string(4 - status.size(), ' ') +
           std::string(meaning) + "\n";
  }
  out += "\nCommand-line mistakes:\n";
  for (const Mistake& m : kMistakes) {
    // Three fixed spaces keep the same 4-column width as above, which holds as long as each
    // mistake's status has one digit.
    out += "\n  " + std::to_string(m.status) + "   " + std::string(m.kind) + "\n      " +
           std::string(m.output) + "\n";
  }
  return out;
}

// Puts each name on a line of its own with the text indented below it. The text is not wrapped
// here, so a long entry stays one line.
std::string EnvironmentHelp() {
  std::string out =
      "Environment variables read by quoll (flags override them; they override the "
      "profile):\n";
  for (const Entry& e : EnvironmentEntries()) {
    out += "\n  ";
    out += e.name;
    out += "\n      ";
    out += e.text;
    out += '\n';
  }
  return out;
}

// Each section is built as roff source. A roff request counts only at the start of a line, so the
// code relies on RoffText ending its output with a newline before the next ".TP" or ".PP" is
// appended.
cli::ManOptions ManPageOptions(const std::string& version, const std::string& date) {
  cli::ManOptions o;
  o.date = ManDate(date);
  o.source = "quoll " + version;
  o.description = std::string(kDescription);
  o.examples_dir = "/usr/share/doc/quoll/examples";

  std::string exit_status;
  for (const auto& row : kExitStatus) {
    // ".TP" takes the next line as the tag, here the status in bold, and sets the text after it as
    // an indented body.
    exit_status += ".TP\n.B " + std::string(row[0]) + "\n" + cli::RoffText(row[1]);
  }
  // ".PP" ends the indentation of the last tagged entry; without it this sentence would read as
  // part of status 10.
  exit_status += ".PP\n" + cli::RoffText("Command-line mistakes exit as follows:");
  for (const Mistake& m : kMistakes) {
    // The tag is escaped because it is free text with dashes and apostrophes, such as "--jq",
    // which roff could set as other characters.
    exit_status +=
        ".TP\n.I " + cli::RoffEscape(m.kind) + "\n" +
        cli::RoffText("Status " + std::to_string(m.status) + ": " + std::string(m.output) + ".");
  }
  std::string environment;
  for (const Entry& e : EnvironmentEntries()) {
    environment += ".TP\n.B " + cli::RoffEscape(e.name) + "\n" + cli::RoffText(e.text);
  }
  std::string files;
  // The first blank line cuts kFiles in two; adding 2 steps over both newline characters so that
  // the second item starts with its title.
  for (std::string_view item :
       {kFiles.substr(0, kFiles.find("\n\n")), kFiles.substr(kFiles.find("\n\n") + 2)}) {
    // Each item needs a newline after its title. Without one, find returns npos, npos + 1 wraps to
    // 0, and the title would be printed again as the description.
    size_t nl = item.find('\n');
    files += ".TP\n.I " + cli::RoffEscape(item.substr(0, nl)) + "\n" +
             cli::RoffText(item.substr(nl + 1));
  }
  o.root_sections = {{"EXIT STATUS", exit_status}, {"ENVIRONMENT", environment}, {"FILES", files}};

  // Called for a command when its page is written, possibly after this function has returned. It
  // captures nothing and reads only constant tables, so no local variable has to outlive the call.
  o.command_sections = [](const cli::Command& cmd) {
    std::string path = cmd.CommandPath();
    if (path.starts_with("quoll completion ")) return std::vector<cli::ManSection>{};
    // The data text is picked in two steps: local commands start with none and the others with
    // kApiData, then an entry in kData with exactly the same path replaces either. "quoll task
    // logs" thus gets its own text, while "quoll config list", local and without an entry, gets
    // none. Renaming a command without its entry silently brings back the starting text.
    std::string_view data = IsLocal(cmd) ? "" : kApiData;
    for (const Entry& e : kData) {
      if (e.name == path) data = e.text;
    }
    std::string body = cli::RoffText(
        "The result is one JSON envelope: success, data, meta (command, profile and, for a "
        "request, trace_id, request_id, duration_ms, status, retry_count, endpoint, method) "
        "and error.");
    // The paragraph request is put in front only when there is data text, so a command without any
    // does not get an empty paragraph.
    if (!data.empty()) body += cli::RoffText(data).insert(0, ".PP\n");
    body += ".PP\n" + cli::RoffText("The exit status is listed in quoll(1).");
    return std::vector<cli::ManSection>{{"OUTPUT", body}};
  };
  return o;
}

}  // namespace quoll::commands
