#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/commands/dispatcher.h"

namespace lockwell::shell {

// The host's own calls for the page ("host:" names, see host_calls.h): native open and save
// dialogs, the clipboard, moving the title-bar-less window. Main thread only; `done` is
// called on the main thread, possibly later (dialogs), exactly once.
class HostServices {
 public:
  using Done = std::function<void(commands::CommandResult)>;

  HostServices(GtkWindow* window, WebKitWebView* view);
  ~HostServices();
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  void call(std::string_view name, const nlohmann::json& args, Done done);

 private:
  void file_dialog(bool save, const nlohmann::json& args, Done done);
  void start_drag(Done done);
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self);

  GtkWindow* window_;  // borrowed; outlives this object
  WebKitWebView* view_;
  gulong press_handler_ = 0;
  // The last primary-button press on the view: a window move starts from it.
  struct {
    bool valid = false;
    gint root_x = 0, root_y = 0;
    guint32 time = 0;
  } press_;
};

}  // namespace lockwell::shell
