#include "app/shell/scheme.h"

#include <string>

#include "app/serve/assets.h"
#include "app/shell/gobject_ptr.h"

namespace lockwell::shell {
namespace {

void answer(WebKitURISchemeRequest* request, gpointer) {
  // asset_for_path hands back a reference for any path, so every request here is answered 200 and
  // none is finished with an error.
  const Asset& asset = asset_for_path(webkit_uri_scheme_request_get_path(request));
  // The bytes are static: the stream borrows them instead of copying.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      asset.bytes.data(), static_cast<gssize>(asset.bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(asset.mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  // Neither user data nor a destroy callback is passed, since answer uses no state.
  webkit_web_context_register_uri_scheme(context, "lockwell", answer, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "lockwell");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lockwell");
}

}  // namespace lockwell::shell
