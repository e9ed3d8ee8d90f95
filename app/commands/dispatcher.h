#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lockwell::commands {

// A command's answer: a JSON value, or the finished sentence for people.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// Where a command's body runs (the caller decides which thread calls dispatch()):
//   kInline      to completion inside the caller's call, one at a time with other inline ones;
//   kBackground  as the one task on the background pool (install_update);
//   kConcurrent  on a thread of its own, alongside everything else: for commands that write no
//                shared state and may wait long on the network (check_update), so that they
//                never hold up the inline ones.
enum class RunsOn { kInline, kBackground, kConcurrent };

// Looks up name; nullopt when unknown.
[[nodiscard]] std::optional<RunsOn> runs_on(std::string_view name);

// Decodes arguments and runs the command on the calling thread.
// Fails with "Command {name} not found" for an unknown name and with one text naming the key
// and the command for the first missing or mistyped argument, before the body runs. Members
// the command does not take are ignored; args may be null (no arguments) or an object.
[[nodiscard]] CommandResult dispatch(std::string_view name, const nlohmann::json& args);

}  // namespace lockwell::commands
