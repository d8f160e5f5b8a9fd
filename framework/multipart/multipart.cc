/*
 * Turns a multipart/form-data body, arriving in pieces of any size, into a Form. Write appends to
 * pending_ and Run drives a state machine over it: preamble, delimiter line, headers, body, then
 * back to the delimiter line until "--" closes the form. For each part BeginPart resets the part
 * state from its headers, PartData takes the body bytes as they become certain, and EndPart moves
 * the result into form_. The first failure is kept and returned by later calls. Finish has to
 * follow the last Write, because it is what reports a body that stopped early.
 */
#include "framework/multipart/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "framework/text/ascii.h"

namespace qel::multipart {
namespace {

using errors::Error;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A header value "type; name=value; name=\"quoted\"": the type in lower case
// and the parameters with lower-case names.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// Each turn of the loop consumes one "; name=value". Nothing is returned for an empty type, a
// missing "=", an unclosed quote or an unquoted empty value, while name="" is accepted as an empty
// string.
std::optional<MediaType> ParseMediaType(std::string_view value) {
  MediaType out;
  size_t semi = value.find(';');
  out.type = text::AsciiLower(TrimSpace(value.substr(0, semi)));
  if (out.type.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (;;) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    size_t n = 0;
    while (n < rest.size() && IsTokenChar(rest[n])) ++n;
    if (n == 0 || n >= rest.size() || rest[n] != '=') return std::nullopt;
    std::string name = text::AsciiLower(rest.substr(0, n));
    rest.remove_prefix(n + 1);
    std::string param;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash makes the next character literal, so "a\"b" gives a"b and the inner quote
        // doesn't end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          param.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          param.push_back(rest[i]);
        }
      }
      if (!closed) return std::nullopt;
      // i stands on the closing quote, so this drops both quotes and what lies between; the next
      // turn must then see ";" or the end.
      rest.remove_prefix(i + 1);
    } else {
      size_t m = 0;
      while (m < rest.size() && IsTokenChar(rest[m])) ++m;
      if (m == 0) return std::nullopt;
      param.assign(rest.substr(0, m));
      rest.remove_prefix(m);
    }
    for (const auto& [k, v] : out.params) {
      if (k == name) return std::nullopt;  // a parameter named twice
    }
    out.params.emplace_back(std::move(name), std::move(param));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended parameter value "UTF-8''percent%20encoded" (RFC 5987).
std::optional<std::string> DecodeExtValue(std::string_view v) {
  size_t q = v.find('\'');
  if (q == std::string_view::npos) return std::nullopt;
  if (text::AsciiLower(v.substr(0, q)) != "utf-8") return std::nullopt;
  // The language between the two quotes may be empty and is skipped without a look.
  size_t q2 = v.find('\'', q + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] == '%') {
      // Both hex digits must be present: "%4" at the end fails, while "%E6" becomes 14 * 16 + 6 =
      // 230, the byte 0xE6.
      if (i + 2 >= v.size()) return std::nullopt;
      int hi = HexValue(v[i + 1]);
      int lo = HexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Space is allowed here because a boundary may contain one inside; FormBoundary itself refuses one
// at the end.
bool IsBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// write may take fewer bytes than it was given, so the loop goes on with the remainder, and a call
// interrupted by a signal is repeated.
Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("multipart: write temporary file: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// An unnamed file in `dir`: nothing is left behind once it is closed.
errors::Result<int> OpenTempFile(const std::string& dir_option) {
  std::string dir = dir_option;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  // With O_TMPFILE the path names the directory, and the file made in it has no name at all.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string path = dir + "/multipart-XXXXXX";
    // mkostemp writes the chosen name over the X characters, so it needs the mutable buffer, and
    // unlink then uses that changed path. The open descriptor keeps the file's contents alive
    // until it is closed.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    return {-1,
            Error::New(std::string("multipart: create temporary file: ") + std::strerror(errno))};
  }
  return {fd, Error()};
}

// Finds the entry for `name`, or adds an empty one at the end, which keeps fields in order of
// first appearance. The reference is good only until the list grows, so callers push into it at
// once.
template <class T>
std::vector<T>& Slot(std::vector<std::pair<std::string, std::vector<T>>>& list,
                     const std::string& name) {
  for (auto& [k, v] : list) {
    if (k == name) return v;
  }
  return list.emplace_back(name, std::vector<T>()).second;
}

}  // namespace

