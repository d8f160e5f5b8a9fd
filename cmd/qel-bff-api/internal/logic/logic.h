// What every logic object shares: a logger bound to the request's context,
// that context and the service context, and the backend call pattern (log the
// call, call, parse and log a failure and translate its code, log and convert
// the answer). A logic class supplies only its texts, request and converter.
//
// A logic object lives for one request on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/logx/logx.h"
#include "framework/record/format.h"
#include "framework/utils/grpc/client_grpc/enum_name.h"

namespace qel::app::logic {

namespace pb = ::tovra::qel::cascading;

// An operation's answer record, absent on failure, beside its error.
template <class T>
using Reply = errors::Result<std::optional<T>>;

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

// The request and response message of a client method.
template <class M>
struct MethodOf;
template <class Req, class Resp>
struct MethodOf<boost::asio::awaitable<errors::Result<Resp>> (cascading::CascadingModuleClient::*)(
    Context, Req) const> {
  using Request = Req;
  using Response = Resp;
};

// The log lines of one backend call. `before` and `success` are debug lines
// in which "{}" stands for the request or the answer; an empty text writes no
// line. `failed` begins the error line, which goes on with
// " failed, err:%v msg:%v friendly_msg:%v".
struct CallLines {
  std::string_view before;
  std::string_view failed;
  std::string_view success;
  // The logger of each line; null stands for the operation's request-scoped
  // logger.
  const logx::Logger* before_logger = nullptr;
  const logx::Logger* failed_logger = nullptr;
  const logx::Logger* success_logger = nullptr;
};

class LogicBase {
 public:
  LogicBase(Context ctx, const svc::ServiceContext& svc_ctx)
      : logger_(ctx), ctx_(std::move(ctx)), svc_ctx_(svc_ctx) {}

 protected:
  // Calls the client method `Method` with a request that `fill` completes,
  // and converts the answer with `convert`, which is given the message to
  // keep (an answer written from it, record/view.h) or to read. `call_text`
  // names the call in the log: "[Operation] do CascadingClient.Method".
  //
  // An operation that is this one call returns the awaitable as it is
  // instead of awaiting it in a coroutine of its own (a frame and two moves
  // of the answer fewer). Nothing runs before the caller awaits it, so
  // `fill` and `convert` may refer to the request and to the logic object,
  // not to locals of the operation.
  template <auto Method, class Fill, class Convert,
            class Resp = typename MethodOf<decltype(Method)>::Response,
            class Out = typename Unwrapped<std::invoke_result_t<Convert&, Resp&&>>::type>
  boost::asio::awaitable<Reply<Out>> CallBackend(std::string_view call_text, Fill fill,
                                                 Convert convert) const {
    return CallBackend<Method>(call_text, call_text, std::move(fill), std::move(convert));
  }

  // As above for an operation whose call line differs from the name that its
  // failure and success lines begin with.
  template <auto Method, class Fill, class Convert,
            class Resp = typename MethodOf<decltype(Method)>::Response,
            class Out = typename Unwrapped<std::invoke_result_t<Convert&, Resp&&>>::type>
  boost::asio::awaitable<Reply<Out>> CallBackend(std::string_view call_line,
                                                 std::string_view call_text, Fill fill,
                                                 Convert convert) const {
    logger_.Debugf("{}", call_line);
    typename MethodOf<decltype(Method)>::Request req;
    fill(req);
    errors::Result<Resp> result = co_await CallBackendRaw<Method>(call_text, std::move(req));
    if (result.error) co_return Reply<Out>{.value = std::nullopt, .error = result.error};
    logger_.Debugf("{} success, response:{}", call_text, result.value);
    co_return Reply<Out>{.value = convert(std::move(result.value)), .error = {}};
  }

  // The failure half of the pattern alone, for operations that write their
  // own call and success lines: calls `Method` with `req`; a failure is
  // parsed, logged as "<fail_text> failed, err:... msg:... friendly_msg:..."
  // and answered with the translated API code.
  template <auto Method, class Resp = typename MethodOf<decltype(Method)>::Response>
  boost::asio::awaitable<errors::Result<Resp>> CallBackendRaw(
      std::string_view fail_text, typename MethodOf<decltype(Method)>::Request req,
      const logx::Logger* failed_logger = nullptr) const {
    errors::Result<Resp> result = co_await (svc_ctx_.CascadingClient.*Method)(ctx_, std::move(req));
    if (result.error) {
      const auto parsed = svc_ctx_.ErrorParser.Parse(ctx_, result.error);
      (failed_logger != nullptr ? *failed_logger : logger_)
          .Errorf("{} failed, err:{} msg:{} friendly_msg:{}", fail_text,
                  client_grpc::EnumName(parsed->SubErrorCode()), parsed->Error(),
                  parsed->LocalizedText());
      result.error = entity::ConvertProtoErr2EntityErr(parsed->SubErrorCode());
    }
    co_return result;
  }

  // The backend call pattern without the conversion, for operations that
  // make several calls: logs as `lines` say and answers the backend's
  // message, or on failure the API code its sub code maps to.
  template <auto Method, class Fill, class Resp = typename MethodOf<decltype(Method)>::Response>
  boost::asio::awaitable<errors::Result<Resp>> Call(CallLines lines, Fill fill) const {
    typename MethodOf<decltype(Method)>::Request req;
    fill(req);
    auto logger = [this](const logx::Logger* l) -> const logx::Logger& {
      return l != nullptr ? *l : logger_;
    };
    if (!lines.before.empty()) {
      logger(lines.before_logger).Debugf(fmt::runtime(lines.before), req);
    }
    errors::Result<Resp> result =
        co_await CallBackendRaw<Method>(lines.failed, std::move(req), lines.failed_logger);
    if (!result.error && !lines.success.empty()) {
      logger(lines.success_logger).Debugf(fmt::runtime(lines.success), result.value);
    }
    co_return result;
  }

  logx::Logger logger_;
  Context ctx_;
  const svc::ServiceContext& svc_ctx_;
};

}  // namespace qel::app::logic
