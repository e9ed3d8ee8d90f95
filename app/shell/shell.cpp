#include "app/shell/shell.h"

#include "app/shell/bridge.h"
#include "app/shell/drag_drop.h"
#include "app/shell/gobject_ptr.h"
#include "app/shell/host_services.h"
#include "app/shell/scheme.h"
#include "app/shell/tray.h"

namespace lockwell::shell {
namespace {

// Navigation lock: the message handler answers whatever page the view shows, so the view
// shows nothing but the compiled-in page and never opens a second window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves WebKit's default decision in place; returning TRUE after ignore()
  // claims the decision.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && std::string_view(uri).starts_with(kPageOrigin)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // New windows, such as those from window.open, are always refused.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    // Response decisions and any other type keep the default.
    default:
      return FALSE;
  }
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;  // keep the window, the page and its state
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  // Only the default modifier mask is compared. Num Lock therefore does not matter, and with Caps
  // Lock the keyval is GDK_KEY_Q, but Ctrl+Shift+Q has Shift in mods and does not match.
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
    // data points at Parts::options.quit, which Parts keeps for as long as the window exists.
    auto* quit = static_cast<std::function<void()>*>(data);
    if (*quit) (*quit)();
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// The destructor resets the attached pieces explicitly, tray first and host last, and then
// destroys the window. context and content are released after that, as members.
struct Shell::Parts {
  ShellOptions options;
  GtkWidget* window = nullptr;    // owned through gtk_widget_destroy
  WebKitWebView* view = nullptr;  // child of window
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  std::unique_ptr<HostServices> host;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<DragDrop> drag_drop;
  std::unique_ptr<Tray> tray;

  ~Parts() {
    tray.reset();
    drag_drop.reset();
    bridge.reset();
    // host is reset only after bridge, which was built from a reference to it.
    host.reset();
    if (window != nullptr) gtk_widget_destroy(window);
  }
};

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(GtkApplication* app,
                                                                 Backend backend,
                                                                 ShellOptions options) {
  auto p = std::make_unique<Parts>();
  p->options = std::move(options);

  // This setting applies to every GTK window of the process, not only this one.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // Ephemeral: the web view keeps no cache, cookies or storage on disk.
  p->context.reset(webkit_web_context_new_ephemeral());
  webkit_web_context_set_sandbox_enabled(p->context.get(), TRUE);
  register_asset_scheme(p->context.get());
  p->content.reset(webkit_user_content_manager_new());

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), p->options.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  p->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", p->context.get(),
                                         "user-content-manager", p->content.get(), "settings",
                                         settings.get(), nullptr));
  // The view holds its own reference to the settings, so the local reference is dropped right
  // after.
  settings.reset();
  // The colour shown before the page paints, with components in 0..1.
  const GdkRGBA background{0.063, 0.071, 0.078, 1.0};
  webkit_web_view_set_background_color(p->view, &background);
  g_signal_connect(p->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  if (!p->options.developer_tools) {
    // No inspector and no "Inspect Element" in the context menu.
    g_signal_connect(p->view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }

  // Without an app (tests), a plain top-level window is made, and it is not tied to any
  // GtkApplication.
  p->window =
      app != nullptr ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(p->window, kWindowLabel);
  gtk_window_set_role(GTK_WINDOW(p->window), kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(p->window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(p->window), kInnerWidth, kInnerHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  // Only a minimum size is hinted, so the window cannot be shrunk below 1120 by 600.
  gtk_window_set_geometry_hints(GTK_WINDOW(p->window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(p->window), GTK_WIDGET(p->view));
  g_signal_connect(p->window, "delete-event", G_CALLBACK(on_delete), nullptr);
  // Passes the address of options.quit, which stays put because Parts lives on the heap and is
  // never moved.
  g_signal_connect(p->window, "key-press-event", G_CALLBACK(on_key), &p->options.quit);

  p->host = std::make_unique<HostServices>(GTK_WINDOW(p->window), p->view);
  p->bridge = std::make_unique<Bridge>(std::move(backend), p->content.get(), *p->host);
  p->drag_drop = std::make_unique<DragDrop>(p->view);

  auto shell = std::unique_ptr<Shell>(new Shell(std::move(p)));
  // The tray's actions capture the raw Shell pointer; the Shell owns the tray, and Parts resets
  // the tray first on destruction.
  if (shell->parts_->options.tray) {
    Shell* self = shell.get();
    auto tray = Tray::create({.show = [self] { self->reveal(); },
                              .quit =
                                  [self] {
                                    if (self->parts_->options.quit) self->parts_->options.quit();
                                  }});
    // On failure, the partly built Shell is destroyed here, which tears down the view and the
    // window again.
    if (!tray) return std::unexpected(tray.error());
    shell->parts_->tray = std::move(*tray);
  }
  // Only the view is shown; the window stays hidden until reveal().
  gtk_widget_show(GTK_WIDGET(shell->parts_->view));
  // The start page lies under kPageOrigin, so the navigation lock lets it load.
  webkit_web_view_load_uri(shell->parts_->view, "lockwell://localhost/index.html");
  return shell;
}

Shell::Shell(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Shell::~Shell() = default;

void Shell::reveal() {
  GtkWindow* window = GTK_WINDOW(parts_->window);
  gtk_widget_show(parts_->window);
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

GtkWindow* Shell::window() const { return GTK_WINDOW(parts_->window); }
WebKitWebView* Shell::view() const { return parts_->view; }

}  // namespace lockwell::shell
