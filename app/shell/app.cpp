#include <cstdio>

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
  GtkApplication* app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &running);
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  running.shell.reset();
  g_object_unref(app);
  if (running.failed) {
    std::fputs(kFailure, stderr);
    return 1;
  }
  return status;
}

}  // namespace lockwell::shell
