// The request pipeline's units in their one table, and the chain built from
// it at start. The table (Units) is the order requests pass them:
//
//   MaxBytes                                  -- applied by the request parser
//   Trace, Log, Verbose, Prometheus, Metrics, Cors  -- every request
//   (the router: 404 and 405 here)
//   Timeout, MaxConns, Breaker, Shedding, Recover, Signature, ETag,
//   Compression, Gunzip                       -- routed requests
//   (the handler)
//
// An operators' endpoint (ChainParts::endpoint) runs without the API's own
// units: Prometheus, Metrics, Timeout, MaxConns, Breaker and Shedding.
//
// Enter runs in that order; Leave and Written run in the reverse order. A
// unit that is switched off is not in the chain at all. Adding a unit is its
// file and one row of the table.
//
// The chain is read-only once built; any loop thread runs requests through it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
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
  // An operators' endpoint (health, metrics, profiles): the units marked
  // api_only are left out.
  bool endpoint = false;
};

// One row of the unit table.
struct UnitRow {
  std::string_view name;
  // After the router: the unit sees only requests a route took.
  bool routed;
  // The API's own figures and guards (counting, time limit, bounds, breaker,
  // shedding): never on an operators' endpoint, whose health check must
  // answer as it is, however the API fares, and whose requests are no load.
  bool api_only;
  bool (*enabled)(const RestConf& conf, const ChainParts& parts);
  std::unique_ptr<Middleware> (*make)(const RestConf& conf, const ChainParts& parts);
};

// Every unit, in the order requests pass them.
std::span<const UnitRow> Units();

// The end of the pipeline: the route's handler.
class Terminal {
 public:
  virtual boost::asio::awaitable<void> Run(Call& call) = 0;

 protected:
  ~Terminal() = default;
};

class Chain {
 public:
  // A built unit and whether it comes after the router.
  struct Placed {
    std::string_view name;
    bool routed;
    std::unique_ptr<Middleware> unit;
  };
  // The units the settings switch on, from the table.
  Chain(const RestConf& conf, const ChainParts& parts);
  // The given units, in the given order.
  explicit Chain(std::vector<Placed> units);

  // The switched-on units, in the order requests pass them.
  const std::vector<std::string_view>& names() const { return names_; }
  // The Enter phase of the units before the router; false when one of them
  // answered (call.response).
  bool EnterEvery(Call& call) const {
    for (Middleware* m : every_) {
      if (!m->Enter(call)) return false;
    }
    return true;
  }
  // The units after the router, then `terminal`, in three steps that the
  // caller (a coroutine already) runs in its own frame, so a request costs the
  // chain no coroutine frame unless a unit wraps it. EnterRouted runs the Enter phase of the units
  // from `from` up to the first that wraps this request (`stop`; the number of units when none
  // does) and is false when one of them answered; Rest is that unit's Handle
  // with the units after it as Next, or `terminal`; LeaveRouted runs the
  // Leave phase of the units before `stop` in the reverse order, for a
  // request the terminal saw.
  bool EnterRouted(Call& call, size_t from, size_t& stop) const;
  boost::asio::awaitable<void> Rest(Call& call, size_t stop, Terminal& terminal) const;
  void LeaveRouted(Call& call, size_t from, size_t stop) const;
  // The Leave phase of the units before the router, in the reverse order,
  // for a request that passed their Enter phase.
  void LeaveEvery(Call& call) const {
    for (Middleware* m : every_leave_) m->Leave(call);
  }
  void Written(Call& call) const {
    for (Middleware* m : written_) m->Written(call);
  }
  // The largest request body; none when no unit bounds it.
  std::optional<uint64_t> body_limit() const { return body_limit_; }

 private:
  friend class Next;
  boost::asio::awaitable<void> Run(Call& call, size_t from, Terminal& terminal) const;

  std::vector<std::unique_ptr<Middleware>> units_;
  std::vector<std::string_view> names_;
  // Units before the router with an Enter phase, in order.
  std::vector<Middleware*> every_;
  // Units before the router with a Leave phase, in the reverse order.
  std::vector<Middleware*> every_leave_;
  // Units after the router, in order, whatever their phases.
  std::vector<Middleware*> routed_;
  // Units with a Written phase, in the reverse order.
  std::vector<Middleware*> written_;
  std::optional<uint64_t> body_limit_;
};

}  // namespace qel::rest
