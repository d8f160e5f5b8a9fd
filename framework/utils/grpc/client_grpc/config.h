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
  // True: plaintext, no transport security. False: TLS, the backend's
  // certificate verified for the target's host name.
  bool Insecure = false;
  RetryConfig Retry;
  // With TLS: the PEM file of the CAs the backend's certificate must chain
  // to; empty: the system's trust store.
  std::string CaFile;
  // With TLS, for mutual TLS: this client's certificate chain and private
  // key, PEM; both or neither.
  std::string CertFile;
  std::string KeyFile;
};

}  // namespace qel::client_grpc
