/*
 * Sets out how a REST service's settings are named, defaulted and limited, and then checks the
 * rules that one setting's row does not carry. RestConfSchema ties setting names to members of
 * RestConf and its nested blocks, building the inner blocks first and joining them into the outer
 * one. CheckRestConf works on a RestConf that is already filled, so it belongs after loading, and
 * it answers the first broken rule it meets. The functions share no changing state: the schema is
 * built once and handed out as const.
 */
#include "framework/rest/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <string_view>

namespace qel::rest {

// The schema is built by the lambda on the first call and kept in a function-local static, which
// C++ initialises once even when several threads arrive together. Callers share that one object by
// reference.
const conf::Schema<RestConf>& RestConfSchema() {
  static const conf::Schema<RestConf> schema = [] {
    // Defaults are written as text whatever the member holds: a word, a number, a switch or a
    // list. A value with a fixed set of choices must have its default among them, as "console" is
    // here.
    conf::Schema<LogConf> log;
    log.Field("ServiceName", &LogConf::ServiceName, conf::Optional())
        .Field("Mode", &LogConf::Mode,
               conf::Default("console").OneOf({"console", "file", "volume"}))
        .Field("Encoding", &LogConf::Encoding, conf::Default("json").OneOf({"json", "plain"}))
        .Field("TimeFormat", &LogConf::TimeFormat, conf::Optional())
        .Field("Path", &LogConf::Path, conf::Default("logs"))
        .Field("Level", &LogConf::Level,
               conf::Default("info").OneOf({"debug", "info", "error", "severe"}))
        .Field("MaxContentLength", &LogConf::MaxContentLength, conf::Optional())
        .Field("Compress", &LogConf::Compress, conf::Optional())
        .Field("Stat", &LogConf::Stat, conf::Default("true"))
        .Field("KeepDays", &LogConf::KeepDays, conf::Optional())
        .Field("StackCooldownMillis", &LogConf::StackCooldownMillis, conf::Default("100"))
        .Field("MaxBackups", &LogConf::MaxBackups, conf::Default("0"))
        .Field("MaxSize", &LogConf::MaxSize, conf::Default("0"))
        .Field("Rotation", &LogConf::Rotation, conf::Default("daily").OneOf({"daily", "size"}));

    conf::Schema<PrivateKeyConf> private_key;
    private_key.Field("Fingerprint", &PrivateKeyConf::Fingerprint)
        .Field("KeyFile", &PrivateKeyConf::KeyFile);
    conf::Schema<SignatureConf> signature;
    // PrivateKeys is a list whose entries follow the private_key schema, so that schema has to be
    // filled before this one refers to it.
    signature.Field("Strict", &SignatureConf::Strict, conf::Default("false"))
        .Field("Expiry", &SignatureConf::Expiry, conf::Default("1h"))
        .List("PrivateKeys", &SignatureConf::PrivateKeys, private_key, conf::Optional());

    conf::Schema<MiddlewaresConf> middlewares;
    // Each switch defaults to true, so a configuration only needs to name the middlewares it turns
    // off.
    middlewares.Field("Trace", &MiddlewaresConf::Trace, conf::Default("true"))
        .Field("Log", &MiddlewaresConf::Log, conf::Default("true"))
        .Field("Prometheus", &MiddlewaresConf::Prometheus, conf::Default("true"))
        .Field("MaxConns", &MiddlewaresConf::MaxConns, conf::Default("true"))
        .Field("Breaker", &MiddlewaresConf::Breaker, conf::Default("true"))
        .Field("Shedding", &MiddlewaresConf::Shedding, conf::Default("true"))
        .Field("Timeout", &MiddlewaresConf::Timeout, conf::Default("true"))
        .Field("Recover", &MiddlewaresConf::Recover, conf::Default("true"))
        .Field("Metrics", &MiddlewaresConf::Metrics, conf::Default("true"))
        .Field("MaxBytes", &MiddlewaresConf::MaxBytes, conf::Default("true"))
        .Field("Gunzip", &MiddlewaresConf::Gunzip, conf::Default("true"));

    conf::Schema<CompressionConf> compression;
    // The level ranges stay within what each codec takes: gzip's starts at 1 because zlib's level
    // 0 stores without compressing. Encodings carries only a default here; its names are checked
    // in CheckRestConf, so a new coding has to be added there too.
    compression.Field("Enabled", &CompressionConf::Enabled, conf::Default("true"))
        .Field("MinBytes", &CompressionConf::MinBytes, conf::Default("1024").InRange("[0:]"))
        .Field("OffLoopBytes", &CompressionConf::OffLoopBytes,
               conf::Default("16384").InRange("[0:]"))
        .Field("Encodings", &CompressionConf::Encodings, conf::Default(R"(["zstd", "br", "gzip"])"))
        .Field("GzipLevel", &CompressionConf::GzipLevel, conf::Default("6").InRange("[1:9]"))
        .Field("BrotliLevel", &CompressionConf::BrotliLevel, conf::Default("4").InRange("[0:11]"))
        .Field("ZstdLevel", &CompressionConf::ZstdLevel, conf::Default("3").InRange("[1:19]"));

    conf::Schema<CorsConf> cors;
    // List defaults are JSON arrays held in raw strings. The one for AllowHeaders is two adjacent
    // literals that the compiler joins, so the comma between the elements must stay on one side of
    // the split.
    cors.Field("Enabled", &CorsConf::Enabled, conf::Default("false"))
        .Field("AllowOrigins", &CorsConf::AllowOrigins, conf::Optional())
        .Field("AllowMethods", &CorsConf::AllowMethods,
               conf::Default(R"(["GET", "POST", "PUT", "PATCH", "DELETE"])"))
        .Field("AllowHeaders", &CorsConf::AllowHeaders,
               conf::Default(R"(["Content-Type", "Content-Encoding", "Accept-Language",)"
                             R"( "If-None-Match", "traceparent", "tracestate"])"))
        .Field("ExposeHeaders", &CorsConf::ExposeHeaders, conf::Default(R"(["ETag"])"))
        .Field("AllowCredentials", &CorsConf::AllowCredentials, conf::Default("false"))
        .Field("MaxAge", &CorsConf::MaxAge, conf::Default("10m").InRange("[0s:24h]"));

    conf::Schema<ETagConf> etag;
    etag.Field("Enabled", &ETagConf::Enabled, conf::Default("true"));

    conf::Schema<Http2Conf> http2;
    // The range starts at 1 because in HTTP/2 a limit of zero streams lets the peer open none.
    http2.Field("Enabled", &Http2Conf::Enabled, conf::Default("true"))
        .Field("MaxConcurrentStreams", &Http2Conf::MaxConcurrentStreams,
               conf::Default("100").InRange("[1:10000]"));

    conf::Schema<PrometheusConf> prometheus;
    prometheus.Field("Host", &PrometheusConf::Host, conf::Optional())
        .Field("Port", &PrometheusConf::Port, conf::Default("9101"))
        .Field("Path", &PrometheusConf::Path, conf::Default("/metrics"));

    conf::Schema<TelemetryConf> telemetry;
    telemetry.Field("Name", &TelemetryConf::Name, conf::Optional())
        .Field("Endpoint", &TelemetryConf::Endpoint, conf::Optional())
        .Field("Sampler", &TelemetryConf::Sampler, conf::Default("1.0"))
        .Field("Batcher", &TelemetryConf::Batcher,
               conf::Default("jaeger").OneOf({"jaeger", "zipkin", "otlpgrpc", "otlphttp", "file"}))
        .Field("OtlpHeaders", &TelemetryConf::OtlpHeaders, conf::Optional())
        .Field("OtlpHttpPath", &TelemetryConf::OtlpHttpPath, conf::Optional())
        .Field("Disabled", &TelemetryConf::Disabled, conf::Optional());

    conf::Schema<DevServerConf> dev_server;
    dev_server.Field("Enabled", &DevServerConf::Enabled, conf::Default("true"))
        .Field("Host", &DevServerConf::Host, conf::Optional())
        .Field("Port", &DevServerConf::Port, conf::Default("6060"))
        .Field("MetricsPath", &DevServerConf::MetricsPath, conf::Default("/metrics"))
        .Field("HealthPath", &DevServerConf::HealthPath, conf::Default("/healthz"))
        .Field("EnableMetrics", &DevServerConf::EnableMetrics, conf::Default("true"))
        .Field("EnablePprof", &DevServerConf::EnablePprof, conf::Default("true"))
        .Field("DrainDelay", &DevServerConf::DrainDelay, conf::Default("0s"));

    conf::Schema<RestConf> rest;
    // Timeout is a bare number of milliseconds, as its upper bound of one day shows: 24 * 60 * 60
    // * 1000 = 86400000, so the default 3000 is three seconds. MaxBytes defaults to 1024 * 1024.
    // CpuThreshold's range is half open: 999 is the highest whole number it takes.
    rest.Field("Name", &RestConf::Name)
        .Field("Host", &RestConf::Host, conf::Default("0.0.0.0"))
        .Field("Port", &RestConf::Port, conf::Required().InRange("[0:65535]"))
        .Field("CertFile", &RestConf::CertFile, conf::Optional())
        .Field("KeyFile", &RestConf::KeyFile, conf::Optional())
        .Field("Verbose", &RestConf::Verbose, conf::Optional())
        .Field("MaxConns", &RestConf::MaxConns, conf::Default("10000"))
        .Field("MaxBytes", &RestConf::MaxBytes, conf::Default("1048576"))
        // A day at most: any deadline made from it stays far from overflow.
        .Field("Timeout", &RestConf::Timeout, conf::Default("3000").InRange("[0:86400000]"))
        .Field("CpuThreshold", &RestConf::CpuThreshold, conf::Default("900").InRange("[0:1000)"))
        .Block("Signature", &RestConf::Signature, signature, conf::Optional())
        .Block("Middlewares", &RestConf::Middlewares, middlewares)
        .Block("Compression", &RestConf::Compression, compression, conf::Optional())
        .Block("Cors", &RestConf::Cors, cors, conf::Optional())
        .Block("ETag", &RestConf::ETag, etag, conf::Optional())
        .Block("Http2", &RestConf::Http2, http2, conf::Optional())
        .Field("TraceIgnorePaths", &RestConf::TraceIgnorePaths, conf::Optional())
        .Field("Mode", &RestConf::Mode,
               conf::Default("pro").OneOf({"dev", "test", "rt", "pre", "pro"}))
        .Field("MetricsUrl", &RestConf::MetricsUrl, conf::Optional())
        .Block("Prometheus", &RestConf::Prometheus, prometheus, conf::Optional())
        .Block("Telemetry", &RestConf::Telemetry, telemetry, conf::Optional())
        .Block("DevServer", &RestConf::DevServer, dev_server, conf::Optional())
        .Block("Log", &RestConf::Log, log);
    return rest;
  }();
  return schema;
}

namespace {

// An origin as browsers send it: scheme, host and port only, in lower case.
bool IsOrigin(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  // The parse result is tested first, since a failed one holds no URL to read. "localhost:3000"
  // does parse, with "localhost" as its scheme, and is turned away here.
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return false;
  if (url->has_userinfo() || !url->encoded_path().empty() || url->has_query()) return false;
  if (url->encoded_host().empty()) return false;
  // The raw text is searched, since parsing accepts capitals in a host. Taking unsigned char
  // matters: std::isupper is undefined for negative values, which a plain char can hold.
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return std::isupper(c); });
}

}  // namespace

