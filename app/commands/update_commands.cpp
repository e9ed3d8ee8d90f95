/*
 * Registers the four update commands and connects them to the update module. check_update picks
 * its manifest from the environment, the configuration and the built-in URL, then compares it with
 * the running version. install_update builds an UpdaterConfig from build settings alone and passes
 * the environment-or-configured override separately, with the update site's domain. restart_app
 * only marks the restart, and open_download hands its url to update::open_download.
 */
#include "app/commands/update_commands.h"

#include "app/config/config.h"
#include "app/update/build_settings.h"
#include "app/update/check.h"
#include "app/update/manifest_source.h"
#include "app/update/open_download.h"
#include "app/update/restart.h"
#include "app/update/updater.h"

namespace lockwell::commands {
namespace {

// The configuration's update_manifest; nullopt when it is null or nothing is configured.
std::optional<std::string> configured_manifest() {
  // Configuration loaded: its update_manifest as stored, which may itself be empty.
  if (auto config = config::load()) return config->update_manifest;
  return std::nullopt;
}

// LOCKWELL_UPDATE_MANIFEST, else the configuration's update_manifest.
std::optional<std::string> manifest_override() {
  // Any value the environment gives wins, even an empty one, and the configuration is then not
  // consulted.
  if (auto environment = update::manifest_override_from_environment()) return environment;
  return configured_manifest();
}

CommandResult check_update(const Args&) {
  // All three candidates go to choose_manifest_location; the tests show the environment beating
  // the configuration.
  const std::string location =
      update::choose_manifest_location(update::manifest_override_from_environment(),
                                       configured_manifest(), update::built_in_manifest_url());
  auto result =
      update::check_for_update(location, update::current_version(), update::platform_key());
  if (!result) return std::unexpected(std::move(result.error()));
  return result->to_json();
}

CommandResult install_update(const Args&) {
  // Endpoints hold only the built-in URL; a configured or environment manifest reaches
  // install_update as its separate override argument.
  const update::UpdaterConfig config{
      .endpoints = {update::built_in_manifest_url()},
      .public_key = std::string(update::updater_public_key()),
      .platform_key = std::string(update::platform_key()),
      .current_version = std::string(update::current_version()),
      .executable = update::installed_executable(),
  };
  auto result = update::install_update(config, manifest_override(), update::update_site_domain());
  if (!result) return std::unexpected(std::move(result.error()));
  return result->to_json();
}

CommandResult restart_app(const Args&) {
  update::request_restart();
  // Answers JSON null on success.
  return nullptr;
}

CommandResult open_download(const Args& args) { return update::open_download(args.text("url")); }

// check_update runs concurrently, install_update in the background, and the other two inline.
const Command kUpdateCommands[] = {
    // Reads config.json only, and an update server may be slow or silent.
    {.name = "check_update", .args = {}, .runs_on = RunsOn::kConcurrent, .handler = check_update},
    {.name = "install_update",
     .args = {},
     .runs_on = RunsOn::kBackground,
     .handler = install_update},
    {.name = "restart_app", .args = {}, .runs_on = RunsOn::kInline, .handler = restart_app},
    {.name = "open_download",
     .args = {{"url", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = open_download},
};

}  // namespace

std::span<const Command> update_commands() { return kUpdateCommands; }

}  // namespace lockwell::commands
