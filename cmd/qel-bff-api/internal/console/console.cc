/*
 * Serves the console's embedded files: Handler takes the file name from the route, Find looks it
 * up and adds a content type taken from the extension, and an unknown name becomes a plain-text
 * 404.
 */
#include "cmd/qel-bff-api/internal/console/console.h"

#include <string>

#include "framework/i18n/i18n.h"

namespace qel::app::console {

// Generated from web/ at build time (cmake/qel_embed.cmake).
i18n::EmbeddedFileSet ConsoleFiles();

namespace {

std::string_view ContentType(std::string_view name) {
  // The size test must come first: for "a" and ".js" the subtraction 1 - 3 would wrap around and
  // substr would throw.
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

std::optional<File> Find(std::string_view name) {
  static const i18n::EmbeddedFileSet files = ConsoleFiles();
  if (name.empty()) name = "index.html";
  for (const i18n::EmbeddedFile& f : files.files) {
    // Names must match exactly, including case. The returned File holds views, so the handler
    // copies the data into the body.
    if (f.name == name) return File{ContentType(name), f.data};
  }
  return std::nullopt;
}

rest::Handler Handler() {
  return [](rest::RequestContext& rc) -> boost::asio::awaitable<void> {
    std::optional<File> file = Find(rc.PathParam("file"));
    if (!file) {
      rc.Write(rest::http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
      rc.response().set("X-Content-Type-Options", "nosniff");
      co_return;
    }
    rc.Write(rest::http::status::ok, file->content_type, std::string(file->data));
    // The files change with the binary; a browser asks again each time.
    rc.response().set(rest::http::field::cache_control, "no-cache");
    co_return;
  };
}

}  // namespace qel::app::console