// Codings are checked before origins, and both whether or not their block is enabled. Empty lists
// pass.
errors::Error CheckRestConf(const RestConf& c) {
  // A refused coding "lz4" reads: invalid setting Compression.Encodings: "lz4" is not one of br,
  // zstd, gzip.
  auto refuse = [](std::string_view setting, std::string_view value, std::string_view why) {
    return errors::Error::New(fmt::format("invalid setting {}: \"{}\" {}", setting, value, why));
  };
  const std::vector<std::string>& codings = c.Compression.Encodings;
  for (auto it = codings.begin(); it != codings.end(); ++it) {
    if (*it != "br" && *it != "zstd" && *it != "gzip") {
      return refuse("Compression.Encodings", *it, "is not one of br, zstd, gzip");
    }
    // Only the entries before this one are searched, and std::find answers `it` itself when none
    // matches. For br, gzip, br the third entry finds the first, so it is refused.
    if (std::find(codings.begin(), it, *it) != it) {
      return refuse("Compression.Encodings", *it, "is named twice");
    }
  }
  for (const std::string& origin : c.Cors.AllowOrigins) {
    // The wildcard is handled before IsOrigin, which would refuse it because "*" is no URL.
    if (origin == "*") {
      // Browsers refuse a credentialed answer to any origin; answering each
      // origin with itself instead would let every site act as the user.
      if (c.Cors.AllowCredentials) {
        return refuse("Cors.AllowOrigins", origin,
                      "cannot go with AllowCredentials; name the origins");
      }
      // Entries after the wildcard are still checked.
      continue;
    }
    if (!IsOrigin(origin)) {
      return refuse("Cors.AllowOrigins", origin,
                    "is not an origin (scheme://host[:port] in lower case, no path)");
    }
  }
  return errors::Error();
}

}  // namespace qel::rest
