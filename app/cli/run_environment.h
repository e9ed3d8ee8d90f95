#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/fetch_values.h"
#include "core/secret.h"

namespace lockwell::cli {

// The environment `lockwell run` gives its child, and the .env text of --mount.

// Whether name can be an environment variable: not empty, no "=", no NUL.
[[nodiscard]] bool can_be_variable(std::string_view name);

// Whether a variable of this name makes programs load or run code of its choosing: the dynamic
// loader's (every LD_*, GLIBC_TUNABLES, GCONV_PATH), shell start-up (BASH_ENV, ENV, ZDOTDIR,
// BASH_FUNC_*, SHELLOPTS, BASHOPTS, PS4, PROMPT_COMMAND), program and module search paths (PATH,
// PYTHONPATH, PYTHONHOME, PYTHONSTARTUP, NODE_PATH, PERL5LIB, PERLLIB, RUBYLIB, CLASSPATH),
// interpreter options (NODE_OPTIONS, PERL5OPT, PERL5DB, RUBYOPT, JAVA_TOOL_OPTIONS,
// _JAVA_OPTIONS, JDK_JAVA_OPTIONS, DOTNET_STARTUP_HOOKS) and commands that tools run (EDITOR,
// VISUAL, PAGER, MANPAGER, LESSOPEN, LESSCLOSE, BROWSER, SSH_ASKPASS, SUDO_ASKPASS, and git's
// GIT_SSH, GIT_SSH_COMMAND, GIT_ASKPASS, GIT_EDITOR, GIT_SEQUENCE_EDITOR, GIT_PAGER,
// GIT_EXTERNAL_DIFF, GIT_PROXY_COMMAND, GIT_EXEC_PATH, GIT_TEMPLATE_DIR, GIT_DIR, GIT_CONFIG,
// GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM, GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_*, GIT_CONFIG_VALUE_*). A teammate who can write values must not be able to
// run code on the machine of whoever runs `lockwell run`.
[[nodiscard]] bool runs_code(std::string_view name);

// The values that go to the child. Left out, each with one warning sentence: a name that cannot
// be a variable, a value that does not open with this key, a value holding a NUL. Withheld,
// named together in one warning: values whose name runs_code, unless allowed names it. Later
// values of one name replace earlier ones. Names in warnings are escaped for display.
struct ChildValues {
  std::vector<const commands::FetchedValue*> usable;
  std::vector<std::string> warnings;
};
[[nodiscard]] ChildValues choose_values(const std::vector<commands::FetchedValue>& values,
                                        const std::set<std::string, std::less<>>& allowed);

// NAME=value texts: the inherited environment (each "NAME=value") with the values added. A
// value replaces an inherited variable of its name unless preserve_inherited, in which case the
// inherited one stays and the value is left out.
[[nodiscard]] std::vector<core::SecretString> child_environment(
    const std::vector<std::string_view>& inherited, const ChildValues& values,
    bool preserve_inherited);

// The .env text (env_file.h) of the usable values for --mount. A value a .env file cannot carry
// (its name is not a .env name) is left out with a warning sentence added to warnings.
[[nodiscard]] core::SecretString env_text(const ChildValues& values,
                                          std::vector<std::string>& warnings);

}  // namespace lockwell::cli
