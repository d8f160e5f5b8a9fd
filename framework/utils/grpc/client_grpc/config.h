// Connection settings of a gRPC client of any backend service: where it
// connects and how its calls retry while the connection is down.
//
// Plain values, filled once from the configuration and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qel::client_grpc {

struct RetryConfig {
  // Attempts per call; fewer than one still makes one attempt.
  int64_t Retries = 0;
  // Pause before the next attempt.
  std::chrono::nanoseconds Interval{0};
};

struct Config {
  // Carried in the settings, not otherwise used.
  std::string Name;
  std::string Target;
  // Only plaintext connections are built; false refuses to build a client.
  bool Insecure = false;
  RetryConfig Retry;
};

}  // namespace qel::client_grpc
