#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cli/subcommands.h"
#include "app/commands/dispatcher.h"

namespace lockwell::cli {
namespace {

struct CallOptions {
  std::string command;
  std::string arguments;
};

int call(const CallOptions& options) {
  nlohmann::json args;  // null: no arguments
  if (!options.arguments.empty()) {
    args = nlohmann::json::parse(options.arguments, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
      // The parser's own message would quote the text around the fault, which may be a secret
      // value being set.
      std::cerr << "The arguments are not valid JSON.\n";
      return 1;
    }
  }
  commands::Answer answer = commands::dispatch(options.command, args);
  if (!answer) {
    std::cerr << answer.error() << '\n';
    return 1;
  }
  std::cout << answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
            << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace

void add_call(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<CallOptions>();
  CLI::App* sub = app.add_subcommand("call", "Run one backend command and print its answer");
  sub->add_option("command", options->command, "Command name, e.g. status")->required();
  sub->add_option("arguments", options->arguments, "Arguments as one JSON object");
  sub->callback([options, &exit_code] { exit_code = call(*options); });
}

}  // namespace lockwell::cli
