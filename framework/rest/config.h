// Settings of the HTTP server: listening, request limits, logging and the
// switches of the server's request pipeline, with the keys of the
// configuration file.
//
// Plain values, filled once from the configuration and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/conf/conf.h"

namespace qel::rest {

struct LogConf {
  // Written on every line; the server's Name when empty.
  std::string ServiceName;
  std::string Mode = "console";
  std::string Encoding = "json";
  std::string TimeFormat;
  std::string Path = "logs";
  std::string Level = "info";
  int64_t MaxContentLength = 0;
  bool Compress = false;
  bool Stat = true;
  int64_t KeepDays = 0;
  int64_t StackCooldownMillis = 100;
  int64_t MaxBackups = 0;
  int64_t MaxSize = 0;
  std::string Rotation = "daily";
};

struct PrivateKeyConf {
  std::string Fingerprint;
  std::string KeyFile;
};

struct SignatureConf {
  bool Strict = false;
  std::chrono::nanoseconds Expiry = std::chrono::hours(1);
  std::vector<PrivateKeyConf> PrivateKeys;
};

// Switches of the request pipeline; each stage is on unless switched off.
struct MiddlewaresConf {
  bool Trace = true;
  bool Log = true;
  bool Prometheus = true;
  bool MaxConns = true;
  bool Breaker = true;
  bool Shedding = true;
  bool Timeout = true;
  bool Recover = true;
  bool Metrics = true;
  bool MaxBytes = true;
  bool Gunzip = true;
};

struct PrometheusConf {
  std::string Host;
  int64_t Port = 9101;
  std::string Path = "/metrics";
};

struct TelemetryConf {
  std::string Name;
  std::string Endpoint;
  double Sampler = 1.0;
  std::string Batcher = "jaeger";
  std::map<std::string, std::string> OtlpHeaders;
  std::string OtlpHttpPath;
  bool Disabled = false;
};

struct DevServerConf {
  bool Enabled = true;
  std::string Host;
  int64_t Port = 6060;
  std::string MetricsPath = "/metrics";
  std::string HealthPath = "/healthz";
  bool EnableMetrics = true;
  bool EnablePprof = true;
  // After the stop signal, how long the server still accepts and serves
  // while HealthPath answers 503, so a load balancer that polls it takes
  // the instance out before it stops accepting. Zero: it stops at once.
  std::chrono::nanoseconds DrainDelay{0};
};

struct RestConf {
  std::string Name;
  std::string Host = "0.0.0.0";
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  bool Verbose = false;
  // Most requests served at once; more are refused with 503.
  int64_t MaxConns = 10000;
  // Largest request body in bytes; a larger one is refused with 413.
  int64_t MaxBytes = 1048576;
  // Time limit of one request in milliseconds.
  int64_t Timeout = 3000;
  int64_t CpuThreshold = 900;
  SignatureConf Signature;
  MiddlewaresConf Middlewares;
  std::vector<std::string> TraceIgnorePaths;
  std::string Mode = "pro";
  std::string MetricsUrl;
  PrometheusConf Prometheus;
  TelemetryConf Telemetry;
  DevServerConf DevServer;
  LogConf Log;
};

// The keys, defaults, options and ranges of the server settings.
const conf::Schema<RestConf>& RestConfSchema();

}  // namespace qel::rest
