#include "app/serve/backend.h"

#include "app/update/restart.h"

namespace lockwell::shell {

Backend default_backend() {
  Backend backend;
  backend.dispatch = [](std::string_view name, const nlohmann::json& args) {
    return commands::dispatch(name, args);
  };
  backend.runs_on = [](std::string_view name) { return commands::runs_on(name); };
  backend.restart_requested = [] { return update::restart_requested(); };
  // restart_now() returns only when exec failed; the running process then carries on.
  backend.restart = [] { (void)update::restart_now(); };
  return backend;
}

}  // namespace lockwell::shell
