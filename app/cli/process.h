#pragma once

namespace lockwell::cli {

// Keeps secrets out of core files: no core dump (RLIMIT_CORE 0) and a process that is not
// dumpable, which also stops other processes of the same user from attaching to it. Call once,
// first thing in main(). Failures are ignored: there is nothing better to do than run on.
void disable_core_dumps();

}  // namespace lockwell::cli
