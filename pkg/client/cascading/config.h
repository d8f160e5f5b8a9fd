// Settings of the client of the backend service `CascadingModule`: the
// generic connection settings plus the message size limits of every call.
//
// Plain values, filled once from the configuration and only read afterwards.
#pragma once

#include <cstdint>

#include "framework/utils/grpc/client_grpc/config.h"

namespace qel::cascading {

struct Config {
  client_grpc::Config Client;
  // Largest backend answer accepted, in bytes.
  int64_t MaxCallRecvMsgSize = 0;
  // Largest backend request sent, in bytes.
  int64_t MaxCallSendMsgSize = 0;
};

}  // namespace qel::cascading
