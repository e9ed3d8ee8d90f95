#include "app/cli/project_values.h"

#include <iostream>
#include <optional>

#include "app/cli/name_cache.h"
#include "app/commands/account_opening.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"

namespace lockwell::cli {
namespace {

using nlohmann::ordered_json;

bool looks_like_id(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A project given by id without asking the relay; its name, for messages, from the completion
// cache when that knows it.
ProjectChoice by_id(const config::Config& config, const std::string& id) {
  ProjectChoice choice{id, "", ProjectChoice::Source::kOption, {}};
  for (const ProjectName& project : load_names(config).projects) {
    if (project.id == id) choice.name = project.name;
  }
  return choice;
}

}  // namespace

void add_cache_flags(CLI::App* command, CacheFlags& flags) {
  CLI::Option* offline = command->add_flag(
      "--offline", flags.offline, "Use the values cached on this machine; never contact the relay");
  command->add_flag("--no-cache", flags.no_cache, "Never read or write the local cache")
      ->excludes(offline);
}

std::expected<ValueRead, std::string> read_value_list(const ProjectOption& option,
                                                      commands::CacheMode mode) {
  // Offline, only the configuration; otherwise the account as every relay command opens it
  // (a key rotation whose outcome was unknown is settled first, so the key is the relay's).
  std::expected<config::Config, std::string> config = std::unexpected(std::string());
  if (mode == commands::CacheMode::kOffline) {
    config = commands::require_config();
  } else if (auto account = commands::open_account()) {
    config = std::move(account->config);
  } else {
    config = std::unexpected(std::move(account.error()));
  }
  if (!config) return std::unexpected(std::move(config.error()));
  const std::optional<std::string> given = option.given();

  std::optional<ProjectChoice> choice;
  std::optional<std::string> choice_error;  // why the project could not be looked up
  if (mode == commands::CacheMode::kOffline && given) {
    if (!looks_like_id(*given)) {
      return std::unexpected(
          "Offline, name the project by its id (`lockwell projects` lists "
          "them), not by \"" +
          *given + "\".");
    }
    choice = by_id(*config, *given);
  } else if (auto chosen = option.choose()) {
    choice = std::move(*chosen);
  } else if (mode == commands::CacheMode::kDefault && given && looks_like_id(*given)) {
    // The lookup failed, perhaps only because the relay is away: the cache may still serve.
    choice = by_id(*config, *given);
    choice_error = std::move(chosen.error());
  } else {
    return std::unexpected(std::move(chosen.error()));
  }

  auto list = commands::fetch_value_list(*config, choice->id, mode);
  if (!list) {
    if (choice_error) return std::unexpected(std::move(*choice_error));
    if (mode == commands::CacheMode::kOffline) return std::unexpected(std::move(list.error()));
    return std::unexpected(explain_project_failure(*choice, std::move(list.error())));
  }
  if (list->notice) std::cerr << "lockwell: " << *list->notice << '\n';
  remember_value_names(*config, choice->id, list->keys);
  return ValueRead{std::move(*config), std::move(*choice), std::move(*list)};
}

std::expected<ordered_json, std::string> read_project(const ProjectChoice& choice) {
  auto account = commands::open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = account->relay.get(relay_client::project_path(choice.id));
  if (!reply) {
    return std::unexpected(
        explain_project_failure(choice, relay_client::explain(std::move(reply.error()))));
  }
  return std::move(*reply);
}

}  // namespace lockwell::cli
