/*
 * Registers the program's codes with the code dictionary and maps backend codes onto them. The
 * table expands from QEL_PROGRAM_CODES, so a code added there is registered without an edit here.
 */
#include "cmd/qel-bff-api/internal/entity/codes.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "framework/i18n/i18n.h"

namespace qel::app::entity {
namespace {

struct ProgramCode {
  ErrorCode code;
  const char* key;
};

constexpr ProgramCode kProgramCodes[] = {
#define QEL_PROGRAM_CODE_ENTRY(name, value) {k##name, #name},
    QEL_PROGRAM_CODES(QEL_PROGRAM_CODE_ENTRY)
#undef QEL_PROGRAM_CODE_ENTRY
};

// Must match the mirrored range: backend code 35 becomes 200000 + 35 = 200035, whereas letting 36
// through would give a proxy route's code.
constexpr int32_t kLastBackendCode = 35;
constexpr int64_t kProgramBase = 200000;

}  // namespace

void RegisterProgramCodes() {
  std::vector<std::pair<ErrorCode, i18n::dictionary::Dictionary>> entries;
  entries.reserve(std::size(kProgramCodes) + 1);
  entries.emplace_back(kSucceed, [] { return i18n::NewLocalizedText("Succeed"); });
  for (const ProgramCode& c : kProgramCodes) {
    // The closure keeps this pointer beyond the loop; it points at a string literal, which lives
    // as long as the program.
    const char* key = c.key;
    entries.emplace_back(c.code, [key] { return i18n::NewLocalizedText(key); });
  }
  errors::RegisterCodes(entries);
}

ErrorCode ConvertProtoErr2EntityErr(int32_t backend_code) {
  if (backend_code >= 1 && backend_code <= kLastBackendCode) {
    return ErrorCode(kProgramBase + backend_code);
  }
  return kServerInternalError;
}

}  // namespace qel::app::entity
