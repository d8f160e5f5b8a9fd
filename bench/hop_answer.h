// The HTTP answer the bare hops (bare_hop, loop_cq_hop) write for one
// GetCurrentNode reply: a small JSON envelope with the node's id and name,
// or without them when the call failed (`reply` null).
#pragma once

#include <string>

#include "api/tovra/svc/cascading/cascading.pb.h"

namespace qel::bench {

inline void HopAnswer(const ::tovra::qel::cascading::GetCurrentNodeResponse* reply,
                      std::string& out) {
  std::string body = R"({"code":0,"message":"success","data":{"node_id":")";
  if (reply != nullptr) {
    body += reply->node_id();
    body += R"(","name":")";
    body += reply->node_detail().meta().name();
  }
  body += "\"}}";
  out = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
}

}  // namespace qel::bench
