/*
 * Builds, once, the flat list of every command row by walking the command groups in a fixed order,
 * and finds a row by name with a linear scan.
 */
#include <initializer_list>
#include <span>
#include <unordered_set>

#include "app/commands/command.h"
#include "app/commands/command_groups.h"

namespace lockwell::commands {

const std::vector<const Command*>& all_commands() {
  // Built on the first call; the pointers aim into each group's span, so those rows must live as
  // long as the program.
  static const std::vector<const Command*> table = [] {
    std::vector<const Command*> rows;
    for (std::span<const Command> group : {
             status_commands(),
             account_commands(),
             project_commands(),
             membership_commands(),
             env_commands(),
             update_commands(),
             team_commands(),
             account_lifecycle_commands(),
             leaving_commands(),
             invitation_commands(),
         }) {
      for (const Command& command : group) rows.push_back(&command);
    }
    return rows;
  }();
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command* command : all_commands()) {
    if (command->name == name) return command;
  }
  return nullptr;
}

}  // namespace lockwell::commands
