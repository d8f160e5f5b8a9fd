// Accept-Language matching: the header value parsed, matched against the
// loaded catalogue and used to render texts, with plural counts and nested
// texts, as the envelope writer does for each request.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/i18n/i18n.h"
#include "framework/i18n/internal.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (qel::i18n::LoadCatalogue("/nonexistent/languages")) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::i18n;
  std::string value(qel::fuzz::AsText(data, size));
  std::vector<icu::Locale> locales = internal::ParseAcceptLanguage(value);
  if (locales.size() > internal::kMaxAcceptLanguageEntries) abort();
  const std::vector<std::string> languages = {value};
  NewLocalizedText("TooLong", WithPluralCount(static_cast<int64_t>(size))).Render(languages);
  NewLocalizedText("ServerStartWithListenAddr",
                   WithTemplateData({{"Addr", NewLocalizedText("TooShort", WithPluralCount(1))}}))
      .Render(languages);
  return 0;
}
