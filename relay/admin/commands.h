#pragma once

#include <cstdio>

namespace lockwell::relay_server {

// The administrative subcommands of lockwell-relay, each a whole run of the program: argv is
// main's (argv[1] is the subcommand's name), the answer is the process's exit code. Results go
// to out, errors to err; neither ever holds a database URL (it may carry a password).

// `lockwell-relay migrate --from sqlite:PATH --to postgresql://...`: copies and verifies, then
// prints the rows per table and the digest. 0 when the copy is committed and verified; 1 when
// it failed; for --help or wrong arguments, the argument parser's code (0 for help).
[[nodiscard]] int run_migrate_command(int argc, char** argv, std::FILE* out = stdout,
                                      std::FILE* err = stderr);

// `lockwell-relay backup PATH`: copies the SQLite database the options name. 0 when the copy is
// in place; 1 when it failed; 2 for a PostgreSQL database (backed up with its own tools); for
// --help or wrong arguments, the argument parser's code (0 for help).
[[nodiscard]] int run_backup_command(int argc, char** argv, std::FILE* out = stdout,
                                     std::FILE* err = stderr);

}  // namespace lockwell::relay_server
