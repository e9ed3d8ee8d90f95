// A second X client for the window suite: what a file manager and a clipboard reader would be
// on a desktop, so the tests reach the desktop window through the display and nothing else.
//
//   lockwell-window-helper drag <x> <y> <file>...
//       Shows a small window at (x, y) that offers the files as a drag source (text/uri-list),
//       prints "ready" once it is on screen and, when a drag ends, "dropped" or "refused".
//   lockwell-window-helper clipboard
//       Prints the clipboard's text as a JSON string (null when it holds no text) and exits.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (std::string& uri : g_uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer) {
  std::puts(gdk_drag_drop_succeeded(context) ? "dropped" : "refused");
  std::fflush(stdout);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
  return FALSE;
}

int drag(int x, int y, int count, char** files) {
  for (int i = 0; i < count; ++i) {
    gchar* uri = g_filename_to_uri(files[i], nullptr, nullptr);
    if (uri == nullptr) return 2;
    g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "lockwell-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  const GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int clipboard() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  const nlohmann::json answer =
      text == nullptr ? nlohmann::json(nullptr) : nlohmann::json(std::string(text));
  g_free(text);
  std::puts(answer.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc >= 5 && std::strcmp(argv[1], "drag") == 0)
    return drag(std::atoi(argv[2]), std::atoi(argv[3]), argc - 4, argv + 4);
  if (argc == 2 && std::strcmp(argv[1], "clipboard") == 0) return clipboard();
  std::fputs("usage: lockwell-window-helper drag <x> <y> <file>... | clipboard\n", stderr);
  return 2;
}
