// Texts shared by every service built on the framework, each a catalogue id
// with its English default text. A Dictionary makes a fresh text per call.
//
// The functions hold no state and may be called from any thread.
#pragma once

#include <functional>

#include "framework/i18n/i18n.h"

namespace qel::i18n::dictionary {

// Makes the text of one message, afresh on every call.
using Dictionary = std::function<LocalizedText()>;

LocalizedText ServerInternalError();
LocalizedText Succeed();
LocalizedText DatabaseOperationError();
LocalizedText NoAccessPermissionError();
LocalizedText UnimplementedMethodError();

}  // namespace qel::i18n::dictionary
