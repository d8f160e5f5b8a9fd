// The MIME sniffer over the first bytes of an uploaded file. It must name a
// type for any bytes and look at no more than its sniff length.
//
// Input: the file's leading bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "framework/mime/sniff.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  std::string_view in = fuzz::AsText(data, size);
  std::string_view type = mime::DetectContentType(in);
  if (type.empty() || type.find('/') == std::string_view::npos) abort();
  if (in.size() > mime::kSniffLength &&
      mime::DetectContentType(in.substr(0, mime::kSniffLength)) != type) {
    fprintf(stderr, "bytes past the sniff length changed the type\n");
    abort();
  }
  return 0;
}
