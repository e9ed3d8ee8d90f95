#include <iostream>
#include <memory>

#include "app/cli/subcommands.h"
#include "app/shell/serve.h"

#ifdef LOCKWELL_WITH_GUI
#include "app/shell/shell.h"
#endif

namespace lockwell::cli {

void add_serve(CLI::App& app, int& exit_code) {
  auto port = std::make_shared<int>(0);
  CLI::App* serve = app.add_subcommand("serve", "Serve the app to a browser on 127.0.0.1 and print its URL.");
  serve->add_option("--port", *port, "Port to listen on (default: one the system picks)")
      ->check(CLI::Range(0, 65535));
  serve->callback([port, &exit_code] { exit_code = shell::run_serve(*port); });
}

int start_app() {
#ifdef LOCKWELL_WITH_GUI
  return shell::run(shell::default_backend());
#else
  std::cerr << "This build of lockwell has no desktop window; run `lockwell serve` instead.\n";
  return 1;
#endif
}

}  // namespace lockwell::cli
