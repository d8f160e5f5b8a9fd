// The units of the request pipeline that the settings switch on, built once
// at start, in this fixed order:
//
//   Trace, Log, Verbose, Prometheus, Metrics  -- every request
//   (the router: 404 and 405 here)
//   Timeout, MaxConns, Breaker, Shedding, Recover, Gunzip  -- routed requests
//   (the handler)
//
// Enter runs in that order; Leave and Written run in the reverse order.
// Units before the router see every request, its answers included; the
// units after it see only requests a route took. MaxBytes is not a step:
// the request parser applies it while the body is read, before all of them.
// A unit that is switched off is not in the chain at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "framework/rest/config.h"
#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class Shedder;

// What the units work with besides the settings.
struct ChainParts {
  Counters* counters = nullptr;
  // Figures of requests no route took.
  metrics::RouteMetrics* unmatched = nullptr;
  // The Shedder when load shedding is on, else null.
  Shedder* shedder = nullptr;
  // Bound of a decoded gzip body when MaxBytes gives none.
  uint64_t max_decoded_body_bytes = 0;
  // An operators' endpoint: it counts no requests of its own.
  bool endpoint = false;
};

class Chain {
 public:
  Chain(const RestConf& conf, const ChainParts& parts);

  // The Enter phase of the units before the router; false when one of them
  // answered (call.response).
  bool EnterEvery(Call& call) { return Enter(call, 0, routed_); }
  // The Enter phase of the units after the router.
  bool EnterRouted(Call& call) { return Enter(call, routed_, enter_.size()); }
  void Leave(Call& call) {
    for (Middleware* m : leave_) m->Leave(call);
  }
  void Written(Call& call) {
    for (Middleware* m : written_) m->Written(call);
  }
  // The largest request body; none when MaxBytes is off.
  std::optional<uint64_t> body_limit() const { return body_limit_; }

 private:
  bool Enter(Call& call, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!enter_[i]->Enter(call)) return false;
    }
    return true;
  }
  void Add(std::unique_ptr<Middleware> unit);

  std::vector<std::unique_ptr<Middleware>> units_;
  // The units of each phase, in the order they run.
  std::vector<Middleware*> enter_;
  std::vector<Middleware*> leave_;
  std::vector<Middleware*> written_;
  // enter_[0, routed_) come before the router.
  size_t routed_ = 0;
  std::optional<uint64_t> body_limit_;
};

}  // namespace qel::rest
