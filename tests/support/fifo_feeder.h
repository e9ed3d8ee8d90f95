#pragma once

#include <filesystem>
#include <string>
#include <thread>

namespace lockwell::test {

// A FIFO at a path, with a writer thread that waits for a reader, writes the bytes and closes.
// Code that reads the path as if it were a regular file (a blocking open and read) receives the
// bytes and then end of file, so a test sees the fault in what that code returns rather than
// in a hang. Code that refuses the FIFO without a blocking open leaves the writer waiting; the
// destructor then opens the read end itself, without blocking, so the writer always finishes
// (the path must still name the FIFO by then). Owned by one test thread.
class FifoFeeder {
 public:
  // Makes the FIFO (throws std::runtime_error when it cannot) and starts the writer.
  FifoFeeder(std::filesystem::path path, std::string bytes);
  ~FifoFeeder();
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::thread writer_;
};

}  // namespace lockwell::test
