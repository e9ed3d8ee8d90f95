/*
 * Takes file drags from outside the application off the web view and reports them to the page as
 * "lockwell:drag" window events. Motion and leave toggle over_, so each hover yields one "over"
 * and one "leave". Drop sets dropping_ and requests the uri-list data. The data handler acts only
 * when dropping_ is set: it parses the paths, finishes the drag and sends "drop". Every event
 * reaches the page through send, which evaluates a script in the view.
 */
#include "app/shell/drag_drop.h"

#include <nlohmann/json.hpp>

#include "app/shell/uri_list.h"

namespace lockwell::shell {
namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

}  // namespace

bool is_outside_file_drag(GdkDragContext* context) {
  // A non-null source widget means the drag started inside this process, such as a drag within the
  // page, so it is left to the web view.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

DragDrop::DragDrop(WebKitWebView* view) : view_(view) {
  handlers_ = {
      g_signal_connect(view_, "drag-motion", G_CALLBACK(on_motion), this),
      g_signal_connect(view_, "drag-leave", G_CALLBACK(on_leave), this),
      g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop), this),
      g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_data), this),
  };
}

DragDrop::~DragDrop() {
  for (gulong id : handlers_) g_signal_handler_disconnect(view_, id);
}

// The handlers below return TRUE (or stop the emission) for the drags they take, so the web
// view's own handlers never see them; the page learns about them only through our events.

gboolean DragDrop::on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                             gpointer self) {
  auto* dd = static_cast<DragDrop*>(self);
  if (!is_outside_file_drag(context)) return FALSE;
  // Answering copy on every motion keeps the drop accepted, while over_ limits the page to one
  // "over" per hover however many motion events arrive.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!dd->over_) {
    dd->over_ = true;
    dd->send("over");
  }
  return TRUE;
}

void DragDrop::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
  auto* dd = static_cast<DragDrop*>(self);
  if (!is_outside_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (dd->over_) {
    dd->over_ = false;
    dd->send("leave");
  }
}

gboolean DragDrop::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                           gpointer self) {
  auto* dd = static_cast<DragDrop*>(self);
  if (!is_outside_file_drag(context)) return FALSE;
  dd->dropping_ = true;
  // The data arrives later through drag-data-received; on_data handles it only because dropping_
  // was set here, so data the web view requests for its own drags passes through.
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void DragDrop::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                       GtkSelectionData* data, guint, guint time, gpointer self) {
  auto* dd = static_cast<DragDrop*>(self);
  if (!dd->dropping_) return;
  dd->dropping_ = false;
  dd->over_ = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  if (bytes != nullptr && length > 0) {
    paths = paths_from_uri_list(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
  }
  // An empty path list reports the drop as failed to the source, but the page still gets a "drop"
  // event with an empty paths array.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  dd->send("drop", &paths);
}

void DragDrop::send(const std::string& type, const std::vector<std::string>* paths) {
  nlohmann::json detail{{"type", type}};
  if (paths != nullptr) detail["paths"] = *paths;
  // ASCII-only JSON is a valid JavaScript expression whatever the paths contain.
  const std::string script = "window.dispatchEvent(new CustomEvent(\"lockwell:drag\", {detail: " +
                             detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
                             "}));";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace lockwell::shell
