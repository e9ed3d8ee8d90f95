/*
 * Turns off core dumps and makes the process not dumpable, ignoring failures.
 */
#include "app/cli/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace lockwell::cli {

void disable_core_dumps() {
  rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace lockwell::cli
