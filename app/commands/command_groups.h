#pragma once

#include <span>

#include "app/commands/command.h"

namespace lockwell::commands {

// The command groups, one per area. A group joins the dispatcher with one line here and one
// in command_table.cpp.
std::span<const Command> status_commands();
std::span<const Command> account_commands();
std::span<const Command> project_commands();
std::span<const Command> membership_commands();
std::span<const Command> env_commands();
std::span<const Command> update_commands();
std::span<const Command> team_commands();
std::span<const Command> account_lifecycle_commands();
std::span<const Command> leaving_commands();
std::span<const Command> invitation_commands();

}  // namespace lockwell::commands
