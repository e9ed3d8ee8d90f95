#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/secret.h"

namespace lockwell::cli {

// `lockwell run --mount PATH`: the project's .env served through a named pipe at PATH, mode
// 600, so that the child can read it as a file while the values never reach a disk. Every open
// for reading gets the whole text once (a program that reads its .env twice gets it twice):
// after each reader the pipe is replaced by a fresh one under the same name.
// The pipe is removed when the mount is destroyed. Other processes of the same user could open
// the pipe too; permission bits cannot tell the child from them.
class EnvMount {
 public:
  // Makes the pipe (nothing may exist at path: an existing file is never replaced) and starts
  // serving text on a thread of its own, which blocks every signal. Fails with one sentence.
  [[nodiscard]] static std::expected<std::unique_ptr<EnvMount>, std::string> open(
      const std::filesystem::path& path, core::SecretString text);

  // Stops serving, then removes the pipe.
  ~EnvMount();
  EnvMount(const EnvMount&) = delete;
  EnvMount& operator=(const EnvMount&) = delete;

 private:
  EnvMount(std::filesystem::path path, core::SecretString text);
  void serve();

  const std::filesystem::path path_;
  const core::SecretString text_;
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

}  // namespace lockwell::cli
