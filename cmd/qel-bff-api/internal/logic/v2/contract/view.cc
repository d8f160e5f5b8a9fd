/*
 * Renders a contract's creation time for the rows, telling the converter whether the message
 * carries a timestamp at all.
 */
#include "cmd/qel-bff-api/internal/logic/v2/contract/view.h"

#include "cmd/qel-bff-api/internal/converter/converter.h"

namespace qel::app::logic::v2::contract {

std::string CreateAtOf(const pb::NodeContract& c) {
  return converter::ProtoTime2LocalTimeString(converter::Present(c.has_create_at(), c.create_at()));
}

}  // namespace qel::app::logic::v2::contract
