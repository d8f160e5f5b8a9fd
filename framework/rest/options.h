// The server's limits that are not settings of the file (tests shorten
// them), with their production values. Plain values, read-only once the
// server is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qel::rest {

// Limits that are not settings of the file; tests shorten them.
struct ServerOptions {
  // Waiting for the first byte of a connection's (next) request.
  std::chrono::milliseconds idle_timeout{60000};
  // The whole TLS handshake of an HTTPS connection, from its accept.
  std::chrono::milliseconds handshake_timeout{10000};
  // Reading a request's line and headers once its first byte has come.
  std::chrono::milliseconds header_timeout{10000};
  // Reading one request's body.
  std::chrono::milliseconds read_timeout{30000};
  // Writing one answer.
  std::chrono::milliseconds write_timeout{30000};
  // Longest wait for running requests when stopping; zero means the larger of
  // 5 seconds and Timeout + 1 second.
  std::chrono::milliseconds shutdown_timeout{0};
  // Largest request line plus headers; larger requests get 431.
  uint32_t max_header_bytes = 64 * 1024;
  // Largest gzip request body once decoded when MaxBytes does not bound it
  // (switched off); larger ones get 413. A few kilobytes of gzip can decode
  // to gigabytes.
  uint64_t max_decoded_body_bytes = 64 << 20;
  // Threads that run the event loop; zero means one per core.
  unsigned threads = 0;
  // Connections open at once, idle ones included; more are answered 503 and
  // closed. Zero means what the open-files limit (raised to its hard limit at
  // start) leaves after a reserve for files and backend connections.
  size_t max_connections = 0;
  // Period of the statistics line (Log.Stat) and of the MetricsUrl report.
  std::chrono::milliseconds stat_interval{60000};
  // Load shedding reads the CPU use this often, through `cpu_usage` (in
  // thousandths; tests give a simulated reading) or ReadCpuUse when empty.
  std::chrono::milliseconds cpu_sample_interval{250};
  std::function<int64_t()> cpu_usage{};
  // This server is itself an operators' endpoint (metrics, diagnostics): it
  // sets up no log, counts no requests and starts no endpoints of its own.
  bool endpoint = false;
};

}  // namespace qel::rest
