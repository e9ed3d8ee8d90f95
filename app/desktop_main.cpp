// lockwell-desktop: the window and the tray. The lean `lockwell` program starts it when it is
// run without a command; it can also be started directly (the desktop entry, a restart after an
// update).
#include "app/cli/process.h"
#include "app/serve/backend.h"
#include "app/shell/shell.h"

int main() {
  lockwell::cli::disable_core_dumps();
  return lockwell::shell::run(lockwell::shell::default_backend());
}
