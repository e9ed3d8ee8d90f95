/*
 * Registers `serve`. The port lives in a shared_ptr that the callback captures, so the parsed
 * value reaches run_serve; it ranges from 0 to 65535, with 0 letting the system pick. run_serve's
 * result becomes the exit status.
 */
#include "app/serve/serve.h"

#include <memory>

#include "app/cli/command_support.h"
#include "app/cli/subcommands.h"

namespace lockwell::cli {

void add_serve(CLI::App& app, int& exit_code) {
  auto port = std::make_shared<int>(0);
  CLI::App* serve =
      app.add_subcommand("serve", "Serve the app to a browser on 127.0.0.1 and print its URL.");
  serve->add_option("--port", *port, "Port to listen on (default: one the system picks)")
      ->check(CLI::Range(0, 65535));
  add_examples(serve, {"lockwell serve", "lockwell serve --port 8790"});
  serve->callback([port, &exit_code] { exit_code = shell::run_serve(*port); });
}

}  // namespace lockwell::cli
