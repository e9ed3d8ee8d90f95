/*
 * Turns off core dumps, then runs the command line with the arguments.
 */
#include "app/cli/cli.h"
#include "app/cli/process.h"

int main(int argc, char** argv) {
  lockwell::cli::disable_core_dumps();
  return lockwell::cli::run(argc, argv);
}
