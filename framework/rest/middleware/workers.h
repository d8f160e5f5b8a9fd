// The worker threads of the units: CPU-heavy work on one request's bytes
// (decoding a large gzip body, compressing a large answer) runs here while
// the request's loop serves other requests. One small pool for the process,
// made on first use, shared by every unit that needs it.
//
// OffLoop may be called from any loop thread; the work must touch nothing
// but what it is given, and the caller's coroutine resumes on its own loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace qel::rest {

// Runs `work` on a worker thread and resumes the calling coroutine on its
// own executor once it is done. `work` must not throw.
boost::asio::awaitable<void> OffLoop(std::function<void()> work);

}  // namespace qel::rest
