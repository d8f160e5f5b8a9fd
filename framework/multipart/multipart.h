// A multipart/form-data reader (RFC 7578): the body is written to it in
// pieces of any size as it arrives; form values and small files stay in
// memory up to a budget, larger files go to unnamed temporary files that the
// system removes once the form is dropped, whatever path the caller takes.
//
// A FormReader belongs to one request and is used by one thread at a time
// (Write may block on a temporary file's write: call it off the event loop).
// ParseForm is the whole reader over a body in memory, for tests and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/errors/error.h"

namespace qel::multipart {

// The boundary parameter of a multipart/form-data Content-Type value; an
// error when the type is another one or the boundary is missing or invalid.
errors::Result<std::string> FormBoundary(std::string_view content_type);

// One uploaded file: in memory, or in an unnamed temporary file.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // The file name the client gave, as sent (the caller decides what of it
  // is safe to use).
  const std::string& filename() const { return filename_; }
  // The part's Content-Type header; empty when it had none.
  const std::string& content_type() const { return content_type_; }
  int64_t size() const { return size_; }

  // Reads up to `n` bytes at `offset`; fewer only at the end. Blocks when
  // the file is on disk.
  errors::Result<std::string> ReadAt(int64_t offset, size_t n) const;

 private:
  friend class FormReader;
  std::string filename_;
  std::string content_type_;
  int64_t size_ = 0;
  std::string data_;
  // Descriptor of the unlinked temporary file; -1 while in memory.
  int fd_ = -1;
};

struct Form {
  // Field name and its values, fields in the order they first came.
  std::vector<std::pair<std::string, std::vector<std::string>>> values;
  // Field name and its files, in the same way.
  std::vector<std::pair<std::string, std::vector<File>>> files;
};

struct Options {
  // Bytes of values and file contents kept in memory; file contents beyond
  // it go to temporary files, values beyond it fail the form.
  int64_t max_memory = 1 << 20;
  // Where temporary files are made; empty means TMPDIR or /tmp.
  std::string temp_dir;
  // Largest header block of one part, and most parts in a form.
  size_t max_part_header_bytes = 16 * 1024;
  size_t max_parts = 1000;
};

class FormReader {
 public:
  FormReader(std::string boundary, Options options = {});
  ~FormReader();
  FormReader(const FormReader&) = delete;
  FormReader& operator=(const FormReader&) = delete;

  // Reads the next piece of the body. After a failure the reader takes no
  // more; the parts completed before it stay in the form.
  errors::Error Write(std::string_view bytes);
  // Ends the body; a body without its closing boundary fails here.
  errors::Error Finish();
  // The parts read completely so far.
  Form& form() { return form_; }

 private:
  enum class State { kPreamble, kDelimiterLine, kHeaders, kBody, kDone, kFailed };

  errors::Error Fail(std::string text);
  errors::Error Run();
  errors::Error BeginPart(std::string_view header_block);
  errors::Error PartData(std::string_view bytes);
  errors::Error EndPart();

  std::string delimiter_;  // "\r\n--" + boundary
  Options options_;
  State state_ = State::kPreamble;
  std::string pending_;
  size_t parts_ = 0;
  int64_t memory_used_ = 0;
  errors::Error failure_;

  // The part being read: skipped when it is not a named form-data part.
  bool skip_part_ = false;
  bool part_is_file_ = false;
  std::string part_name_;
  std::string part_value_;
  File part_file_;

  Form form_;
};

// Reads a whole body of Content-Type `content_type`. The form holds the parts
// read completely, also beside an error.
std::pair<Form, errors::Error> ParseForm(std::string_view body, std::string_view content_type,
                                         const Options& options = {});

}  // namespace qel::multipart
