#include "app/cli/cli.h"

#include <exception>
#include <iostream>

#include "app/cli/subcommands.h"

namespace lockwell::cli {

int run(int argc, const char* const* argv) {
  CLI::App app("Lockwell keeps a team's environment variables end-to-end encrypted.", "lockwell");
  app.require_subcommand(0, 1);
  int exit_code = 0;
  add_call(app, exit_code);
  add_serve(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  if (app.get_subcommands().empty()) return start_app();
  return exit_code;
}

}  // namespace lockwell::cli
