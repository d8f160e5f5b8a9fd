/*
 * Wraps an ErrCode in a leaf node of the framework's error type; the node holds its own copy, so
 * the error does not depend on the original.
 */
#include "pkg/errors/errcode.h"

#include <memory>

namespace qel::pkgerrors {
namespace {

class ErrCodeNode final : public errors::ErrorNode {
 public:
  explicit ErrCodeNode(ErrCode code) : code_(code) {}
  std::string Text() const override { return code_.Error(); }

 private:
  ErrCode code_;
};

}  // namespace

std::string ErrCode::Error() const {
  return value_ == kSuccess.value() ? "success" : "server internal error";
}

// Code 0 also gives a present error, with the text "success".
ErrCode::operator ::qel::errors::Error() const {
  return errors::Error(std::make_shared<ErrCodeNode>(*this));
}

}  // namespace qel::pkgerrors
