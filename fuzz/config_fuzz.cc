// The configuration loader: a file in JSON, YAML or TOML read into the data
// model and then through the service's whole schema.
//
// Input: line 1 the format ("json", "yaml" or "toml"), then the file.

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/qel-bff-api/internal/config/config.h"
#include "framework/conf/conf.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  std::string_view in = fuzz::AsText(data, size);
  std::string path = "fuzz." + std::string(fuzz::NextLine(in));
  errors::Result<boost::json::value> root = conf::Parse(std::string(in), path);
  if (root.error) return 0;
  app::config::Config config;
  (void)app::config::ConfigSchema().Read(root.value, config);
  return 0;
}
