// The multipart/form-data reader. A body read whole and the same body written
// to a FormReader in small pieces must give the same form and the same
// outcome; a small memory budget sends larger files to temporary files.
//
// Input: line 1 the Content-Type value, line 2 the piece size (1 to 64, from
// its first byte), then the body.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/multipart/multipart.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace qel;

// The form as one text: every value and every file with its contents.
std::string Dump(const multipart::Form& form) {
  std::string out;
  for (const auto& [name, values] : form.values) {
    for (const std::string& v : values) out += "v " + name + "=" + v + "\n";
  }
  for (const auto& [name, files] : form.files) {
    for (const multipart::File& f : files) {
      auto data = f.ReadAt(0, static_cast<size_t>(f.size()) + 1);
      if (data.error || static_cast<int64_t>(data.value.size()) != f.size()) {
        fprintf(stderr, "file %s does not read back its %lld bytes\n", name.c_str(),
                static_cast<long long>(f.size()));
        abort();
      }
      out += "f " + name + " " + f.filename() + " " + f.content_type() + "=" + data.value + "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  std::string_view content_type = fuzz::NextLine(in);
  std::string_view piece_line = fuzz::NextLine(in);
  const size_t piece = piece_line.empty() ? 7 : 1 + static_cast<uint8_t>(piece_line[0]) % 64;
  multipart::Options options;
  options.max_memory = 256;
  options.max_parts = 64;

  auto [whole, whole_err] = multipart::ParseForm(in, content_type, options);

  auto boundary = multipart::FormBoundary(content_type);
  if (boundary.error) {
    if (!whole_err) abort();
    return 0;
  }
  multipart::FormReader reader(boundary.value, options);
  errors::Error err;
  for (size_t at = 0; at < in.size() && !err; at += piece) err = reader.Write(in.substr(at, piece));
  if (!err) err = reader.Finish();
  if (static_cast<bool>(err) != static_cast<bool>(whole_err) ||
      Dump(reader.form()) != Dump(whole)) {
    fprintf(stderr, "pieces of %zu bytes read the body otherwise: %s / %s\n", piece,
            err.Text().c_str(), whole_err.Text().c_str());
    abort();
  }
  return 0;
}
