#include "framework/rest/middleware/log.h"

#include <fmt/format.h>

#include "framework/conf/conf.h"
#include "framework/logx/logx.h"

namespace qel::rest {

void LogMiddleware::Written(Call& call) {
  const int status = call.response.result_int();
  std::string line = fmt::format(
      "[HTTP] {} - {} {} - {}:{} - {} - {}", status, call.method, call.target,
      call.remote->address().to_string(), call.remote->port(), call.agent,
      conf::FormatDuration(std::chrono::duration_cast<std::chrono::microseconds>(call.took)));
  logx::Write(status >= 500 ? logx::Level::kError : logx::Level::kInfo, &call.ctx, line);
}

}  // namespace qel::rest
