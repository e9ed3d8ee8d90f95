#pragma once

namespace lockwell::shell {

// Keeps secrets out of core files: no core dump, and the process is not dumpable (which also
// keeps other processes of the same user from attaching to it). Call once, early.
void disable_core_dumps();

}  // namespace lockwell::shell
