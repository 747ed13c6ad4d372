// Shell completion: the `completion` command that prints a script per shell, and
// the hidden back-end the scripts call to learn the candidates for a command line.
//
// Back-end protocol: `<program> __complete <words...> <current word>` prints one
// candidate per line ("name" or "name<TAB>description"), then ":<directive>", a
// sum of the bits below. The words are given as the shell would pass them (quotes
// removed); the names are the words themselves, never holding a control
// character, and each script quotes them for the line it inserts them into.
#include <algorithm>
#include <string>

#include "cli/internal.hpp"
#include "util/strings.hpp"

namespace quoll::cli {
namespace {

// Directive bits; the scripts also honour 2, no space after the completed word.
constexpr int kDirectiveError = 1;    // nothing to offer, not even file names
// The scripts spell these bits out as plain numbers: bash and zsh test 4 by itself, fish tests 5
// (1 + 4) in one step, and PowerShell looks at 1 alone. A changed value here has to be changed in
// the script texts too. A directive of 0 with no candidates is what lets file names through.
constexpr int kDirectiveNoFiles = 4;  // do not fall back to file names

// Turns the program's name into a word that is valid as a shell function name: "my-tool" gives
// "__my_tool_complete". The scripts append their own endings to it (_dequote, _query and so on),
// so their helpers share this prefix in the user's shell.
std::string FunctionName(const std::string& root_name) {
  std::string out = "__";
  for (char c : root_name) {
    // The ranges are written out rather than asked of the C library, so the result does not depend
    // on the locale. A byte outside ASCII becomes an underscore.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out + "_complete";
}

// Continues after the inserted text, so a replacement that contains the searched text is not
// replaced again. The searched text must not be empty: it would be found at each position and the
// loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Fills a script or help template. @FUNC@ goes first; its replacement holds only letters, digits
// and underscores, so the second pass meets no marker but the template's own. With the root name
// "quoll", "@FUNC@_quote" becomes "__quoll_complete_quote" and "_@PROG@" becomes "_quoll".
std::string Fill(std::string_view tmpl, const std::string& root_name) {
  return ReplaceAll(ReplaceAll(std::string(tmpl), "@FUNC@", FunctionName(root_name)), "@PROG@",
                    root_name);
}

// For "--name=va" bash hands over the pieces "--name", "=" and "va". No blank lies between them in
// the line, so they are glued together and the program sees one word. It answers with
// "--name=value"; keep is then "--name=", which is cut off again because bash replaces only "va",
// and the reply is "value". The directive is read after the last colon of the output, so colons
// inside candidates do no harm.
constexpr std::string_view kBashScript = R"SH(# bash completion for @PROG@
# Load it with:  source <(@PROG@ completion bash)

# The value of a word as the shell would pass it, for the quoting people type
# ('...', "..." and backslashes); a quote left open runs to the end of the word.
# Nothing in the word is expanded or run. Sets @FUNC@_value, and @FUNC@_open to
# the quote left open ('' for none) with @FUNC@_at, its place in the word.
@FUNC@_dequote() {
    local s=$1 c q= at=0 i out=
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        if [[ $q == "'" ]]; then
            if [[ $c == "'" ]]; then q=; else out+=$c; fi
        elif [[ $q == '"' ]]; then
            if [[ $c == '"' ]]; then
                q=
            elif [[ $c == '\' && ${s:i+1:1} == [\"\\\$\`] ]]; then
                i=$((i + 1))
                out+=${s:i:1}
            else
                out+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            q=$c
            at=$i
        elif [[ $c == '\' ]]; then
            i=$((i + 1))
            out+=${s:i:1}
        else
            out+=$c
        fi
    done
    @FUNC@_value=$out
    @FUNC@_open=$q
    @FUNC@_at=$at
}

# A candidate written so that the line holds it as one word, whatever it
# contains: inside the quote the word left open, then closing it, else with
# backslashes. (bash inserts the reply as it is; it would close the quote only
# when the reply does not already end with that character.)
@FUNC@_quote() {
    local v=$1
    case $2 in
    "'") v=${v//\'/\'\\\'\'}\' ;;
    '"')
        v=${v//\\/\\\\}
        v=${v//\"/\\\"}
        v=${v//\$/\\\$}
        v=${v//\`/\\\`}
        # History expansion works inside double quotes: close them around it.
        v=${v//!/\"\\!\"}\"
        ;;
    *) printf -v v %q "$v" ;;
    esac
    @FUNC@_quoted=$v
}

@FUNC@() {
    # Set by the helpers above; local here so that nothing is left in the shell.
    local @FUNC@_value @FUNC@_open @FUNC@_at @FUNC@_quoted
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=()
    local i w rest gap
    if [[ -n ${COMP_LINE-} ]]; then
        # bash cuts words at the characters of COMP_WORDBREAKS ('=', ':'); glue
        # the pieces back so that the program sees the words as they were typed.
        local line=${COMP_LINE:0:COMP_POINT} pos=0
        for ((i = 0; i <= COMP_CWORD; i++)); do
            w=${COMP_WORDS[i]}
            rest=${line:pos}
            gap=${rest%%[![:space:]]*}
            if ((i > 0 && ${#gap} == 0)); then
                words[${#words[@]}-1]+=$w
            else
                words+=("$w")
            fi
            pos=$((pos + ${#gap} + ${#w}))
        done
    else
        words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
    fi
    local prog=${COMP_WORDS[0]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}

    # The program is given the words' values, as when the line runs.
    local -a values=()
    for w in "${words[@]:1}"; do
        @FUNC@_dequote "$w"
        values+=("$@FUNC@_value")
    done
    local out
    out=$("$prog" __complete "${values[@]}" 2>/dev/null) || return 0
    local directive=${out##*:}
    [[ $directive =~ ^[0-9]+$ ]] || return 0
    out=${out%:*}
    ((directive & 1)) && return 0

    # bash replaces the part of the word after its last '=' or ':', or after
    # the quote it leaves open: the reply is the rest of the candidate, quoted.
    @FUNC@_dequote "${words[${#words[@]}-1]}"
    local last=$@FUNC@_value
    @FUNC@_dequote "$cur"
    local keep=${last%"$@FUNC@_value"} open=$@FUNC@_open before=
    if [[ -n $open ]]; then
        @FUNC@_dequote "${cur:0:@FUNC@_at}"
        before=$@FUNC@_value
    fi

    COMPREPLY=()
    local cand
    while IFS= read -r cand; do
        cand=${cand%%$'\t'*}
        [[ -n $cand && $cand == "$last"* ]] || continue
        cand=${cand#"$keep"}
        [[ -n $open ]] && cand=${cand#"$before"}
        @FUNC@_quote "$cand" "$open"
        COMPREPLY+=("$@FUNC@_quoted")
    done <<<"$out"
    if ((directive & 2)); then
        compopt -o nospace 2>/dev/null
    fi
    if ((${#COMPREPLY[@]} == 0 && (directive & 4))); then
        compopt +o default 2>/dev/null
    fi
    return 0
}

complete -o default -F @FUNC@ @PROG@
)SH";

// The text starts right after the opening parenthesis because compinit looks for #compdef on a
// file's first line. Backslashes in a name are doubled before colons are escaped; the other order
// would double the backslash just added. "a:b" described as "x" becomes "a\:b:x". The test at the
// end tells the two ways of loading apart: autoloaded from $fpath, the file body is the completion
// call itself and must answer at once; sourced, it only registers the function.
constexpr std::string_view kZshScript = R"SH(#compdef @PROG@
# zsh completion for @PROG@
# Load it with:  source <(@PROG@ completion zsh)   (after compinit)
# or save it as _@PROG@ in a folder of $fpath.

@FUNC@() {
    local -a lines cands nospace
    local out directive line name desc current
    # The words' values (quotes removed, nothing expanded) and the part of the
    # current word before the cursor, as the program would be given them. After
    # an open quote, zsh has already taken the quote off the prefix.
    current=${(Q)PREFIX}
    [[ $compstate[quote] == \' ]] && current=$PREFIX
    out=$(${words[1]} __complete "${(@Q)words[2,CURRENT-1]}" "$current" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    [[ $directive == <-> ]] || return 1
    (( directive & 1 )) && return 1
    lines[-1]=()
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        # _describe reads "name:description" with \\ and \: standing for
        # themselves; compadd then quotes the name for the line.
        name=${name//\\/\\\\}
        cands+=("${name//:/\\:}${desc:+:$desc}")
    done
    (( directive & 2 )) && nospace=(-S '')
    if (( ${#cands} )); then
        _describe -t values 'completions' cands "${nospace[@]}"
        return
    fi
    (( directive & 4 )) && return 1
    _files
}

if [[ ${funcstack[1]} == @FUNC@ || ${funcstack[1]} == _@PROG@ ]]; then
    @FUNC@ "$@"
else
    compdef @FUNC@ @PROG@
fi
)SH";

// The raw string needs its SH delimiter, since the text contains a parenthesis followed by a
// double quote, which would end a plain one. Earlier completions of the program are erased first,
// so loading the script again does not pile up rules. The last two rules carry opposite
// conditions, so either candidates or file names are offered, and the program is asked again for
// each condition and for the list.
constexpr std::string_view kFishScript = R"SH(# fish completion for @PROG@
# Load it with:  @PROG@ completion fish | source
# or save it as ~/.config/fish/completions/@PROG@.fish

function @FUNC@_query
    set -l tokens (commandline -opc)
    # The token's value, quotes and backslashes removed (nothing is expanded).
    set -l current (commandline -ct | string unescape)
    $tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null
end

function @FUNC@_candidates
    set -l out (@FUNC@_query)
    set -q out[1]; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    string match -qr '^[0-9]+$' -- $directive; or return
    test (math "bitand($directive, 1)") -eq 0; or return
    set -e out[-1]
    for line in $out
        test -n "$line"; and printf '%s\n' $line
    end
end

# True when the program offers nothing and leaves the word to file names.
function @FUNC@_wants_files
    set -l out (@FUNC@_query)
    set -q out[1]; or return 0
    set -l directive (string replace -r '^:' '' -- $out[-1])
    string match -qr '^[0-9]+$' -- $directive; or return 0
    test (count $out) -le 1; and test (math "bitand($directive, 5)") -eq 0
end

complete -c @PROG@ -e
complete -c @PROG@ -f -n 'not @FUNC@_wants_files' -a '(@FUNC@_candidates)'
complete -c @PROG@ -F -n '@FUNC@_wants_files'
)SH";

// The counts are checked before slicing because a PowerShell range such as 1..0 or 0..-1 runs
// backwards instead of being empty; with only the directive line present it would be taken for a
// candidate. Each line is split at its first tab only. A candidate without a description shows its
// name instead, as CompletionResult refuses an empty tooltip.
constexpr std::string_view kPowerShellScript = R"SH(# powershell completion for @PROG@
# Load it with:  @PROG@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        ForEach-Object { $_.ToString() })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    # After a blank the word being completed is empty and not among the elements.
    if ($wordToComplete -eq '') { $words += '' }
    # Older shells drop empty arguments to native programs: quote them there.
    if ($PSVersionTable.PSVersion.Major -lt 7 -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
        $words = @($words | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }
    $out = @(& $program __complete @words 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    if (-not [int]::TryParse($out[-1].TrimStart(':'), [ref]$directive)) { return }
    if ($directive -band 1) { return }
    $lines = @()
    if ($out.Count -gt 1) { $lines = @($out[0..($out.Count - 2)]) }
    foreach ($line in $lines) {
        if (-not $line) { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $name }
        if ($name.StartsWith($wordToComplete)) {
            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
        }
    }
}
)SH";

// One row per supported shell. The script and the loading hint still hold the @PROG@ and @FUNC@
// markers and must go through Fill before anyone sees them.
struct Shell {
  const char* name;
  std::string_view script;
  const char* how_to_load;
};

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes of 0x80 and up would be negative where char is signed and count as
    // control characters, so a name with an accented letter in UTF-8 would be dropped.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// One candidate line. A name holding a line break or tab would come back as other
// names (or a description) in every shell, and no shell can type the other
// control characters back: such names are left out. Descriptions are ours, but
// only their first line is shown and a control character in it is blanked.
void Add(std::string& out, std::string_view name, std::string_view desc, std::string_view prefix) {
  // Callers that have already matched the typed text themselves, as AddValues does, pass an empty
  // prefix.
  if (!util::StartsWith(name, prefix) || HasControl(name)) return;
  out += name;
  std::string_view first_line = desc.substr(0, desc.find('\n'));
  // With no description, or one that begins with a line break, the tab is left out too and the
  // line is the bare name.
  if (!first_line.empty()) {
    out += '\t';
    for (char c : first_line) out += HasControl(std::string_view(&c, 1)) ? ' ' : c;
  }
  out += '\n';
}

// Lists the direct children only. The help command has a test of its own, so it is offered
// whatever IsAvailable says of it.
void AddSubcommands(std::string& out, const Command& c, std::string_view prefix) {
  for (const Command* ch : detail::SortedChildren(c)) {
    if (detail::IsAvailable(*ch) || detail::IsHelpCommand(*ch)) {
      Add(out, ch->Name(), ch->short_help, prefix);
    }
  }
}

// Sorts a copy, leaving the caller's list as it was. Candidates calls this once for the command's
// own flags and once for the inherited ones, so the order by name holds within each group, not
// across both.
void AddFlags(std::string& out, const std::vector<Flag*>& flags, std::string_view prefix) {
  std::vector<Flag*> sorted = flags;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    if (f->hidden) continue;
    Add(out, "--" + f->name, f->usage, prefix);
    // Short forms are offered only while the word is a lone "-". That word is also a prefix of
    // "--name", so both forms appear then; from "--" on only long names can match.
    if (prefix == "-" && !f->shorthand.empty()) Add(out, "-" + f->shorthand, f->usage, prefix);
  }
}

// Values of a flag that start with the typed prefix; for a list flag only the
// item after the last comma is completed, the items before it are kept.
void AddValues(std::string& out, const Flag& f, std::string_view lead, std::string_view typed) {
  // With the lead "--tags=" and "red,gr" typed, kept becomes "red," and item "gr"; the value
  // "green" then yields the line "--tags=red,green". The whole word is rebuilt because the scripts
  // compare candidates with all of what was typed, not just with its last item.
  std::string kept;
  std::string_view item = typed;
  if (f.complete_csv) {
    size_t comma = typed.rfind(',');
    if (comma != std::string_view::npos) {
      kept = std::string(typed.substr(0, comma + 1));
      item = typed.substr(comma + 1);
    }
  }
  // The flag must have a complete function, since calling an empty std::function throws. ValueFlag
  // hands out only flags that have one.
  for (const Completion& c : f.complete()) {
    if (!util::StartsWith(c.value, item)) continue;
    Add(out, std::string(lead) + kept + c.value, c.description, "");
  }
}

// The flag a word like --name or --name=value names, when it has values to offer.
const Flag* ValueFlag(const Command& cmd, std::string_view word) {
  // The length test turns away a bare "--". Short forms such as "-p" give nullptr as well, so
  // their values get no candidates from here and the shell offers file names.
  if (word.size() < 3 || word.substr(0, 2) != "--") return nullptr;
  std::string_view name = word.substr(2);
  name = name.substr(0, name.find('='));
  const Flag* f = detail::FindFlag(cmd, name);
  // An unknown flag and a known one without candidates look the same to the caller: both leave the
  // directive at 0.
  return f != nullptr && f->complete ? f : nullptr;
}

// The candidates for the last word, given the words before it.
std::string Candidates(Command& root, const Args& args, int& directive) {
  std::string out;
  // The last argument is the word being completed, and it is there even when nothing has been
  // typed yet: for "quoll task " the scripts send "task" and "". Only the words before it choose
  // the command. The test for an empty list keeps end() - 1 from stepping before the beginning.
  Args words(args.begin(), args.empty() ? args.end() : args.end() - 1);
  std::string current = args.empty() ? "" : args.back();
  auto found = detail::Find(root, words);
  if (!found) {
    directive = kDirectiveError;
    return out;
  }
  Command& cmd = *found->cmd;
  // Where the current word stands: after a flag that waits for its value, after
  // "--", or free.
  bool value_pending = false;
  bool after_dashes = false;
  std::string pending_word;
  Args positional;
  // Replays the words left over once the command is found. For "--name v x", where --name takes a
  // value, the first word sets value_pending, "v" clears it and is dropped, and "x" becomes
  // positional.
  for (const std::string& w : found->args) {
    // After "--" every word is an argument, even one that looks like a flag.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (after_dashes) {
      positional.push_back(w);
    } else if (value_pending) {
      // Tested before "--" and before the dash, so the word after a waiting flag is its value
      // whatever it looks like, even "--" itself.
      value_pending = false;
    } else if (w == "--") {
      after_dashes = true;
    } else if (w.size() > 1 && w[0] == '-') {
      // The length test above makes a lone "-" a positional word. pending_word is stored for flags
      // without a value too, but it is read only if value_pending is still set when the loop ends.
      value_pending = detail::TakesValueWord(cmd, w);
      pending_word = w;
    } else {
      positional.push_back(w);
    }
  }
  // Comes before the look at the current word's first character, so "-5" typed after a flag that
  // waits for a value is completed as that value and not as a flag.
  if (value_pending) {
    // A flag value: the flag's own candidates, else the shell's completion.
    if (const Flag* f = ValueFlag(cmd, pending_word)) {
      AddValues(out, *f, "", current);
      directive = kDirectiveNoFiles;
    }
    return out;
  }
  if (!after_dashes && !current.empty() && current[0] == '-') {
    if (size_t eq = current.find('='); eq != std::string::npos) {
      if (const Flag* f = ValueFlag(cmd, current)) {
        // "--name=va" is split just after the "=": "--name=" is the lead that is put back in front
        // of each value, and "va" is what the values must start with. Only the first "=" counts,
        // so a value may contain more of them.
        AddValues(out, *f, std::string_view(current).substr(0, eq + 1),
                  std::string_view(current).substr(eq + 1));
        directive = kDirectiveNoFiles;
      }
      return out;
    }
    // Has to run before own_flags is read, so that the flags the engine adds itself are among
    // those collected.
    detail::EnsureEngineFlags(cmd);
    std::vector<Flag*> own;
    for (const auto& f : cmd.own_flags()) own.push_back(f.get());
    AddFlags(out, own, current);
    AddFlags(out, detail::InheritedFlags(cmd), current);
    // Set even if no flag matches: a word that starts with a dash here is never completed as a
    // file name.
    directive = kDirectiveNoFiles;
    return out;
  }
  if (detail::IsHelpCommand(cmd)) {
    // help takes a command path.
    auto target = detail::Find(root, positional);
    // For "help task lo" the positional word "task" is looked up from the root and its subcommands
    // are matched against "lo". With no word yet, the lookup stays at the root and lists the top
    // level. Words that name no command leave something in args, and nothing is offered.
    if (target && target->args.empty()) AddSubcommands(out, *target->cmd, current);
    directive = kDirectiveNoFiles;
    return out;
  }
  // Subcommands are offered only in the first free position. After a word that is not a
  // subcommand, the command's own complete_args is asked instead, with the words already given. If
  // there is none, the directive stays 0 and the shell completes file names.
  if (positional.empty() && detail::HasAvailableSubcommands(cmd)) {
    AddSubcommands(out, cmd, current);
    directive = kDirectiveNoFiles;
  } else if (cmd.complete_args) {
    for (const Completion& c : cmd.complete_args(positional)) {
      Add(out, c.value, c.description, current);
    }
    directive = kDirectiveNoFiles;
  }
  return out;
}

}  // namespace

namespace detail {

std::unique_ptr<Command> NewCompletionCommand(const std::string& root_name) {
  static constexpr Shell kShells[] = {
      {"bash", kBashScript,
       "\tsource <(@PROG@ completion bash)\n\nTo load them in every session, add that line to "
       "~/.bashrc."},
      {"zsh", kZshScript,
       "\tsource <(@PROG@ completion zsh)\n\nCompletion must be enabled (autoload -U compinit; "
       "compinit). To load them in\nevery session, save the script as _@PROG@ in a folder of "
       "$fpath."},
      {"fish", kFishScript,
       "\t@PROG@ completion fish | source\n\nTo load them in every session, save the script "
       "as\n~/.config/fish/completions/@PROG@.fish."},
      {"powershell", kPowerShellScript,
       "\t@PROG@ completion powershell | Out-String | Invoke-Expression\n\nTo load them in every "
       "session, add that line to your PowerShell profile."},
  };
  auto group = std::make_unique<Command>();
  group->use = "completion";
  group->short_help = "Generate the autocompletion script for the specified shell";
  for (const Shell& shell : kShells) {
    auto c = std::make_unique<Command>();
    c->use = shell.name;
    c->short_help = std::string("Generate the autocompletion script for ") + shell.name;
    c->long_help = "Generate the autocompletion script for the " + std::string(shell.name) +
                   " shell.\n\nTo load completions in the current shell session:\n\n" +
                   Fill(shell.how_to_load, root_name);
    // Scripts are generated while packaging, where there is no configuration
    // (nor HOME) and none may be created. Filled in when asked for: every run
    // (and every call of an in-process server) builds this command.
    c->needs_pre_run = false;
    // The closure outlives this call, so it holds its own copy of root_name. The script is kept as
    // a view, which stays valid because it refers to a string literal.
    c->run = [tmpl = shell.script, root_name](Command& self, const Args&) -> Status {
      return self.Write(Fill(tmpl, root_name));
    };
    group->AddCommand(std::move(c));
  }
  return group;
}

std::unique_ptr<Command> NewCompleteCommand() {
  auto c = std::make_unique<Command>();
  // The scripts call this command by the literal word __complete, so its name and their texts have
  // to change together.
  c->use = std::string(kCompleteName) + " [command-line]";
  c->short_help = "Print the completion candidates for a command line";
  c->hidden = true;
  c->needs_pre_run = false;
  // The words are an unfinished command line meant for other commands. Parsed here, a word such as
  // "--na" would be taken for a flag of this command and fail. any_args is needed as well, because
  // a command with an action otherwise accepts no positional words.
  c->disable_flag_parsing = true;
  c->any_args = true;
  c->run = [](Command& self, const Args& args) -> Status {
    // Stays 0 on the paths where Candidates leaves the word to the shell. The directive line is
    // written even when there are no candidates, and a failed lookup is reported as ":1" in the
    // text, not as an error of the command; only a failed write is one.
    int directive = 0;
    std::string out = Candidates(self.Root(), args, directive);
    // Appended piece by piece: GCC 12 at -O3 misreads `":" + std::string&&` as an
    // overlapping copy (-Wrestrict).
    out += ':';
    out += std::to_string(directive);
    out += '\n';
    return self.Write(out);
  };
  return c;
}

}  // namespace detail
}  // namespace quoll::cli
