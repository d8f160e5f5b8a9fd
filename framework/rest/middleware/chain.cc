/*
 * Turns settings into a running pipeline. Each table row pairs a test of the settings with a
 * maker; the constructor path walks the rows, makes the units whose test passes, and sorts raw
 * pointers to them into lists by phase, while units_ owns them. A routed request goes through
 * EnterRouted, Rest and LeaveRouted. When a unit wraps the request, its Next re-enters the chain
 * through Run at the following index, so the same three steps nest once more for each wrapping
 * unit.
 */
#include "framework/rest/middleware/chain.h"

#include <algorithm>
#include <chrono>

#include "framework/rest/middleware/breaker.h"
#include "framework/rest/middleware/compress.h"
#include "framework/rest/middleware/cors.h"
#include "framework/rest/middleware/etag.h"
#include "framework/rest/middleware/gunzip.h"
#include "framework/rest/middleware/log.h"
#include "framework/rest/middleware/maxbytes.h"
#include "framework/rest/middleware/maxconns.h"
#include "framework/rest/middleware/metrics.h"
#include "framework/rest/middleware/prometheus.h"
#include "framework/rest/middleware/recover.h"
#include "framework/rest/middleware/shedding.h"
#include "framework/rest/middleware/signature.h"
#include "framework/rest/middleware/timeout.h"
#include "framework/rest/middleware/trace.h"
#include "framework/rest/middleware/verbose.h"

