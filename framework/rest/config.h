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
#include "framework/errors/error.h"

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

// Compressed answers: a body of a compressible type and at least MinBytes
// long goes out in the coding the request's Accept-Encoding prefers among
// Encodings; bodies of OffLoopBytes and more are compressed on the worker
// threads rather than on the loop.
struct CompressionConf {
  bool Enabled = true;
  int64_t MinBytes = 1024;
  int64_t OffLoopBytes = 16384;
  // The codings offered ("br", "zstd", "gzip"), the first preferred where
  // the client's weights tie.
  std::vector<std::string> Encodings = {"zstd", "br", "gzip"};
  int64_t GzipLevel = 6;
  int64_t BrotliLevel = 4;
  int64_t ZstdLevel = 3;
};

// Cross-origin requests from browsers: the origins allowed to call the API
// (exact origins such as "http://localhost:5173", or "*") and what their
// requests and preflights may carry. Off unless switched on.
struct CorsConf {
  bool Enabled = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  std::vector<std::string> AllowHeaders = {"Content-Type",  "Content-Encoding", "Accept-Language",
                                           "If-None-Match", "traceparent",      "tracestate"};
  std::vector<std::string> ExposeHeaders = {"ETag"};
  bool AllowCredentials = false;
  // How long a browser may keep a preflight's answer.
  std::chrono::nanoseconds MaxAge = std::chrono::minutes(10);
};

// Validators of GET answers: a strong ETag made from the body, and 304 for
// an If-None-Match that holds it.
struct ETagConf {
  bool Enabled = true;
};

// HTTP/2: chosen by ALPN ("h2") on the HTTPS port and spoken with prior
// knowledge ("h2c") on the plain one; a client may have at most
// MaxConcurrentStreams requests open on one connection.
struct Http2Conf {
  bool Enabled = true;
  int64_t MaxConcurrentStreams = 100;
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
  CompressionConf Compression;
  CorsConf Cors;
  ETagConf ETag;
  Http2Conf Http2;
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

// What the keys' own checks cannot see: the values of lists and how
// settings go together (the CORS origins, a coding named twice).
errors::Error CheckRestConf(const RestConf& conf);

}  // namespace qel::rest
