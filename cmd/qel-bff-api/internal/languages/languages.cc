/*
 * Registers the program's own catalogue files with the i18n framework.
 */
#include "cmd/qel-bff-api/internal/languages/languages.h"

namespace qel::app::languages {

void RegisterLanguages() { i18n::RegisterProgramCatalogue(ProgramCatalogueFiles()); }

}  // namespace qel::app::languages
