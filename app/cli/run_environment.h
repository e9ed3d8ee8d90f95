#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/commands/fetch_values.h"
#include "core/secret.h"

namespace lockwell::cli {

// The environment `lockwell run` gives its child, and the .env text of --mount.

// Whether name can be an environment variable: not empty, no "=", no NUL.
[[nodiscard]] bool can_be_variable(std::string_view name);

// A name as it may be shown in a warning: control characters as \xNN.
[[nodiscard]] std::string printable_name(std::string_view name);

// The values that go to the child, with one warning sentence for each value left out: a name
// that cannot be a variable, a value that does not open with this key, a value holding a NUL.
// Later values of one name replace earlier ones.
struct ChildValues {
  std::vector<const commands::FetchedValue*> usable;
  std::vector<std::string> warnings;
};
[[nodiscard]] ChildValues choose_values(const std::vector<commands::FetchedValue>& values);

// NAME=value texts: the inherited environment (each "NAME=value") with the values added. A
// value replaces an inherited variable of its name unless preserve_inherited, in which case the
// inherited one stays and the value is left out.
[[nodiscard]] std::vector<core::SecretString> child_environment(
    const std::vector<std::string_view>& inherited, const ChildValues& values,
    bool preserve_inherited);

// The .env text of the usable values, in the form this project's import reads back.
[[nodiscard]] core::SecretString env_text(const ChildValues& values);

}  // namespace lockwell::cli
