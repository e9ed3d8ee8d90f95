// completion: shell completion scripts, made from the command tree itself so they never fall
// behind it. Project and value names come from the name cache (name_cache.h) through the hidden
// `lockwell __complete`, which never contacts the relay or the keyring.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/command_support.h"
#include "app/cli/name_cache.h"
#include "app/cli/project_link.h"
#include "app/cli/subcommands.h"
#include "app/cli/terminal.h"
#include "app/commands/account_opening.h"
#include "core/text.h"

namespace lockwell::cli {
namespace {

// One visible subcommand as the three script builders read it: its flag spellings, the spellings
// that take a value, and per option a fish argument string with its description.
struct CommandInfo {
  std::string name;
  std::string description;
  std::vector<std::string> flags;                         // e.g. "--json", "-p", "--project"
  std::vector<std::string> valued;                        // flags that take a value
  // Each first element is already led by a space, e.g. " -s p -l project -r", so it can be
  // appended straight after the -n condition.
  std::vector<std::pair<std::string, std::string>> fish;  // (fish arguments, description)
};

// Only subcommands with a non-empty group are taken, which leaves out the hidden __complete and so
// keeps it out of every script.
std::vector<CommandInfo> describe(const CLI::App& app) {
  std::vector<CommandInfo> out;
  for (const CLI::App* command :
       app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); })) {
    CommandInfo info{command->get_name(), command->get_description(), {}, {}, {}};
    for (const CLI::Option* option : command->get_options()) {
      // Positionals such as completion's shell have no flag spelling and are skipped.
      if (option->nonpositional() == false) continue;
      std::string fish;
      for (const std::string& s : option->get_snames()) {
        info.flags.push_back("-" + s);
        // get_expected_min() above zero marks an option that takes a value; plain flags expect
        // none. -p,--project yields flags -p and --project, both valued.
        if (option->get_expected_min() > 0) info.valued.push_back("-" + s);
        fish += " -s " + s;
      }
      for (const std::string& l : option->get_lnames()) {
        info.flags.push_back("--" + l);
        if (option->get_expected_min() > 0) info.valued.push_back("--" + l);
        fish += " -l " + l;
      }
      // -r tells fish the option must be followed by an argument.
      if (option->get_expected_min() > 0) fish += " -r";
      info.fish.emplace_back(fish, option->get_description());
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  // Words are joined by single spaces with no quoting; where the list must stay one shell word the
  // callers wrap it in single_quoted.
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Text inside '...' for bash, zsh and fish.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  // Each ' becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The bash and zsh scripts take a name off the command line as the shell will pass it (quotes
// and backslashes removed) without evaluating it, and hand every name from `lockwell __complete`
// to the shell as one finished word: a name is data, so nothing in it is ever expanded, split or
// run (`compgen -W` would evaluate each one).
std::string bash_script(const std::vector<CommandInfo>& commands) {
  // Offered as the first word after lockwell.
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.name);
  // The word after -p/--project, also when bash splits off a "=", gets project names. The
  // -f/--format word gets the three formats, and -o, --output and --mount return empty so default
  // file completion applies. The loop in _lockwell_names keeps the last -p value it sees, so value
  // names come from that project.
  std::string s =
      "# lockwell completion for bash: eval \"$(lockwell completion bash)\"\n"
      "# _lockwell_word VAR WORD: WORD as the shell will pass it, its quotes and backslashes\n"
      "# removed, without evaluating anything in it.\n"
      "_lockwell_word() {\n"
      "  local in=$2 out= i\n"
      "  case $in in\n"
      "    \\'*) in=${in#\\'}; out=${in%\\'} ;;\n"
      "    \\\"*) in=${in#\\\"}; in=${in%\\\"}\n"
      "         for ((i = 0; i < ${#in}; i++)); do\n"
      "           [[ ${in:i:1} == \\\\ && ${in:i+1:1} == [\\\\\\$\\`\\\"] ]] && ((i++))\n"
      "           out+=${in:i:1}\n"
      "         done ;;\n"
      "    *) for ((i = 0; i < ${#in}; i++)); do\n"
      "         [[ ${in:i:1} == \\\\ ]] && ((i++))\n"
      "         out+=${in:i:1}\n"
      "       done ;;\n"
      "  esac\n"
      "  printf -v \"$1\" '%s' \"$out\"\n"
      "}\n"
      "_lockwell_names() {\n"
      "  local cur project= i name\n"
      "  _lockwell_word cur \"$2\"\n"
      "  for ((i = 2; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in\n"
      "      -p|--project)\n"
      "        if [[ ${COMP_WORDS[i+1]} == = ]]; then _lockwell_word project "
      "\"${COMP_WORDS[i+2]}\"\n"
      "        else _lockwell_word project \"${COMP_WORDS[i+1]}\"; fi ;;\n"
      "    esac\n"
      "  done\n"
      "  local -a args=(__complete \"$1\")\n"
      "  [[ -n $project ]] && args+=(--project \"$project\")\n"
      "  COMPREPLY=()\n"
      "  while IFS= read -r name; do\n"
      "    [[ $name == \"$cur\"* ]] && COMPREPLY+=(\"$name\")\n"
      "  done < <(lockwell \"${args[@]}\" 2>/dev/null)\n"
      "  # Readline then quotes what it inserts, as it does for file names.\n"
      "  compopt -o filenames 2>/dev/null\n"
      "  return 0\n"
      "}\n"
      "_lockwell() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  COMPREPLY=()\n"
      "  if ((COMP_CWORD == 1)); then\n"
      "    COMPREPLY=($(compgen -W " +
      single_quoted(join(names)) +
      " -- \"$cur\")); return\n"
      "  fi\n"
      "  if [[ $prev == = ]] && ((COMP_CWORD > 2)); then prev=${COMP_WORDS[COMP_CWORD-2]}; fi\n"
      "  case $prev in\n"
      "    -p|--project) _lockwell_names projects \"$cur\"; return;;\n"
      "    -f|--format) COMPREPLY=($(compgen -W 'env json shell' -- \"$cur\")); return;;\n"
      "    -o|--output|--mount) return;;\n"
      "  esac\n"
      "  case ${COMP_WORDS[1]} in\n";
  // Per subcommand, a word starting with - gets the subcommand's own flags, and any other word
  // gets what the branches below choose.
  for (const auto& c : commands) {
    s += "    " + c.name + ")\n";
    s += "      if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W " + single_quoted(join(c.flags)) +
         " -- \"$cur\")); return; fi\n";
    // Positional kinds are chosen by subcommand name, so renaming get, set, rm, link or completion
    // here without updating these tests drops their name completion.
    if (c.name == "get" || c.name == "set" || c.name == "rm")
      s += "      _lockwell_names values \"$cur\";;\n";
    else if (c.name == "link")
      s += "      _lockwell_names projects \"$cur\";;\n";
    else if (c.name == "completion")
      s += "      COMPREPLY=($(compgen -W 'bash zsh fish' -- \"$cur\"));;\n";
    else
      s += "      ;;\n";  // files, through -o default
  }
  // -o default makes readline fall back to file names when COMPREPLY stays empty, which the bare
  // ;; branches rely on.
  s += "  esac\n}\ncomplete -o default -F _lockwell lockwell\n";
  return s;
}

// zsh's ":" separates a word from its description in _describe.
std::string zsh_description(std::string_view name, std::string_view description) {
  std::string out(name);
  out += ':';
  for (char c : description) {
    // Backslash is escaped along with the colon so that _describe reads both literally. Example:
    // name get, description "a:b" gives get:a\:b.
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_script(const std::vector<CommandInfo>& commands) {
  // The same shape as the bash script, with zsh's own tools. ${(Q)...} removes one level of
  // quoting from the --project value, and ${(@f)...} splits the output at line breaks. ${names:#}
  // drops empty lines, and compadd inserts each name quoted by the shell.
  std::string s =
      "#compdef lockwell\n"
      "# lockwell completion for zsh: eval \"$(lockwell completion zsh)\"\n"
      "_lockwell_names() {\n"
      "  emulate -L zsh\n"
      "  local project i\n"
      "  local -a args names\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    case ${words[i]} in\n"
      "      -p|--project) project=${(Q)words[i+1]} ;;\n"
      "      --project=*) project=${(Q)${words[i]#--project=}} ;;\n"
      "    esac\n"
      "  done\n"
      "  args=(__complete $1)\n"
      "  [[ -n $project ]] && args+=(--project \"$project\")\n"
      "  names=(\"${(@f)$(lockwell \"${args[@]}\" 2>/dev/null)}\")\n"
      "  names=(${names:#})\n"
      "  compadd -- \"${names[@]}\"\n"
      "}\n"
      "_lockwell() {\n"
      "  emulate -L zsh\n"
      "  local -a commands\n"
      "  commands=(\n";
  for (const auto& c : commands) {
    // Single-quoted so a description with spaces stays one element of the commands array.
    s += "    " + single_quoted(zsh_description(c.name, c.description)) + "\n";
  }
  s += "  )\n"
       "  if ((CURRENT == 2)); then _describe -t commands 'lockwell command' commands; return; fi\n"
       "  local prev=${words[CURRENT-1]} cur=${words[CURRENT]}\n"
       "  case $prev in\n"
       "    -p|--project) _lockwell_names projects; return;;\n"
       "    -f|--format) compadd -- env json shell; return;;\n"
       "    -o|--output|--mount) _files; return;;\n"
       "  esac\n"
       "  if [[ $cur == --project=* ]]; then compset -P '--project='; _lockwell_names projects; "
       "return; fi\n"
       "  case ${words[2]} in\n";
  for (const auto& c : commands) {
    s += "    " + c.name + ")\n";
    // Flag names are joined unquoted into the script, which holds only because CLI11 flag names
    // contain no shell characters.
    s += "      if [[ $cur == -* ]]; then compadd -- " + join(c.flags) + "; return; fi\n";
    if (c.name == "get" || c.name == "set" || c.name == "rm")
      s += "      _lockwell_names values;;\n";
    else if (c.name == "link")
      s += "      _lockwell_names projects;;\n";
    else if (c.name == "import" || c.name == "export")
      s += "      _files;;\n";
    else if (c.name == "completion")
      s += "      compadd -- bash zsh fish;;\n";
    else
      s += "      ;;\n";
  }
  // compinit is loaded only when compdef is not yet defined, so the eval also works in a .zshrc
  // that never called compinit.
  s += "  esac\n"
       "}\n"
       "if ! (($+functions[compdef])); then autoload -Uz compinit && compinit; fi\n"
       "compdef _lockwell lockwell\n";
  return s;
}

std::string fish_script(const std::vector<CommandInfo>& commands) {
  // complete -c lockwell -f turns file completion off for every word, which is why import and
  // export add -F back below. __lockwell_names passes the --project word pair as two arguments
  // when it finds one.
  std::string s =
      "# lockwell completion for fish: lockwell completion fish | source\n"
      "function __lockwell_names\n"
      "    set -l words (commandline -opc)\n"
      "    set -l project\n"
      "    for i in (seq 2 (count $words))\n"
      "        if contains -- $words[$i] -p --project; and test $i -lt (count $words)\n"
      "            set project --project $words[(math $i + 1)]\n"
      "        end\n"
      "    end\n"
      "    lockwell __complete $argv[1] $project 2>/dev/null\n"
      "end\n"
      "complete -c lockwell -f\n";
  for (const auto& c : commands) {
    s += "complete -c lockwell -n __fish_use_subcommand -a " + c.name + " -d " +
         single_quoted(c.description) + "\n";
    // The whole condition is quoted so fish gets it as the single argument of -n.
    const std::string when = "-n " + single_quoted("__fish_seen_subcommand_from " + c.name);
    for (const auto& [arguments, description] : c.fish) {
      s += "complete -c lockwell " + when + arguments + " -d " + single_quoted(description) + "\n";
    }
    if (c.name == "get" || c.name == "set" || c.name == "rm") {
      s += "complete -c lockwell " + when + " -a '(__lockwell_names values)'\n";
    } else if (c.name == "link") {
      s += "complete -c lockwell " + when + " -a '(__lockwell_names projects)'\n";
    } else if (c.name == "import" || c.name == "export") {
      s += "complete -c lockwell " + when + " -F\n";
    } else if (c.name == "completion") {
      s += "complete -c lockwell " + when + " -a 'bash zsh fish'\n";
    }
  }
  // pull's format values are added here. The loop's line for --format carries only -s, -l and -r.
  s += "complete -c lockwell -n '__fish_seen_subcommand_from pull' -l format -a 'env json shell'\n";
  // No -n condition, so project names follow -p/--project under any subcommand.
  s += "complete -c lockwell -l project -s p -r -a '(__lockwell_names projects)'\n";
  return s;
}

// The project whose value names to offer: as choose_project, but from the name cache only.
std::optional<std::string> cached_project(const NameCache& names, const std::string& given) {
  // An empty given falls back to LOCKWELL_PROJECT, then to the folder's link file.
  std::string wanted = given;
  if (wanted.empty()) {
    if (const char* env = std::getenv("LOCKWELL_PROJECT"); env && *env) wanted = env;
  }
  if (wanted.empty()) {
    std::error_code error;
    const auto file = find_link_file(std::filesystem::current_path(error));
    if (!file) return std::nullopt;
    auto link = read_link(*file);
    if (!link) return std::nullopt;
    // The linked id is returned without checking the cache; if the cache has no values for it,
    // nothing is offered.
    return link->project_id;
  }
  // Ids are tried before names, so a value that is one project's id picks that project even if
  // another project carries it as its name.
  for (const auto& p : names.projects) {
    if (p.id == wanted) return p.id;
  }
  for (const auto& p : names.projects) {
    if (p.name == wanted) return p.id;
  }
  return std::nullopt;
}

int run_complete(const std::string& kind, const std::string& project) {
  auto config = commands::require_config();
  // On failure nothing reaches stdout; the scripts discard stderr, so a tab press just offers
  // nothing.
  if (!config) return kFailed;
  const NameCache names = load_names(*config);
  std::string out;
  // One name a line: a name holding a line break, a tab (fish reads what follows it as a
  // description) or another control or direction character is not offered. The relay refuses
  // such new names; older ones are left to be typed.
  const auto offer = [&out](const std::string& name) {
    if (name.empty()) return;
    for (std::string_view rest = name; !rest.empty();) {
      std::uint32_t cp = 0;
      // When decode_utf8 returns 0 the byte is stepped over unchecked, so only decoded code points
      // can reject a name.
      const std::size_t n = core::decode_utf8(rest, cp);
      if (n != 0 && core::breaks_text(cp)) return;
      rest.remove_prefix(n == 0 ? 1 : n);
    }
    out += name + "\n";
  };
  // projects lists every cached project name, whatever --project says. values needs a project
  // resolved by cached_project, else the output is empty.
  if (kind == "projects") {
    for (const auto& p : names.projects) offer(p.name);
  } else if (auto id = cached_project(names, project)) {
    if (const auto it = names.values.find(*id); it != names.values.end()) {
      for (const auto& name : it->second) offer(name);
    }
  }
  return print(out);
}

}  // namespace

// Option values live in shared_ptrs held by the callbacks, because CLI11 writes into them during
// parse and the callbacks run after this function has returned.
void add_completion_commands(CLI::App& app, int& exit_code) {
  auto shell = std::make_shared<std::string>();
  CLI::App* completion = app.add_subcommand(
      "completion",
      "Print the shell completion script (project and value names from the local cache).");
  completion->add_option("shell", *shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  add_examples(completion, {"eval \"$(lockwell completion bash)\"   # in ~/.bashrc",
                            "eval \"$(lockwell completion zsh)\"    # in ~/.zshrc",
                            "lockwell completion fish > ~/.config/fish/completions/lockwell.fish"});
  completion->callback([shell, &app, &exit_code] {
    // describe runs inside the callback, after run has added every group, so the script covers the
    // whole command tree.
    const auto commands = describe(app);
    exit_code = print(*shell == "bash"  ? bash_script(commands)
                      : *shell == "zsh" ? zsh_script(commands)
                                        : fish_script(commands));
  });

  // What the scripts call on a tab press; not for people, so not listed.
  auto kind = std::make_shared<std::string>();
  auto project = std::make_shared<std::string>();
  CLI::App* complete = app.add_subcommand("__complete", "Names for shell completion");
  // An empty group hides __complete from --help and, through describe's filter, from the generated
  // scripts.
  complete->group("");
  complete->add_option("kind", *kind)->required()->check(CLI::IsMember({"projects", "values"}));
  complete->add_option("-p,--project", *project);
  complete->callback([kind, project, &exit_code] { exit_code = run_complete(*kind, *project); });
}

}  // namespace lockwell::cli
