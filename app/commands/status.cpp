/*
 * Builds the machine's Status from config.json, with defaults when no configuration loads. It
 * turns that Status into JSON with null for absent fields. It also registers one inline "status"
 * command whose handler ignores its arguments.
 */
#include "app/commands/status.h"

#include "app/commands/command_groups.h"
#include "app/config/config.h"

namespace lockwell::commands {
namespace {

// An empty optional becomes JSON null, so every key is present in the answer.
nlohmann::ordered_json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

CommandResult status_command(const Args&) { return to_json(status()); }

const Command kStatusCommands[] = {
    {.name = "status", .args = {}, .runs_on = RunsOn::kInline, .handler = status_command},
};

}  // namespace

Status status() {
  std::optional<config::Config> config = config::load();
  // No configuration: ready stays false, every optional stays empty and relay_url is the default
  // relay.
  if (!config) return Status{.relay_url = config::default_relay()};
  return Status{
      .ready = true,
      .email = config->email,
      .person_id = config->person_id,
      .public_key = config->public_key,
      .relay_url = config->relay_url,
  };
}

nlohmann::ordered_json to_json(const Status& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["ready"] = status.ready;
  json["email"] = or_null(status.email);
  json["person_id"] = or_null(status.person_id);
  json["public_key"] = or_null(status.public_key);
  json["relay_url"] = status.relay_url;
  return json;
}

std::span<const Command> status_commands() { return kStatusCommands; }

}  // namespace lockwell::commands
