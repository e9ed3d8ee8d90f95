#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace lockwell::relay_server {

// Counters for `GET /metrics`, rendered in the Prometheus text format. Labels are only ever a
// method from a fixed set, a route pattern of the route table ("/projects/{id}/keys", "-" when
// none matched) and a status: no id, email, name or token can reach them. Thread-safe.
class Metrics {
 public:
  // One answered request. database_error: the answer reports the database failing or too busy.
  void record(std::string_view method, std::string_view route, int status, double seconds,
              bool database_error);
  // Where the number of open connections comes from (read when rendering).
  void set_open_connections(std::function<std::size_t()> source);

  std::string render() const;

  // Upper bounds of the latency histogram's buckets, in seconds.
  static constexpr double kBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                        0.1,   0.25,   0.5,   1.0,  2.5,   5.0};

 private:
  struct Latency {
    std::uint64_t buckets[std::size(kBuckets)] = {};
    std::uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, int>, std::uint64_t> requests_;  // guarded
  std::map<std::string, Latency> latency_;                                       // by route
  std::uint64_t database_errors_ = 0;                                            // guarded
  std::function<std::size_t()> open_connections_;                                // guarded
};

}  // namespace lockwell::relay_server
