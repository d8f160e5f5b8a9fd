// Error values: a failure travels beside a result as a value, never as an
// exception. An Error is either absent (success) or a chain of nodes, each
// with a text and an optional wrapped cause.
//
// Error values are immutable and cheap to copy; any number of threads may read
// the same Error at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qel::errors {

class Error;

// One link of an error chain. Subclasses add meaning (an API code, a parsed
// backend failure, ...); the chain is walked through Unwrap().
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, including the text of what it wraps.
  virtual std::string Text() const = 0;
  // The wrapped cause, or an absent Error.
  virtual Error Unwrap() const;
  // The API error code this node stands for, if it is one.
  virtual std::optional<int64_t> ApiCode() const { return std::nullopt; }
};

class Error {
 public:
  // An absent error: success.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with a text of its own.
  static Error New(std::string text);
  // An error whose text is `text` and which wraps `cause` (its text is not
  // added: write it into `text` where it belongs, as "...: " + cause.Text()).
  static Error Wrap(std::string text, Error cause);

  // True when an error is present.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for an absent error.
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  // The wrapped cause; absent at the end of the chain.
  Error Unwrap() const;
  const ErrorNode* node() const { return node_.get(); }

  // The first node of the chain (this one first) of type T, or nullptr.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (const T* t = dynamic_cast<const T*>(e.node())) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A value and an error side by side. `value` is meaningful only when `error`
// is absent, except where an operation documents a partial result.
template <class T>
struct Result {
  T value{};
  Error error;

  bool ok() const { return !error; }
};

}  // namespace qel::errors
