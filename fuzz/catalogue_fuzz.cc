// The catalogue loader and its templates: a catalogue file parsed as the
// service parses files of its languages directory, and every text it holds
// rendered with template data.
//
// Input: line 1 the file name ("locale.zh-CN.toml"), then the file.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "framework/i18n/internal.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::i18n;
  std::string_view in = qel::fuzz::AsText(data, size);
  std::string_view name = qel::fuzz::NextLine(in);
  qel::errors::Result<internal::CatalogueFile> file = internal::ParseCatalogueFile(name, in);
  if (file.error) return 0;
  const std::map<std::string, std::string, std::less<>> values = {
      {"Name", "x"}, {"Count", "3"}, {"Address", ":8080"}};
  internal::Catalogue catalogue;
  for (const auto& [id, message] : file.value.messages) {
    for (const auto& [keyword, form] : message.forms) {
      std::string out;
      form.Execute(values, out);
    }
  }
  catalogue.Add(std::move(file.value));
  (void)catalogue.Finish();
  return 0;
}
