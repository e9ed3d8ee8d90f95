/*
 * Checks a command call's JSON arguments against the command's specs and runs its handler.
 * dispatch looks the name up, lets check_args report the first bad argument, and only then hands
 * the handler an Args view of the object. The Args readers return an empty text or nullopt for a
 * key that is absent or of another type, so handlers rely on check_args having already rejected
 * those cases for declared keys.
 */
#include "app/commands/dispatcher.h"

#include <string>

#include "app/commands/command.h"

namespace lockwell::commands {
namespace {

// Stands in for null arguments so Args always borrows an object; being static, it outlives every
// handler call.
const nlohmann::json kNoArguments = nlohmann::json::object();

}  // namespace

const nlohmann::json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  return value && value->is_string() ? value->get_ref<const std::string&>() : std::string();
}

core::SecretString Args::secret_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  return core::SecretString(value && value->is_string() ? value->get_ref<const std::string&>()
                                                        : std::string_view());
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  // A null value is treated as not given, the same as an absent key.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> Args::flag(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> check_args(const Command& command, const nlohmann::json& args) {
  if (!args.is_null() && !args.is_object()) {
    return "Command " + std::string(command.name) + " takes its arguments as a JSON object.";
  }
  const std::string name(command.name);
  for (const ArgSpec& spec : command.args) {
    const std::string key = "\"" + std::string(spec.key) + "\"";
    // For null args, it is end() and absent is true, so it is never dereferenced.
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    bool absent = !args.is_object() || it == args.end();
    switch (spec.kind) {
      case ArgKind::kText:
        if (absent) {
          return "Command " + name + " is missing the required key " + key + ".";
        }
        if (!it->is_string()) {
          return "Command " + name + ": the key " + key + " must be a string.";
        }
        break;
      case ArgKind::kOptionalText:
        // Null counts as not given; for example {"name":null} passes while {"name":true} fails.
        if (!absent && !it->is_null() && !it->is_string()) {
          return "Command " + name + ": the key " + key + " must be a string or null.";
        }
        break;
      case ArgKind::kOptionalFlag:
        if (!absent && !it->is_null() && !it->is_boolean()) {
          return "Command " + name + ": the key " + key + " must be true, false or null.";
        }
        break;
    }
  }
  return std::nullopt;
}

std::optional<RunsOn> runs_on(std::string_view name) {
  const Command* command = find_command(name);
  if (!command) return std::nullopt;
  return command->runs_on;
}

CommandResult dispatch(std::string_view name, const nlohmann::json& args) {
  const Command* command = find_command(name);
  if (!command) return std::unexpected("Command " + std::string(name) + " not found");
  if (auto problem = check_args(*command, args)) return std::unexpected(std::move(*problem));
  // Args keeps a reference to args, valid only for this handler call.
  return command->handler(Args(args.is_null() ? kNoArguments : args));
}

}  // namespace lockwell::commands
