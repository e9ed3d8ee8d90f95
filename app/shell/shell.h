#pragma once

// The desktop application: one window labelled "main" with the page in a web view, the tray
// icon, the bridge, dialogs, drag and drop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/serve/backend.h"

namespace lockwell::shell {

inline constexpr const char* kApplicationId = "dev.lockwell.app";
inline constexpr const char* kProductName = "Lockwell";
inline constexpr const char* kWindowLabel = "main";
inline constexpr int kInnerWidth = 1300;
inline constexpr int kInnerHeight = 688;
inline constexpr int kMinWidth = 1120;
inline constexpr int kMinHeight = 600;

struct ShellOptions {
  bool tray = true;
  bool developer_tools = false;  // never in release builds
  std::function<void()> quit;    // "Quit" in the tray, Ctrl+Q
};

// The window with its web view and everything attached to it. The window starts hidden;
// reveal() shows it. Closing the window hides it; only quit ends the application.
// Main thread only.
class Shell {
 public:
  // `app` may be null (tests). Fails with a sentence when the tray cannot be created.
  [[nodiscard]] static std::expected<std::unique_ptr<Shell>, std::string> create(
      GtkApplication* app, Backend backend, ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows the window, un-minimises it, gives it the focus; each step is tried even if the one
  // before had no effect. The page is not reloaded.
  void reveal();

  GtkWindow* window() const;
  WebKitWebView* view() const;

 private:
  struct Parts;
  explicit Shell(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// The whole application: builds it, reveals the window, runs until Quit. Prints
// "error while running lockwell" and returns 1 when the application cannot be built (no
// display, no tray). Returns the exit status.
[[nodiscard]] int run(Backend backend);

}  // namespace lockwell::shell
