/*
 * Splits a text/uri-list at LF, drops a trailing CR and blank or '#' lines, and converts each
 * remaining line with g_filename_from_uri, keeping paths whose URI has no host or localhost.
 */
#include "app/shell/uri_list.h"

#include <glib.h>

namespace lockwell::shell {

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    std::string line(uri_list.substr(0, end));
    uri_list = end == std::string_view::npos ? std::string_view{} : uri_list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    gchar* hostname = nullptr;
    // Returns null for non-file URIs and bad escapes.
    gchar* path = g_filename_from_uri(line.c_str(), &hostname, nullptr);
    const bool local = hostname == nullptr || g_strcmp0(hostname, "localhost") == 0;
    if (path != nullptr && local) paths.emplace_back(path);
    g_free(path);
    g_free(hostname);
  }
  return paths;
}

}  // namespace lockwell::shell
