// The multipart upload probe: logs the form's fields, stores each file
// field's first file under ./uploads and always answers "ok".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>

#include "cmd/qel-bff-api/internal/serverutil/serverutil.h"
#include "framework/logx/logx.h"
#include "framework/mime/sniff.h"
#include "framework/text/quote.h"

namespace qel::app::serverutil {
namespace {

namespace asio = boost::asio;
namespace http = rest::http;
using errors::Error;

// Parts beyond this many bytes go to temporary files.
constexpr int64_t kFormMemory = 1 << 20;
// The body is read and stored in pieces of this size.
constexpr size_t kChunk = 64 * 1024;

// Threads for blocking file work (temporary files, stored uploads), so the
// event loop never waits on a disk.
asio::thread_pool& FilePool() {
  static asio::thread_pool pool(2);
  return pool;
}

// Runs `f` on a file thread and resumes the caller on its own executor with
// the result. GCC 12 may destroy a temporary with a destructor twice when it
// lives in a co_await's full expression, so callers name the function
// object and hand it over here by reference, where it is moved into the
// spawned coroutine.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> OffLoop(F&& f) {
  return asio::co_spawn(
      FilePool(), [f = std::forward<F>(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

std::string ErrnoText() { return std::strerror(errno); }

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(ErrnoText());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::string JoinValues(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += values[i];
  }
  out.push_back(']');
  return out;
}

// Reads the whole body into `reader`: from the connection as it arrives on
// a streaming route, else from the buffered body. Reading goes on after a
// parse failure (the bytes are dropped), so the client gets the answer.
// `received` turns false when the body itself failed to arrive whole (the
// client went, or a unit in front of the handler refused its bytes, as a
// content digest that does not match does).
asio::awaitable<Error> ReadForm(rest::RequestContext& rc,
                                const std::shared_ptr<multipart::FormReader>& reader,
                                bool& received) {
  Error parse_error;
  rest::BodyReader* body = rc.body_reader();
  if (body == nullptr) {
    const std::string& whole = rc.request().body();
    auto parse = [reader, &whole] {
      Error e = reader->Write(whole);
      return e ? e : reader->Finish();
    };
    parse_error = co_await OffLoop(std::move(parse));
    co_return parse_error;
  }
  auto chunk = std::make_shared<std::string>(kChunk, '\0');
  for (;;) {
    errors::Result<size_t> got = co_await body->Read(std::span<char>(chunk->data(), chunk->size()));
    if (got.error) {
      received = false;
      if (!parse_error) parse_error = got.error;
      co_return parse_error;
    }
    if (got.value == 0) break;
    if (parse_error) continue;
    const std::string_view piece(chunk->data(), got.value);
    auto write = [reader, chunk, piece] { return reader->Write(piece); };
    parse_error = co_await OffLoop(std::move(write));
  }
  if (!parse_error) {
    auto finish = [reader] { return reader->Finish(); };
    parse_error = co_await OffLoop(std::move(finish));
  }
  co_return parse_error;
}

asio::awaitable<void> TestCallHttpWithFormData(rest::RequestContext& rc) {
  logx::Logger logger(rc.ctx());
  logger.WithField("method", "TestCallHttpWithFormData");
  logger.Debugf("[TestCallHttpWithFormData] do TestCallHttpWithFormData...");

  errors::Result<std::string> boundary =
      multipart::FormBoundary(rc.request()[http::field::content_type]);
  std::shared_ptr<multipart::FormReader> reader;
  bool received = true;
  Error parse_error = boundary.error;
  if (!boundary.error) {
    multipart::Options options;
    options.max_memory = kFormMemory;
    reader = std::make_shared<multipart::FormReader>(boundary.value, options);
    parse_error = co_await ReadForm(rc, reader, received);
  }
  if (parse_error) {
    logger.Errorf("[TestCallHttpWithFormData] parse multipart form failed, err:{}",
                  parse_error.Text());
  }
  if (reader) {
    multipart::Form& form = reader->form();
    for (const auto& [name, values] : form.values) {
      logger.Debugf("[TestCallHttpWithFormData] form field:{} values:{}", text::Quote(name),
                    JoinValues(values));
    }
    // Nothing of a body that did not arrive whole is stored.
    for (auto& [name, files] : form.files) {
      if (!received) break;
      // Only the first file of a field is stored.
      const multipart::File& file = files.front();
      logger.Debugf("[TestCallHttpWithFormData] file field:{} filename:{}", text::Quote(name),
                    text::Quote(file.filename()));
      const Context ctx = rc.ctx();
      auto save = [&ctx, &file] {
        return saveFile(ctx, file, file.filename(), std::string(kUploadDir));
      };
      const Error saved = co_await OffLoop(std::move(save));
      if (saved) {
        logger.Errorf("saveFile failed,err:{}", saved.Text());
      } else {
        logger.Debugf("saveFile success...");
      }
    }
  }
  rc.Write(http::status::ok, "application/json", "ok");
}

}  // namespace

std::string StoredExtension(std::string_view file_name) {
  // Only the last path element is the client's file name.
  size_t slash = file_name.find_last_of("/\\");
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  std::string_view ext = file_name.substr(dot);
  constexpr size_t kLongestExtension = 32;
  if (ext.size() > kLongestExtension || !std::all_of(ext.begin() + 1, ext.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-' || c == '_';
      })) {
    return std::string();
  }
  return std::string(ext);
}

Error saveFile(const Context& ctx, const multipart::File& upload, std::string_view file_name,
               const std::string& dir) {
  logx::Logger logger(ctx);
  logger.WithField("method", "saveFile");
  auto fail = [&](std::string_view step, const std::string& why) {
    Error e = Error::New(std::string(step) + " failed, err:" + why);
    logger.Errorf("[saveFile] {}", e.Text());
    return e;
  };

  errors::Result<std::string> head = upload.ReadAt(0, mime::kSniffLength);
  if (head.error) return fail("read the upload", head.error.Text());
  if (head.value.empty()) return fail("read the upload", "EOF");
  logger.Debugf("[saveFile] detected content type:{}", mime::DetectContentType(head.value));
  // Reads below are positional, so there is no position to move back.

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("make directory " + dir, ec.message());

  // The stored name is the clock and a plain extension, so it stays in `dir`
  // whatever the upload's name holds; a name taken in the same nanosecond
  // is not overwritten.
  const std::string ext = StoredExtension(file_name);
  int fd = -1;
  std::string path;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    path = dir + "/" + std::to_string(ns) + ext;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("create file " + path, ErrnoText());

  Error copy_error;
  for (int64_t offset = 0; offset < upload.size() && !copy_error;) {
    errors::Result<std::string> piece = upload.ReadAt(offset, kChunk);
    if (piece.error) {
      copy_error = piece.error;
      break;
    }
    if (piece.value.empty()) break;
    copy_error = WriteAll(fd, piece.value);
    offset += static_cast<int64_t>(piece.value.size());
  }
  const bool closed = ::close(fd) == 0;
  if (copy_error) return fail("copy the upload to " + path, copy_error.Text());
  if (!closed) return fail("close " + path, ErrnoText());
  logger.Debugf("[saveFile] stored {} bytes as {}", upload.size(), path);
  return Error();
}

rest::Handler FormDataHandler(const svc::ServiceContext&) {
  return [](rest::RequestContext& rc) { return TestCallHttpWithFormData(rc); };
}

}  // namespace qel::app::serverutil
