#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace lockwell::shell {

// The tray icon (StatusNotifierItem through libayatana-appindicator, an XEmbed icon where no
// tray host speaks it): id "lockwell", title "lockwell", the 18 x 18 compiled-in image, and a
// menu "Open lockwell" then "Quit". Linux trays open the menu on a left click, as every
// indicator does; the middle click (the item's secondary activation) reveals the window.
// Main thread only.
class Tray {
 public:
  struct Actions {
    std::function<void()> show;
    std::function<void()> quit;
  };

  // Fails with a sentence when the icon or the menu cannot be created.
  [[nodiscard]] static std::expected<std::unique_ptr<Tray>, std::string> create(Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  struct Parts;
  explicit Tray(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace lockwell::shell
