/*
 * Ties the keys of the configuration file to the members of Config and loads a file through that
 * table. Load first lets conf::Load fill the value under the schema's rules, and runs
 * rest::CheckRestConf on the server settings only if that gave no error.
 */
#include "cmd/qel-bff-api/internal/config/config.h"

namespace qel::app::config {

const conf::Schema<Config>& ConfigSchema() {
  // Built on the first call and shared afterwards; C++ makes this initialization safe between
  // threads. Blocks are described from the inside out, since each parent takes its finished child.
  static const conf::Schema<Config> schema = [] {
    conf::Schema<client_grpc::RetryConfig> retry;
    retry.Field("retries", &client_grpc::RetryConfig::Retries)
        .Field("interval", &client_grpc::RetryConfig::Interval,
               conf::Required().InRange("[0s:24h]"));
    conf::Schema<client_grpc::Config> client;
    client.Field("name", &client_grpc::Config::Name)
        .Field("target", &client_grpc::Config::Target)
        .Field("insecure", &client_grpc::Config::Insecure)
        .Block("retry", &client_grpc::Config::Retry, retry)
        .Field("CaFile", &client_grpc::Config::CaFile, conf::Optional())
        .Field("CertFile", &client_grpc::Config::CertFile, conf::Optional())
        .Field("KeyFile", &client_grpc::Config::KeyFile, conf::Optional());
    conf::Schema<cascading::Config> cascading;
    // Inline adds no level of its own: the target is found at cascading-grpc.target, beside the
    // two size limits.
    cascading.Inline(&cascading::Config::Client, client)
        .Field("MaxCallRecvMsgSize", &cascading::Config::MaxCallRecvMsgSize)
        .Field("MaxCallSendMsgSize", &cascading::Config::MaxCallSendMsgSize);
    conf::Schema<Config> config;
    config.Inline(&Config::Rest, rest::RestConfSchema())
        .Block("cascading-grpc", &Config::CascadingClient, cascading)
        .Field("ping-client-interval", &Config::PingClientInterval,
               conf::Default("10s").Positive().InRange("(0s:24h]"))
        .Field("lang", &Config::DefaultLanguage)
        .Field("OpenApi", &Config::OpenApi, conf::Default("true"))
        .Field("Console", &Config::Console, conf::Default("false"));
    return config;
  }();
  return schema;
}

errors::Result<Config> Load(const std::string& path) {
  errors::Result<Config> result;
  // Callers must look at the error before they use the value.
  result.error = conf::Load(path, result.value, ConfigSchema());
  if (!result.error) result.error = rest::CheckRestConf(result.value.Rest);
  return result;
}

}  // namespace qel::app::config
