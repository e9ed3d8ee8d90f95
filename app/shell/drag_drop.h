#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace lockwell::shell {

// Turns files dragged from the desktop onto the view into page events: on `window`, a
// CustomEvent "lockwell:drag" with detail {type: "over"} while files hover, {type: "leave"}
// when they leave, {type: "drop", paths: [...]} with the dropped local paths. Drags that start
// inside the page, or carry no file list, stay with the web view. Main thread only.
class DragDrop {
 public:
  explicit DragDrop(WebKitWebView* view);
  ~DragDrop();
  DragDrop(const DragDrop&) = delete;
  DragDrop& operator=(const DragDrop&) = delete;

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint time, gpointer self);
  static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint time, gpointer self);
  static void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint time,
                      gpointer self);
  void send(const std::string& type, const std::vector<std::string>* paths = nullptr);

  WebKitWebView* view_;  // borrowed
  std::vector<gulong> handlers_;
  bool over_ = false;      // a file drag of ours is over the view
  bool dropping_ = false;  // its data was requested on drop
};

// Whether a drag offers a file list and comes from outside this application.
bool is_outside_file_drag(GdkDragContext* context);

}  // namespace lockwell::shell
