#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/cli/subcommands.h"
#include "app/commands/dispatcher.h"
#include "core/secret.h"

namespace lockwell::cli {
namespace {

// Arguments may carry a value being set; a value the relay accepts fits many times over, even
// with every character escaped.
constexpr std::size_t kMaxStdinArguments = 4 * 1024 * 1024;
constexpr std::string_view kFromStdin = "-";

struct CallOptions {
  std::string command;
  std::string arguments;
  bool arguments_given = false;
};

// The whole of standard input, in a buffer that wipes itself: arguments read there are the way
// to pass a secret without leaving it in the process list or the shell's history.
std::expected<core::SecretString, std::string> read_stdin() {
  core::SecretString text;
  std::size_t used = 0;
  for (;;) {
    if (text.size() - used < 4096) text.resize(std::max<std::size_t>(text.size() * 2, 8192));
    const ssize_t n = ::read(STDIN_FILENO, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(std::string("Could not read the arguments from standard input: ") +
                             std::strerror(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > kMaxStdinArguments) {
      return std::unexpected(std::string("The arguments on standard input are larger than 4 MiB."));
    }
  }
  text.resize(used);
  return text;
}

// Overwrites every string inside value: the arguments may hold a value being set.
void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    core::wipe(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_strings(element);
  }
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

int call(const CallOptions& options) {
  // "-" asks for standard input; so does no argument at all when input is piped or redirected
  // (a closed standard input is neither, and means no arguments).
  const bool stdin_open = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
  const bool from_stdin = options.arguments_given ? options.arguments == kFromStdin
                                                  : stdin_open && ::isatty(STDIN_FILENO) == 0;
  core::SecretString piped;
  std::string_view text = options.arguments;
  if (from_stdin) {
    auto read = read_stdin();
    if (!read) {
      std::cerr << read.error() << '\n';
      return 1;
    }
    piped = std::move(*read);
    text = piped.view();
  }

  nlohmann::json args;  // null: no arguments
  if (!blank(text)) {
    args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) {
      // The parser's own message would quote the text around the fault, which may be a secret
      // value being set.
      std::cerr << "The arguments are not valid JSON.\n";
      return 1;
    }
  }
  commands::CommandResult answer = commands::dispatch(options.command, args);
  wipe_strings(args);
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
  CLI::Option* arguments = sub->add_option(
      "arguments", options->arguments,
      "Arguments as one JSON object; \"-\" (or none, with standard input not a terminal) reads "
      "them from standard input");
  sub->callback([options, arguments, &exit_code] {
    options->arguments_given = arguments->count() > 0;
    exit_code = call(*options);
  });
}

}  // namespace lockwell::cli
