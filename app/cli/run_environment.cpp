/*
 * Decides which fetched values reach the child of `lockwell run` and in what form. choose_values
 * filters and de-duplicates the values into pointers plus warning sentences. child_environment
 * merges those pointers with the inherited NAME=value entries, and env_text renders the same
 * pointers as .env text for --mount. The pointers point into the caller's vector of FetchedValue,
 * which must outlive the ChildValues and stay unchanged.
 */
#include "app/cli/run_environment.h"

#include <map>
#include <set>

#include "app/dotenv/env_file.h"
#include "core/text.h"

namespace lockwell::cli {

bool can_be_variable(std::string_view name) {
  // The NUL check matters because a name with an embedded NUL would be cut short when passed as a
  // C string.
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {

// Matched exactly and case-sensitively: "PATH" is withheld, "path" is not.
constexpr std::string_view kCodeRunningNames[] = {
    // the dynamic loader (besides LD_*)
    "GLIBC_TUNABLES", "GCONV_PATH",
    // shells
    "BASH_ENV", "ENV", "ZDOTDIR", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND",
    // where programs and modules are found
    "PATH", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "NODE_PATH", "PERL5LIB", "PERLLIB",
    "RUBYLIB", "CLASSPATH",
    // interpreter options
    "NODE_OPTIONS", "PERL5OPT", "PERL5DB", "RUBYOPT", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
    "JDK_JAVA_OPTIONS", "DOTNET_STARTUP_HOOKS",
    // commands that tools run
    "EDITOR", "VISUAL", "PAGER", "MANPAGER", "LESSOPEN", "LESSCLOSE", "BROWSER", "SSH_ASKPASS",
    "SUDO_ASKPASS", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS", "GIT_EDITOR",
    "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "GIT_EXTERNAL_DIFF", "GIT_PROXY_COMMAND", "GIT_EXEC_PATH",
    "GIT_TEMPLATE_DIR", "GIT_DIR", "GIT_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
    "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"};

// The loader reads many LD_* variables and gains more over time; bash imports functions from
// BASH_FUNC_*; git reads configuration (hooks included) from GIT_CONFIG_KEY_n/VALUE_n.
constexpr std::string_view kCodeRunningPrefixes[] = {"LD_", "BASH_FUNC_", "GIT_CONFIG_KEY_",
                                                     "GIT_CONFIG_VALUE_"};

}  // namespace

// Exact names first, then prefixes: LD_PRELOAD and GIT_CONFIG_KEY_0 match by prefix, while LDFLAGS
// does not, since the prefix includes the underscore.
bool runs_code(std::string_view name) {
  for (std::string_view exact : kCodeRunningNames) {
    if (name == exact) return true;
  }
  for (std::string_view prefix : kCodeRunningPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

ChildValues choose_values(const std::vector<commands::FetchedValue>& values,
                          const std::set<std::string, std::less<>>& allowed) {
  ChildValues chosen;
  // Keys view value.name inside the caller's vector, so they stay valid for the whole loop.
  std::map<std::string_view, std::size_t> position;  // name -> index in chosen.usable
  // Sorted and unique, so a repeated name appears once in the warning.
  std::set<std::string> withheld;
  for (const commands::FetchedValue& value : values) {
    const std::string shown = "\"" + core::escape_for_display(value.name) + "\"";
    // The first failing check decides: a code-running name whose value holds a NUL gets the NUL
    // warning, not the withheld one.
    if (!can_be_variable(value.name)) {
      chosen.warnings.push_back("Skipped " + shown +
                                ": that name cannot be an environment "
                                "variable.");
    } else if (!value.value) {
      chosen.warnings.push_back("Skipped " + shown + ": it is not encrypted to your key.");
    } else if (value.value->view().find('\0') != std::string_view::npos) {
      chosen.warnings.push_back("Skipped " + shown +
                                ": its value holds a NUL byte, which an "
                                "environment variable cannot.");
    } else if (runs_code(value.name) && !allowed.contains(value.name)) {
      withheld.insert(core::escape_for_display(value.name));
    } else if (auto it = position.find(value.name); it != position.end()) {
      // A later value of one name replaces the earlier one in its first position: A, B, A2 gives
      // usable A2, B.
      chosen.usable[it->second] = &value;
    } else {
      position.emplace(value.name, chosen.usable.size());
      chosen.usable.push_back(&value);
    }
  }
  if (!withheld.empty()) {
    std::string names;
    for (const std::string& name : withheld) names += (names.empty() ? "" : ", ") + name;
    chosen.warnings.push_back("Withheld " + names +
                              ": such variables make programs load or run code, so a value "
                              "never sets them unless you allow each by name (--allow-env NAME, "
                              "or \"allow_env\" in .lockwell.json).");
  }
  return chosen;
}

std::vector<core::SecretString> child_environment(const std::vector<std::string_view>& inherited,
                                                  const ChildValues& values,
                                                  bool preserve_inherited) {
  std::set<std::string_view> names;
  for (const commands::FetchedValue* value : values.usable) names.insert(value->name);
  std::set<std::string_view> inherited_names;
  std::vector<core::SecretString> out;
  for (std::string_view entry : inherited) {
    // An entry without "=" is its own name, since find returns npos and substr then takes the
    // whole entry.
    const std::string_view name = entry.substr(0, entry.find('='));
    inherited_names.insert(name);
    // With inherited HOME=/h and a value HOME=x, the default drops HOME=/h and appends HOME=x
    // below; with preserve_inherited, HOME=/h stays and the value is skipped.
    if (!preserve_inherited && names.contains(name)) continue;
    out.emplace_back(entry);
  }
  for (const commands::FetchedValue* value : values.usable) {
    if (preserve_inherited && inherited_names.contains(value->name)) continue;
    core::SecretString entry(value->name);
    entry.append("=");
    // value->value is present because choose_values keeps only values that opened.
    entry.append(value->value->view());
    out.push_back(std::move(entry));
  }
  return out;
}

core::SecretString env_text(const ChildValues& values, std::vector<std::string>& warnings) {
  core::SecretString text;
  for (const commands::FetchedValue* value : values.usable) {
    // A name that suits the environment may still fail .env rules, so the mounted file can lack a
    // value that the child's environment has.
    if (auto problem = commands::env_line_problem(value->name, value->value->view())) {
      warnings.push_back("Left \"" + core::escape_for_display(value->name) +
                         "\" out of the mounted .env: " + *problem + ".");
      continue;
    }
    commands::append_env_line(text, value->name, value->value->view());
  }
  return text;
}

}  // namespace lockwell::cli
