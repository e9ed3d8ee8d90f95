#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace lockwell::shell {

// Every page URL starts with this; the navigation lock allows nothing else.
inline constexpr std::string_view kPageOrigin = "lockwell://localhost/";

// Serves the compiled-in files on the lockwell:// scheme of `context`, each answer with the
// content policy. Main thread, before the first web view of the context loads anything.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace lockwell::shell
