#pragma once

#include <span>

#include "app/commands/command.h"

namespace lockwell::commands {

// check_update, install_update (background), restart_app and open_download.
//
// restart_app only marks the restart (update::request_restart()) and answers null: the
// process must live until the page has that answer, so whoever delivers answers restarts
// afterwards (update::restart_requested(), update::restart_now()).
std::span<const Command> update_commands();

}  // namespace lockwell::commands
