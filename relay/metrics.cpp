/*
 * Collects per-request counters and a per-route latency histogram under one mutex, and renders
 * them as Prometheus text. Each answered request calls record once. That call updates the count
 * keyed by method, route and status, the route's cumulative buckets, and the database-error
 * counter. render reads the same state under the same lock, so a scrape never sees half of a
 * request. The open-connections gauge is not stored: it is read from a callback each time render
 * runs.
 */
#include "relay/metrics.h"

#include <array>
#include <cstdio>

namespace lockwell::relay_server {
namespace {

// A method outside this set is counted as "other", so that no request can make up a label.
std::string_view known_method(std::string_view method) {
  // Any method outside this set, for example "PROPFIND", is counted as "other", so the method
  // label has at most eight values.
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                                               "PATCH", "DELETE", "OPTIONS"};
  for (std::string_view known : kMethods) {
    if (known == method) return known;
  }
  return "other";
}

// "%.9g" prints bucket bounds and sums without trailing zeros: 0.0025 stays "0.0025", 1.0 becomes
// "1" and 5.0 becomes "5". 32 characters hold any such value, exponent included.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

void Metrics::record(std::string_view method, std::string_view route, int status, double seconds,
                     bool database_error) {
  std::lock_guard lock(mutex_);
  ++requests_[{std::string(known_method(method)), std::string(route), status}];
  Latency& latency = latency_[std::string(route)];
  // Buckets are cumulative, as the histogram format expects: every bucket whose bound is at least
  // the duration counts it. For example, 0.003 s increments the buckets from 0.005 to 5.0, ten of
  // the twelve. A request taking 7 s increments none and shows only in the +Inf bucket, through
  // count.
  for (std::size_t i = 0; i < std::size(kBuckets); ++i) {
    if (seconds <= kBuckets[i]) ++latency.buckets[i];
  }
  ++latency.count;
  latency.sum += seconds;
  if (database_error) ++database_errors_;
}

void Metrics::set_open_connections(std::function<std::size_t()> source) {
  std::lock_guard lock(mutex_);
  open_connections_ = std::move(source);
}

std::string Metrics::render() const {
  std::lock_guard lock(mutex_);
  std::string out;
  out += "# HELP lockwell_relay_requests_total Requests answered, by method, route and status.\n";
  out += "# TYPE lockwell_relay_requests_total counter\n";
  // std::map iterates in key order, so the lines come out sorted and in the same order on every
  // scrape.
  for (const auto& [key, count] : requests_) {
    const auto& [method, route, status] = key;
    out += "lockwell_relay_requests_total{method=\"" + method + "\",route=\"" + route +
           "\",status=\"" + std::to_string(status) + "\"} " + std::to_string(count) + "\n";
  }
  out +=
      "# HELP lockwell_relay_request_duration_seconds Time from a request's headers to its "
      "answer.\n";
  out += "# TYPE lockwell_relay_request_duration_seconds histogram\n";
  for (const auto& [route, latency] : latency_) {
    const std::string label = "route=\"" + route + "\"";
    for (std::size_t i = 0; i < std::size(kBuckets); ++i) {
      out += "lockwell_relay_request_duration_seconds_bucket{" + label + ",le=\"" +
             number(kBuckets[i]) + "\"} " + std::to_string(latency.buckets[i]) + "\n";
    }
    // Every recorded request increments count, so the +Inf bucket is count itself.
    out += "lockwell_relay_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
           std::to_string(latency.count) + "\n";
    out +=
        "lockwell_relay_request_duration_seconds_sum{" + label + "} " + number(latency.sum) + "\n";
    out += "lockwell_relay_request_duration_seconds_count{" + label + "} " +
           std::to_string(latency.count) + "\n";
  }
  out += "# HELP lockwell_relay_open_connections Client connections open now.\n";
  out += "# TYPE lockwell_relay_open_connections gauge\n";
  // Until set_open_connections is called there is no source, and the gauge reads 0.
  out += "lockwell_relay_open_connections " +
         std::to_string(open_connections_ ? open_connections_() : 0) + "\n";
  out +=
      "# HELP lockwell_relay_database_errors_total Answers reporting the database failing, "
      "unreachable or too busy.\n";
  out += "# TYPE lockwell_relay_database_errors_total counter\n";
  out += "lockwell_relay_database_errors_total " + std::to_string(database_errors_) + "\n";
  return out;
}

}  // namespace lockwell::relay_server
