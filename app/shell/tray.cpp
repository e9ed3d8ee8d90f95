/*
 * Puts a tray indicator on screen through libayatana-appindicator, with one menu item that shows
 * the window and one that quits. Tray::create first writes the compiled-in PNG into a per-process
 * folder under the user's runtime directory, because the indicator loads icons by name from a
 * path. It then builds the menu and the indicator. Parts owns the actions that the menu items
 * point at; on destruction it releases the indicator, then the menu, and then deletes the icon
 * folder.
 */
#include "app/shell/tray.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/serve/assets.h"
#include "app/shell/gobject_ptr.h"
#include "core/unique_fd.h"

namespace lockwell::shell {
namespace {

constexpr const char* kIconName = "lockwell-tray";

// Indicators take icons by name from a folder, so the compiled-in image is written to a
// private folder in the runtime directory (it is public artwork; nothing secret goes there).
std::expected<std::string, std::string> write_icon() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The process id in the folder name, for example "lockwell-4242", keeps two running instances
  // from sharing or deleting each other's icon.
  const fs::path dir =
      fs::path(g_get_user_runtime_dir()) / ("lockwell-" + std::to_string(getpid()));
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Could not create the tray icon folder: " + ec.message());
  const auto png = tray_icon_png();
  const std::string file = (dir / (std::string(kIconName) + ".png")).string();
  // When open fails, the descriptor is negative, so the loop is skipped and written stays 0, which
  // reports the failure below.
  core::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::size_t written = 0;
  while (out.get() >= 0 && written < png.size()) {
    const ssize_t n = ::write(out.get(), png.data() + written, png.size() - written);
    // An interrupted write is retried; a return of zero or any other error ends the loop early.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // close's result is checked too, since a write error can show up only there.
  if (written != png.size() || out.close() != 0) {
    return std::unexpected(std::string("Could not write the tray icon."));
  }
  return dir.string();
}

// action points at a std::function in Parts::actions, which stays at a fixed address as long as
// the menu exists.
void on_item(GtkMenuItem*, gpointer action) { (*static_cast<std::function<void()>*>(action))(); }

}  // namespace

struct Tray::Parts {
  Actions actions;
  std::string icon_dir;
  GObjectPtr<GtkWidget> menu;  // its floating reference sunk
  GObjectPtr<AppIndicator> indicator;

  ~Parts() {
    indicator.reset();  // before the menu it shows, and before its icon goes
    menu.reset();
    std::error_code ec;
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ec);
  }
};

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(Actions actions) {
  auto parts = std::make_unique<Parts>();
  parts->actions = std::move(actions);
  auto dir = write_icon();
  if (!dir) return std::unexpected(dir.error());
  parts->icon_dir = *dir;

  // gtk_menu_new returns a floating reference; sinking it gives Parts an owned reference that
  // GObjectPtr releases.
  parts->menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  GtkWidget* menu = parts->menu.get();
  GtkWidget* show = gtk_menu_item_new_with_label("Open lockwell");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(show, "activate", G_CALLBACK(on_item), &parts->actions.show);
  g_signal_connect(quit, "activate", G_CALLBACK(on_item), &parts->actions.quit);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  parts->indicator.reset(app_indicator_new_with_path(
      "lockwell", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, parts->icon_dir.c_str()));
  AppIndicator* indicator = parts->indicator.get();
  // On this failure, Parts' destructor still removes the icon folder that was written.
  if (indicator == nullptr) return std::unexpected(std::string("Could not create the tray icon."));
  app_indicator_set_title(indicator, "lockwell");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A secondary activation of the indicator, such as a middle click, fires the same item as "Open
  // lockwell".
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(parts)));
}

Tray::Tray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tray::~Tray() = default;

}  // namespace lockwell::shell
