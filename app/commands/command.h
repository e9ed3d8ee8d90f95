#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"
#include "core/secret.h"

namespace lockwell::commands {

// How the dispatcher decodes one argument:
//   kText          present and a JSON string;
//   kOptionalText  absent or null (not given), else a JSON string;
//   kOptionalFlag  absent or null (not given), else true or false.
enum class ArgKind { kText, kOptionalText, kOptionalFlag };

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgKind kind;
};

// The arguments of one call after the dispatcher checked them against the command's specs.
// Borrows the call's JSON object; valid during the handler only. Asking for a key the command
// does not declare, or with another kind than declared, gives an empty text / nullopt.
class Args {
 public:
  explicit Args(const nlohmann::json& object) : object_(object) {}

  std::string text(std::string_view key) const;
  // A text argument that carries a secret (a value to encrypt); its copy wipes itself.
  core::SecretString secret_text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json& object_;
};

// One row of the command table. The handler runs on the thread that calls dispatch(); it
// answers every failure with the finished sentence for people.
struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;  // decoded and checked in this order
  RunsOn runs_on = RunsOn::kInline;
  CommandResult (*handler)(const Args&) = nullptr;
};

// Every command, in table order. Names are unique.
[[nodiscard]] const std::vector<const Command*>& all_commands();

// nullptr when name is not a command.
[[nodiscard]] const Command* find_command(std::string_view name);

// The first problem with args for command, as the text the page shows; nullopt when the
// arguments fit. args must be null (no arguments) or an object.
[[nodiscard]] std::optional<std::string> check_args(const Command& command,
                                                    const nlohmann::json& args);

}  // namespace lockwell::commands
