// completion: shell completion scripts, made from the command tree itself so they never fall
// behind it. Project and value names come from the name cache (name_cache.h) through the hidden
// `lockwell __complete`, which never contacts the relay or the keyring.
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

namespace lockwell::cli {
namespace {

struct CommandInfo {
  std::string name;
  std::string description;
  std::vector<std::string> flags;                         // e.g. "--json", "-p", "--project"
  std::vector<std::string> valued;                        // flags that take a value
  std::vector<std::pair<std::string, std::string>> fish;  // (fish arguments, description)
};

std::vector<CommandInfo> describe(const CLI::App& app) {
  std::vector<CommandInfo> out;
  for (const CLI::App* command :
       app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); })) {
    CommandInfo info{command->get_name(), command->get_description(), {}, {}, {}};
    for (const CLI::Option* option : command->get_options()) {
      if (option->nonpositional() == false) continue;
      std::string fish;
      for (const std::string& s : option->get_snames()) {
        info.flags.push_back("-" + s);
        if (option->get_expected_min() > 0) info.valued.push_back("-" + s);
        fish += " -s " + s;
      }
      for (const std::string& l : option->get_lnames()) {
        info.flags.push_back("--" + l);
        if (option->get_expected_min() > 0) info.valued.push_back("--" + l);
        fish += " -l " + l;
      }
      if (option->get_expected_min() > 0) fish += " -r";
      info.fish.emplace_back(fish, option->get_description());
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Text inside '...' for bash, zsh and fish.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string bash_script(const std::vector<CommandInfo>& commands) {
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.name);
  std::string s =
      "# lockwell completion for bash: eval \"$(lockwell completion bash)\"\n"
      "_lockwell_names() {\n"
      "  local IFS=$'\\n' project=\"\" i\n"
      "  for ((i = 2; i < COMP_CWORD; i++)); do\n"
      "    case \"${COMP_WORDS[i]}\" in -p|--project) project=\"${COMP_WORDS[i+1]}\";; esac\n"
      "  done\n"
      "  COMPREPLY=($(compgen -W \"$(lockwell __complete \"$1\" ${project:+--project \"$project\"} "
      "2>/dev/null)\" -- \"$2\"))\n"
      "}\n"
      "_lockwell() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W " +
      single_quoted(join(names)) +
      " -- \"$cur\")); return\n"
      "  fi\n"
      "  case \"$prev\" in\n"
      "    -p|--project) _lockwell_names projects \"$cur\"; return;;\n"
      "    -f|--format) COMPREPLY=($(compgen -W 'env json shell' -- \"$cur\")); return;;\n"
      "    -o|--output) COMPREPLY=($(compgen -f -- \"$cur\")); return;;\n"
      "  esac\n"
      "  case \"${COMP_WORDS[1]}\" in\n";
  for (const auto& c : commands) {
    s += "    " + c.name + ")\n";
    s += "      if [[ \"$cur\" == -* ]]; then COMPREPLY=($(compgen -W " +
         single_quoted(join(c.flags)) + " -- \"$cur\")); return; fi\n";
    if (c.name == "get" || c.name == "set" || c.name == "rm")
      s += "      _lockwell_names values \"$cur\";;\n";
    else if (c.name == "link")
      s += "      _lockwell_names projects \"$cur\";;\n";
    else if (c.name == "import" || c.name == "export")
      s += "      COMPREPLY=($(compgen -f -- \"$cur\"));;\n";
    else if (c.name == "completion")
      s += "      COMPREPLY=($(compgen -W 'bash zsh fish' -- \"$cur\"));;\n";
    else
      s += "      ;;\n";
  }
  s += "  esac\n}\ncomplete -o default -F _lockwell lockwell\n";
  return s;
}

std::string zsh_script(const std::vector<CommandInfo>& commands) {
  return "# lockwell completion for zsh: eval \"$(lockwell completion zsh)\"\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         bash_script(commands);
}

std::string fish_script(const std::vector<CommandInfo>& commands) {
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
  s += "complete -c lockwell -n '__fish_seen_subcommand_from pull' -l format -a 'env json shell'\n";
  s += "complete -c lockwell -l project -s p -r -a '(__lockwell_names projects)'\n";
  return s;
}

// The project whose value names to offer: as choose_project, but from the name cache only.
std::optional<std::string> cached_project(const NameCache& names, const std::string& given) {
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
    return link->project_id;
  }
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
  if (!config) return kFailed;
  const NameCache names = load_names(*config);
  std::string out;
  if (kind == "projects") {
    for (const auto& p : names.projects) out += p.name + "\n";
  } else if (auto id = cached_project(names, project)) {
    if (const auto it = names.values.find(*id); it != names.values.end()) {
      for (const auto& name : it->second) out += name + "\n";
    }
  }
  return print(out);
}

}  // namespace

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
    const auto commands = describe(app);
    exit_code = print(*shell == "bash"  ? bash_script(commands)
                      : *shell == "zsh" ? zsh_script(commands)
                                        : fish_script(commands));
  });

  // What the scripts call on a tab press; not for people, so not listed.
  auto kind = std::make_shared<std::string>();
  auto project = std::make_shared<std::string>();
  CLI::App* complete = app.add_subcommand("__complete", "Names for shell completion");
  complete->group("");
  complete->add_option("kind", *kind)->required()->check(CLI::IsMember({"projects", "values"}));
  complete->add_option("-p,--project", *project);
  complete->callback([kind, project, &exit_code] { exit_code = run_complete(*kind, *project); });
}

}  // namespace lockwell::cli
