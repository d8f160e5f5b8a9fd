/*
 * Builds error chains from nodes that hold a text and a cause. New and Wrap share one node type;
 * an absent cause ends the chain.
 */
#include "framework/errors/error.h"

namespace qel::errors {
namespace {

class TextNode final : public ErrorNode {
 public:
  TextNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error ErrorNode::Unwrap() const { return Error(); }

Error Error::New(std::string text) {
  return Error(std::make_shared<TextNode>(std::move(text), Error()));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<TextNode>(std::move(text), std::move(cause)));
}

// Unwrapping an absent error gives an absent one, so callers need no check first.
Error Error::Unwrap() const { return node_ ? node_->Unwrap() : Error(); }

}  // namespace qel::errors
