#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <vector>

#include "app/shell/gobject_ptr.h"
#include "app/shell/shell.h"

namespace lockwell::shell {
namespace {

struct Running {
  Backend backend;
  std::unique_ptr<Shell> shell;
  bool failed = false;
};

void on_activate(GtkApplication* app, gpointer data) {
  auto* running = static_cast<Running*>(data);
  if (running->shell) {  // a second launch: bring the one window forward
    running->shell->reveal();
    return;
  }
  auto shell = Shell::create(app, running->backend,
                             {.tray = true,
#ifdef LOCKWELL_RELEASE
                              .developer_tools = false,
#else
                              .developer_tools = true,
#endif
                              .quit = [app] { g_application_quit(G_APPLICATION(app)); }});
  if (!shell) {
    running->failed = true;
    g_application_quit(G_APPLICATION(app));
    return;
  }
  running->shell = std::move(*shell);
  running->shell->reveal();
}

// A stop signal ends the application the way "Quit" does, so that everything it owns is
// released on the way out (the tray's icon folder in the runtime directory among them).
gboolean on_stop_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(Backend backend) {
  constexpr const char* kFailure = "error while running lockwell\n";
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs(kFailure, stderr);
    return 1;
  }
  g_set_application_name(kProductName);
  g_set_prgname("lockwell");
  Running running{std::move(backend), nullptr, false};
  GObjectPtr<GtkApplication> app(gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &running);
  std::vector<guint> stop_sources;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    stop_sources.push_back(g_unix_signal_add(signal, on_stop_signal, app.get()));
  }
  const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  running.shell.reset();
  for (const guint source : stop_sources) g_source_remove(source);
  app.reset();
  if (running.failed) {
    std::fputs(kFailure, stderr);
    return 1;
  }
  return status;
}

}  // namespace lockwell::shell
