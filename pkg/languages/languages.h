// The service's message catalogue, compiled into the binary: English and
// Simplified Chinese texts, the Traditional Chinese file being a copy of the
// Simplified one. The dev backend answers with the same texts.
//
// RegisterLanguages runs once on the start-up path, before LoadCatalogue.
#pragma once

#include "framework/i18n/i18n.h"

namespace qel::languages {

// The compiled-in catalogue files.
i18n::EmbeddedFileSet ProgramCatalogueFiles();

// Adds the program catalogue to those LoadCatalogue reads; later calls do
// nothing.
void RegisterLanguages();

}  // namespace qel::languages
