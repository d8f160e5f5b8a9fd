/*
 * Builds the access line in one string and writes it through logx, using the method, target and
 * agent copied into the Call, since call.request is null once the handler has it.
 */
#include "framework/rest/middleware/log.h"

#include <fmt/format.h>

#include "framework/conf/conf.h"
#include "framework/logx/logx.h"

namespace qel::rest {

using namespace std::string_view_literals;

void LogMiddleware::Written(Call& call) {
  const int status = call.response.result_int();
  // "[HTTP] <status> - <method> <target> - <address>:<port> - <agent> - <took>"
  std::string line;
  // The 48 covers 20 bytes of fixed text and a 3-digit status, leaving 25 for the duration.
  line.reserve(48 + call.method.size() + call.target.size() + call.remote_text.size() +
               call.agent.size());
  line.append("[HTTP] "sv);
  const fmt::format_int code(status);
  line.append(code.data(), code.size());
  line.append(" - "sv).append(call.method).append(" "sv).append(call.target).append(" - "sv);
  line.append(call.remote_text).append(" - "sv).append(call.agent).append(" - "sv);
  line.append(
      conf::FormatDuration(std::chrono::duration_cast<std::chrono::microseconds>(call.took)));
  logx::Write(status >= 500 ? logx::Level::kError : logx::Level::kInfo, &call.ctx, line);
}

}  // namespace qel::rest
