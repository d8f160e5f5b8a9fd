#include "pkg/languages/languages.h"

#include <mutex>

namespace qel::languages {

// Tests and the entry point may both register; loading the same catalogue
// twice would only repeat its log lines.
void RegisterLanguages() {
  static std::once_flag once;
  std::call_once(once, [] { i18n::RegisterProgramCatalogue(ProgramCatalogueFiles()); });
}

}  // namespace qel::languages