namespace qel::rest {
namespace {

using Conf = const RestConf&;
using Parts = const ChainParts&;

// The largest request body when MaxBytes bounds it.
std::optional<uint64_t> MaxBytes(Conf c) {
  // The sign is checked before the cast, because a negative setting would become a huge unsigned
  // limit; zero and below mean no bound.
  if (c.Middlewares.MaxBytes && c.MaxBytes > 0) return static_cast<uint64_t>(c.MaxBytes);
  return std::nullopt;
}

const UnitRow kUnits[] = {
    {"MaxBytes", false, false, [](Conf c, Parts) { return MaxBytes(c).has_value(); },
     [](Conf c, Parts) -> std::unique_ptr<Middleware> {
       // The row's test found a value under the same settings, so there is one to dereference.
       return std::make_unique<MaxBytesMiddleware>(*MaxBytes(c));
     }},
    {"Trace", false, false, [](Conf c, Parts) { return c.Middlewares.Trace; },
     [](Conf c, Parts) -> std::unique_ptr<Middleware> {
       return std::make_unique<TraceMiddleware>(c.TraceIgnorePaths);
     }},
    {"Log", false, false, [](Conf c, Parts) { return c.Middlewares.Log; },
     [](Conf, Parts) -> std::unique_ptr<Middleware> { return std::make_unique<LogMiddleware>(); }},
    {"Verbose", false, false, [](Conf c, Parts) { return c.Verbose; },
     [](Conf, Parts) -> std::unique_ptr<Middleware> {
       return std::make_unique<VerboseMiddleware>();
     }},
    {"Prometheus", false, true, [](Conf c, Parts) { return c.Middlewares.Prometheus; },
     [](Conf, Parts p) -> std::unique_ptr<Middleware> {
       return std::make_unique<PrometheusMiddleware>(*p.unmatched);
     }},
    {"Metrics", false, true, [](Conf c, Parts) { return c.Middlewares.Metrics; },
     [](Conf, Parts p) -> std::unique_ptr<Middleware> {
       return std::make_unique<MetricsMiddleware>(*p.counters);
     }},
    {"Cors", false, true, [](Conf c, Parts) { return c.Cors.Enabled; },
     [](Conf c, Parts) -> std::unique_ptr<Middleware> {
       return std::make_unique<CorsMiddleware>(c.Cors);
     }},
    {"Timeout", true, true, [](Conf c, Parts) { return c.Middlewares.Timeout && c.Timeout > 0; },
     [](Conf c, Parts) -> std::unique_ptr<Middleware> {
       return std::make_unique<TimeoutMiddleware>(std::chrono::milliseconds(c.Timeout));
     }},
    {"MaxConns", true, true, [](Conf c, Parts) { return c.Middlewares.MaxConns && c.MaxConns > 0; },
     [](Conf c, Parts) -> std::unique_ptr<Middleware> {
       return std::make_unique<MaxConnsMiddleware>(c.MaxConns);
     }},
    {"Breaker", true, true, [](Conf c, Parts) { return c.Middlewares.Breaker; },
     [](Conf, Parts p) -> std::unique_ptr<Middleware> {
       return std::make_unique<BreakerMiddleware>(*p.counters);
     }},
    {"Shedding", true, true, [](Conf, Parts p) { return p.shedder != nullptr; },
     [](Conf, Parts p) -> std::unique_ptr<Middleware> {
       return std::make_unique<SheddingMiddleware>(*p.shedder, *p.counters);
     }},
    {"Recover", true, false, [](Conf c, Parts) { return c.Middlewares.Recover; },
     [](Conf, Parts) -> std::unique_ptr<Middleware> {
       return std::make_unique<RecoverMiddleware>();
     }},
    // Before Gunzip: a content digest is of the body as sent.
    {"Signature", true, true,
     [](Conf c, Parts) { return c.Signature.Strict || !c.Signature.PrivateKeys.empty(); },
     [](Conf c, Parts) -> std::unique_ptr<Middleware> {
       std::vector<httpsig::KeyFileConf> files;
       for (const PrivateKeyConf& k : c.Signature.PrivateKeys) {
         files.push_back({k.Fingerprint, k.KeyFile});
       }
       // The start checked the keys (CheckSignatureConf); keys that no longer
       // load leave the unit without any, refusing every signature.
       return std::make_unique<SignatureMiddleware>(
           c.Signature, httpsig::KeyRing::Load(files).value, c.CertFile.empty() ? "http" : "https");
     }},
    {"ETag", true, false, [](Conf c, Parts) { return c.ETag.Enabled; },
     [](Conf, Parts) -> std::unique_ptr<Middleware> { return std::make_unique<ETagMiddleware>(); }},
    {"Compression", true, false,
     [](Conf c, Parts) { return c.Compression.Enabled && !c.Compression.Encodings.empty(); },
     [](Conf c, Parts) -> std::unique_ptr<Middleware> {
       return std::make_unique<CompressMiddleware>(c.Compression);
     }},
    {"Gunzip", true, false, [](Conf c, Parts) { return c.Middlewares.Gunzip; },
     [](Conf c, Parts p) -> std::unique_ptr<Middleware> {
       // The decoded body gets the same limit as the body as sent; without one, the bound from the
       // parts takes over.
       return std::make_unique<GunzipMiddleware>(MaxBytes(c).value_or(p.max_decoded_body_bytes));
     }},
};

}  // namespace

std::span<const UnitRow> Units() { return kUnits; }

boost::asio::awaitable<void> Middleware::Handle(Call& call, Next next) { return next(call); }

// Run receives the index by value and references to the chain and the terminal, so its coroutine
// frame refers to nothing inside this Next, which may be gone before the coroutine finishes.
boost::asio::awaitable<void> Next::operator()(Call& call) const {
  return chain_->Run(call, from_, *terminal_);
}

namespace {

std::vector<Chain::Placed> Switched(const RestConf& conf, const ChainParts& parts) {
  std::vector<Chain::Placed> units;
  for (const UnitRow& row : Units()) {
    if (parts.endpoint && row.api_only) continue;
    // The test must come before the maker: Shedding's maker, for one, dereferences a pointer that
    // is null when the unit is off.
    if (row.enabled(conf, parts)) units.push_back({row.name, row.routed, row.make(conf, parts)});
  }
  return units;
}

}  // namespace

Chain::Chain(const RestConf& conf, const ChainParts& parts) : Chain(Switched(conf, parts)) {}

Chain::Chain(std::vector<Placed> placed) {
  for (Placed& p : placed) {
    std::unique_ptr<Middleware>& unit = p.unit;
    // The first unit that reports a limit sets it; later ones are not asked.
    if (!body_limit_) body_limit_ = unit->BodyLimit();
    const unsigned phases = unit->phases();
    if (p.routed) {
      // A routed unit enters the list once, whatever mix of these phases it has, so one index
      // means the same unit to Enter, Handle and Leave.
      if (phases & (Middleware::kEnter | Middleware::kLeave | Middleware::kAround)) {
        routed_.push_back(unit.get());
      }
    } else {
      if (phases & Middleware::kEnter) every_.push_back(unit.get());
      if (phases & Middleware::kLeave) every_leave_.push_back(unit.get());
    }
    if (phases & Middleware::kWritten) written_.push_back(unit.get());
    names_.push_back(p.name);
    // Moving the unique_ptr leaves the unit where it is, so the raw pointers stored above stay
    // valid as long as units_ holds it.
    units_.push_back(std::move(unit));
  }
  // Filled in table order and turned round once here, so requests walk them forwards. routed_
  // keeps its order because its indexes are shared; LeaveRouted counts down instead.
  std::reverse(every_leave_.begin(), every_leave_.end());
  std::reverse(written_.begin(), written_.end());
}

// `stop` is written only when true is returned; after a refusal the caller must not use it.
bool Chain::EnterRouted(Call& call, size_t from, size_t& stop) const {
  size_t i = from;
  for (; i < routed_.size(); ++i) {
    Middleware* m = routed_[i];
    // Wraps is asked first, so a unit that wraps this request gets Handle and not Enter. With
    // routed units a, around, b, c the first pass stops at 1; around's Next starts at 2 and stops
    // at 4, the list's size, which means the terminal.
    if ((m->phases() & Middleware::kAround) && m->Wraps(call)) break;
    if ((m->phases() & Middleware::kEnter) && !m->Enter(call)) return false;
  }
  stop = i;
  return true;
}

boost::asio::awaitable<void> Chain::Rest(Call& call, size_t stop, Terminal& terminal) const {
  if (stop == routed_.size()) return terminal.Run(call);
  return routed_[stop]->Handle(call, Next(*this, stop + 1, terminal));
}

void Chain::LeaveRouted(Call& call, size_t from, size_t stop) const {
  // A refusal further in returns normally through the wrapping units, so the outcome is the one
  // sign that the terminal was reached.
  if (call.outcome == Call::Outcome::kNone) return;
  // The test compares before the decrement takes effect: from 1 and stop 3 visit 2, then 1, and
  // equal bounds visit none. The unit at `stop` is left out, as it does its closing work after its
  // own await of Next.
  for (size_t k = stop; k-- > from;) {
    if (routed_[k]->phases() & Middleware::kLeave) routed_[k]->Leave(call);
  }
}

// The look-only units up to the next unit that works around the rest of this
// request run here without a coroutine frame of their own; that unit gets the
// rest as Next. Leave runs only for a request the terminal saw.
boost::asio::awaitable<void> Chain::Run(Call& call, size_t from, Terminal& terminal) const {
  size_t stop = 0;
  if (!EnterRouted(call, from, stop)) co_return;
  co_await Rest(call, stop, terminal);
  LeaveRouted(call, from, stop);
}

}  // namespace qel::rest
