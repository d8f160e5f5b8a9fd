// The whole configuration of the process and its loader: the HTTP server
// settings, the backend client block, the ping period and the default language.
//
// Filled once at start and only read afterwards, so any thread may read it.
#pragma once

#include <chrono>
#include <string>

#include "framework/conf/conf.h"
#include "framework/errors/error.h"
#include "framework/rest/config.h"
#include "pkg/client/cascading/config.h"

namespace qel::app::config {

struct Config {
  // Keys at the top level of the file, beside the program's own keys.
  rest::RestConf Rest;
  // Key `cascading-grpc`.
  cascading::Config CascadingClient;
  // Key `ping-client-interval`: the period of the backend ping loop.
  std::chrono::nanoseconds PingClientInterval = std::chrono::seconds(10);
  // Key `lang`: one language tag or an Accept-Language list.
  std::string DefaultLanguage;
  // Key `OpenApi`: serve the API document at /openapi.json (on by default).
  bool OpenApi = true;
  // Key `Console`: serve the browser console at /console/ (off by default).
  bool Console = false;
};

// The keys, defaults and checks of the whole file.
const conf::Schema<Config>& ConfigSchema();

// Reads the file at `path` (JSON, YAML or TOML by its extension).
errors::Result<Config> Load(const std::string& path);

}  // namespace qel::app::config
