// The browser console: plain HTML, CSS and JavaScript files compiled into the
// binary (from web/, no build step) and served at /console/ when the
// `Console` setting is on. The page calls the API routes of the same service.
//
// The files are read-only data; the handler may serve any number of requests
// at once.
#pragma once

#include <optional>
#include <string_view>

#include "framework/rest/server.h"

namespace qel::app::console {

struct File {
  std::string_view content_type;
  std::string_view data;
};

// The file named `name` ("" is index.html); none for an unknown name.
std::optional<File> Find(std::string_view name);

// Answers GET /console/:file with the file, or 404 as the router would.
rest::Handler Handler();

}  // namespace qel::app::console
