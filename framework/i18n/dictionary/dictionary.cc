/*
 * Pairs the ids of common service messages with their English default texts. Each function only
 * builds a text; the catalogue is consulted when it is rendered. An id must equal its catalogue
 * key, or the default text shows instead.
 */
#include "framework/i18n/dictionary/dictionary.h"

namespace qel::i18n::dictionary {

LocalizedText ServerInternalError() {
  return NewLocalizedText("ServerInternalError", WithDefaultText("server internal error"));
}

LocalizedText Succeed() { return NewLocalizedText("Succeed", WithDefaultText("succeed")); }

LocalizedText DatabaseOperationError() {
  return NewLocalizedText("DatabaseOperationError", WithDefaultText("database operation failed"));
}

LocalizedText NoAccessPermissionError() {
  return NewLocalizedText("NoAccessPermissionError", WithDefaultText("no access permission"));
}

LocalizedText UnimplementedMethodError() {
  return NewLocalizedText("UnimplementedMethodError", WithDefaultText("unimplemented method"));
}

}  // namespace qel::i18n::dictionary