errors::Result<std::string> FormBoundary(std::string_view content_type) {
  std::optional<MediaType> mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") {
    return {"", Error::New("request Content-Type isn't multipart/form-data")};
  }
  std::optional<std::string> boundary = mt->Param("boundary");
  // A boundary has 1 to 70 characters. The character check also rules out line breaks, which a
  // quoted parameter could otherwise carry into the delimiter.
  if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), IsBoundaryChar)) {
    return {"", Error::New("no multipart boundary param in Content-Type")};
  }
  return {*boundary, Error()};
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// A File is the sole owner of its descriptor. Setting the source's fd_ to -1 keeps its destructor
// from closing the file that now belongs here.
File::File(File&& o) noexcept
    : filename_(std::move(o.filename_)),
      content_type_(std::move(o.content_type_)),
      size_(o.size_),
      data_(std::move(o.data_)),
      fd_(std::exchange(o.fd_, -1)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before it is overwritten, so assigning File() to a spilled file
    // releases its disk space.
    if (fd_ >= 0) ::close(fd_);
    filename_ = std::move(o.filename_);
    content_type_ = std::move(o.content_type_);
    size_ = o.size_;
    data_ = std::move(o.data_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

errors::Result<std::string> File::ReadAt(int64_t offset, size_t n) const {
  errors::Result<std::string> out;
  // An offset at or past the end gives an empty string without an error.
  if (offset < 0 || offset >= size_) return out;
  // The length is cut to what remains: with size 10, offset 8 and n 5, two bytes are read.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - offset));
  if (fd_ < 0) {
    out.value = data_.substr(static_cast<size_t>(offset), n);
    return out;
  }
  out.value.resize(n);
  size_t got = 0;
  while (got < n) {
    // pread takes an explicit offset and leaves the descriptor's position alone, so reads need no
    // seek and don't affect one another.
    ssize_t r = ::pread(fd_, out.value.data() + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file is shorter than size_, which counts as an error here; the bytes read
    // before it are still returned beside the error.
    if (r <= 0) {
      out.value.resize(got);
      out.error = Error::New(std::string("read temporary file: ") +
                             (r < 0 ? std::strerror(errno) : "unexpected end"));
      return out;
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

FormReader::FormReader(std::string boundary, Options options)
    : delimiter_("\r\n--" + boundary), options_(std::move(options)) {
  // The first delimiter may open the body without a line break before it.
  pending_ = "\r\n";
}

FormReader::~FormReader() = default;

// Drops the unfinished part, closing its temporary file if it has one, but leaves form_ alone so
// completed parts survive. Callers must return at once, since views into pending_ are no longer
// valid.
Error FormReader::Fail(std::string text) {
  state_ = State::kFailed;
  failure_ = Error::New(std::move(text));
  pending_.clear();
  part_file_ = File();
  return failure_;
}

Error FormReader::Write(std::string_view bytes) {
  if (state_ == State::kFailed) return failure_;
  // Bytes after the closing delimiter are an epilogue and are ignored without an error.
  if (state_ == State::kDone) return Error();
  pending_.append(bytes);
  return Run();
}

Error FormReader::Finish() {
  if (state_ == State::kFailed) return failure_;
  if (state_ != State::kDone) return Fail("multipart: unexpected end of body");
  return Error();
}

// Loops until the current state needs more bytes than pending_ holds, or the form is done or
// failed. An empty Error therefore also means "waiting for the next Write".
Error FormReader::Run() {
  const size_t d = delimiter_.size();
  for (;;) {
    switch (state_) {
      // The preamble is searched exactly like a body, except that its bytes are thrown away and no
      // part is ended.
      case State::kPreamble:
      case State::kBody: {
        // A delimiter counts only when "--" or the end of its line follows.
        size_t from = 0;
        size_t at = std::string::npos;
        bool need_more = false;
        for (;;) {
          at = pending_.find(delimiter_, from);
          if (at == std::string::npos) break;
          // The two bytes after the delimiter decide whether it is real, so a match too near the
          // end of the buffer has to wait for them.
          if (pending_.size() < at + d + 2) {
            need_more = true;
            break;
          }
          const char a = pending_[at + d];
          const char b = pending_[at + d + 1];
          if ((a == '-' && b == '-') || (a == '\r' && b == '\n') || IsSpace(a)) break;
          // The match was only data that resembles a delimiter, such as "\r\n--XyZnot" for the
          // boundary XyZ; the search resumes one byte further on.
          from = at + 1;
        }
        // Without a match the last d + 1 bytes are held back, as a delimiter may be split between
        // two writes. For the boundary XyZ, d is 7, so of 20 pending bytes 12 are passed on and 8
        // stay. With an undecided match, everything from its start stays.
        if (at == std::string::npos || need_more) {
          // Everything before a possible delimiter start is data.
          size_t keep = need_more ? pending_.size() - at : std::min(pending_.size(), d + 1);
          size_t take = pending_.size() - keep;
          if (state_ == State::kBody && take > 0) {
            if (Error e = PartData(std::string_view(pending_).substr(0, take))) return e;
          }
          pending_.erase(0, take);
          return Error();
        }
        if (state_ == State::kBody) {
          // The line break before the delimiter belongs to the delimiter, so "one\r\n--XyZ" yields
          // the value "one".
          if (Error e = PartData(std::string_view(pending_).substr(0, at))) return e;
          if (Error e = EndPart()) return e;
        }
        // The bytes after the delimiter stay in pending_, because the next state tells a closing
        // "--" from a line end by them.
        pending_.erase(0, at + d);
        state_ = State::kDelimiterLine;
        break;
      }
      case State::kDelimiterLine: {
        if (pending_.size() < 2) return Error();
        if (pending_[0] == '-' && pending_[1] == '-') {
          state_ = State::kDone;
          pending_.clear();
          return Error();
        }
        size_t eol = pending_.find("\r\n");
        if (eol == std::string::npos) {
          // Bounds what is buffered while the line end hasn't come yet.
          if (pending_.size() > 1024) return Fail("multipart: malformed boundary line");
          return Error();
        }
        if (!std::all_of(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(eol),
                         IsSpace)) {
          return Fail("multipart: malformed boundary line");
        }
        pending_.erase(0, eol + 2);
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        size_t end = 0;
        size_t skip = 0;
        // A part without headers starts with the blank line itself: the block is empty and only
        // two bytes are skipped.
        if (pending_.size() >= 2 && pending_[0] == '\r' && pending_[1] == '\n') {
          skip = 2;
        } else {
          end = pending_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (pending_.size() > options_.max_part_header_bytes) {
              return Fail("multipart: part header too large");
            }
            return Error();
          }
          skip = end + 4;
        }
        // The check above covers a block still arriving; this one covers a block that came
        // complete in a single write.
        if (end > options_.max_part_header_bytes) {
          return Fail("multipart: part header too large");
        }
        // The block is a view into pending_, so it must be parsed before the erase below.
        if (Error e = BeginPart(std::string_view(pending_).substr(0, end))) return e;
        // The part's body starts here; an empty one is followed at once by
        // the line break that opens the next delimiter.
        pending_.erase(0, skip);
        state_ = State::kBody;
        break;
      }
      case State::kDone:
        pending_.clear();
        return Error();
      case State::kFailed:
        return failure_;
    }
  }
}

Error FormReader::BeginPart(std::string_view block) {
  // Skipped parts count too. With max_parts at 2, the third part fails as soon as its headers are
  // complete.
  if (++parts_ > options_.max_parts) return Fail("multipart: too many parts");
  std::string disposition;
  std::string content_type;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail("multipart: malformed MIME header line");
    }
    std::string name = text::AsciiLower(TrimSpace(line.substr(0, colon)));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // When a header is repeated, the first one that isn't empty wins.
    if (name == "content-disposition" && disposition.empty()) disposition = value;
    if (name == "content-type" && content_type.empty()) content_type = value;
  }
  // The part starts out as skipped and everything left from the previous one is cleared, so the
  // early returns below ignore its body without failing the form.
  skip_part_ = true;
  part_is_file_ = false;
  part_name_.clear();
  part_value_.clear();
  part_file_ = File();
  std::optional<MediaType> mt = ParseMediaType(disposition);
  if (!mt || mt->type != "form-data") return Error();
  part_name_ = mt->Param("name").value_or("");
  if (part_name_.empty()) return Error();
  skip_part_ = false;
  std::string filename = mt->Param("filename").value_or("");
  // "filename*" takes precedence over "filename", but one that can't be decoded leaves the plain
  // name in place.
  if (std::optional<std::string> ext = mt->Param("filename*")) {
    if (std::optional<std::string> decoded = DecodeExtValue(*ext)) filename = *decoded;
  }
  // An empty file name counts as none: the part is then read as a value and its Content-Type is
  // dropped.
  if (!filename.empty()) {
    part_is_file_ = true;
    part_file_.filename_ = std::move(filename);
    part_file_.content_type_ = std::move(content_type);
  }
  return Error();
}

Error FormReader::PartData(std::string_view bytes) {
  if (skip_part_ || bytes.empty()) return Error();
  const auto n = static_cast<int64_t>(bytes.size());
  if (!part_is_file_) {
    // memory_used_ covers completed parts only, so the current part's bytes are added here. The
    // check comes before the append, so a value never grows past the budget.
    if (memory_used_ + static_cast<int64_t>(part_value_.size()) + n > options_.max_memory) {
      return Fail("multipart: message too large");
    }
    part_value_.append(bytes);
    return Error();
  }
  File& f = part_file_;
  // The file moves to disk with the first piece that would exceed the budget. From then on fd_ is
  // set and later pieces go straight to the descriptor.
  if (f.fd_ < 0 && memory_used_ + f.size_ + n > options_.max_memory) {
    errors::Result<int> fd = OpenTempFile(options_.temp_dir);
    if (fd.error) return Fail(fd.error.Text());
    // The descriptor is stored before the first write so that Fail closes it if that write fails.
    // The bytes held in memory go out first to keep the file's order.
    f.fd_ = fd.value;
    if (Error e = WriteAll(f.fd_, f.data_)) return Fail(e.Text());
    f.data_ = std::string();
  }
  if (f.fd_ >= 0) {
    if (Error e = WriteAll(f.fd_, bytes)) return Fail(e.Text());
  } else {
    f.data_.append(bytes);
  }
  f.size_ += n;
  return Error();
}

Error FormReader::EndPart() {
  if (skip_part_) return Error();
  if (part_is_file_) {
    // A file on disk costs no budget, which leaves room in memory for the parts after it.
    if (part_file_.fd_ < 0) memory_used_ += part_file_.size_;
    Slot(form_.files, part_name_).push_back(std::move(part_file_));
    // Moving a File copies size_ without clearing it, so the member is replaced by a fresh one.
    part_file_ = File();
  } else {
    memory_used_ += static_cast<int64_t>(part_value_.size());
    Slot(form_.values, part_name_).push_back(std::move(part_value_));
    part_value_.clear();
  }
  skip_part_ = true;
  return Error();
}

std::pair<Form, errors::Error> ParseForm(std::string_view body, std::string_view content_type,
                                         const Options& options) {
  errors::Result<std::string> boundary = FormBoundary(content_type);
  if (boundary.error) return {Form(), boundary.error};
  FormReader reader(boundary.value, options);
  Error err = reader.Write(body);
  // Finish turns a body that merely ran out into an error; the form is returned either way with
  // its completed parts.
  if (!err) err = reader.Finish();
  return {std::move(reader.form()), err};
}

}  // namespace qel::multipart
