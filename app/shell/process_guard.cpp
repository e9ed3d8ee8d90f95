/*
 * Zeroes the core-file size limit, then clears the process's dumpable flag.
 */
#include "app/shell/process_guard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace lockwell::shell {

void disable_core_dumps() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace lockwell::shell
