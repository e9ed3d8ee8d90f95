#pragma once

// Calls the page makes to the host itself rather than to a backend command. Their names carry
// a "host:" prefix, which no command name can have. docs/ui.md describes them for the page.

#include <string_view>

namespace lockwell::shell {

inline constexpr std::string_view kHostPrefix = "host:";
inline constexpr std::string_view kHostInfo = "host:info";           // {} -> record
inline constexpr std::string_view kOpenDialog = "host:open_dialog";  // {title?} -> path|null
inline constexpr std::string_view kSaveDialog = "host:save_dialog";  // {title?, name?} -> path|null
inline constexpr std::string_view kClipboardWrite = "host:clipboard_write";  // {text} -> null
inline constexpr std::string_view kClipboardRead = "host:clipboard_read";    // {} -> text|null
inline constexpr std::string_view kStartDrag = "host:start_drag";            // {x, y} -> null

inline constexpr std::string_view kNoNativeDialogs = "This host has no native dialogs.";

inline bool is_host_call(std::string_view name) { return name.starts_with(kHostPrefix); }

}  // namespace lockwell::shell
