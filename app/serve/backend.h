#pragma once

// What the shell and `lockwell serve` need from the rest of the application: the command
// dispatcher and the restart after an update. Tests hand in their own.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/commands/dispatcher.h"

namespace lockwell::shell {

struct Backend {
  std::function<commands::CommandResult(std::string_view name, const nlohmann::json& args)>
      dispatch;
  std::function<std::optional<commands::RunsOn>(std::string_view name)> runs_on;
  // restart_app only asks for a restart; whoever hands answers to the page checks
  // restart_requested() after handing one over and then calls restart(), which replaces the
  // process with the installed binary. Either may be empty (no restarts).
  std::function<bool()> restart_requested;
  std::function<void()> restart;
};

// The application's own dispatcher and restart.
[[nodiscard]] Backend default_backend();

// "Command {name} not found": the refusal for a name no one handles.
[[nodiscard]] std::string not_found(std::string_view name);

}  // namespace lockwell::shell
