/*
 * Answers the page's "host:" calls on the main thread with window services: a capability
 * description, native open and save dialogs, clipboard writes and reads, and starting a window
 * move. Immediate calls invoke done before returning. Dialogs and clipboard reads move the
 * callback to the heap and invoke it later from the GTK callback, which also frees it. The
 * button-press handler records the last primary press so that start_drag can begin the move with
 * that press's position and time.
 */
#include "app/shell/host_services.h"

#include <memory>
#include <string>

#include "app/serve/backend.h"
#include "app/serve/host_calls.h"
#include "app/shell/gobject_ptr.h"

namespace lockwell::shell {
namespace {

// A value of any other type, a missing key or a non-object args all yield the fallback.
std::string text_arg(const nlohmann::json& args, const char* key, std::string fallback) {
  if (args.is_object() && args.contains(key) && args[key].is_string())
    return args[key].get<std::string>();
  return fallback;
}

struct DialogCall {
  HostServices::Done done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Adopting the creation reference frees the native dialog once its response is handled; it is
  // reset before done runs, so the dialog is gone before the answer is delivered.
  GObjectPtr<GtkNativeDialog> owned(dialog);  // the reference file_dialog() created it with
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  // Any response other than accept, or an accept without a filename, answers null.
  nlohmann::ordered_json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path != nullptr) answer = std::string(path);
    g_free(path);
  }
  owned.reset();
  call->done(std::move(answer));
}

// A clipboard without text answers null; the heap Done handed over by call is freed after it runs.
void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<HostServices::Done> done(static_cast<HostServices::Done*>(data));
  (*done)(text == nullptr ? nlohmann::ordered_json(nullptr)
                          : nlohmann::ordered_json(std::string(text)));
}

}  // namespace

HostServices::HostServices(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {
  press_handler_ = g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
}

HostServices::~HostServices() { g_signal_handler_disconnect(view_, press_handler_); }

gboolean HostServices::on_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* host = static_cast<HostServices*>(self);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    // Only a single primary press is recorded; double-click events and other buttons leave the
    // stored press as it was.
    host->press_ = {true, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                    event->time};
  }
  return FALSE;  // the page still gets the press
}

void HostServices::call(std::string_view name, const nlohmann::json& args, Done done) {
  if (name == kHostInfo) {
    done(nlohmann::ordered_json{
        {"shell", "webview"}, {"native_dialogs", true}, {"drop_paths", true}});
  } else if (name == kOpenDialog || name == kSaveDialog) {
    file_dialog(name == kSaveDialog, args, std::move(done));
  } else if (name == kClipboardWrite) {
    const std::string text = text_arg(args, "text", "");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    done(nullptr);
  } else if (name == kClipboardRead) {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text,
                               new Done(std::move(done)));
  } else if (name == kStartDrag) {
    start_drag(std::move(done));
  } else {
    // Unknown names answer with the not_found error text instead of being ignored.
    done(std::unexpected(not_found(name)));
  }
}

void HostServices::file_dialog(bool save, const nlohmann::json& args, Done done) {
  const std::string title = text_arg(args, "title", save ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), window_, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      save ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    const std::string name = text_arg(args, "name", "");
    if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response),
                   new DialogCall{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void HostServices::start_drag(Done done) {
  // Without a press recorded since the last move nothing moves, yet done still answers null;
  // clearing valid lets each press start at most one move.
  if (press_.valid) {
    gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, press_.root_x, press_.root_y,
                               press_.time);
    press_.valid = false;
  }
  done(nullptr);
}

}  // namespace lockwell::shell
