/*
 * Implements errors as handles to immutable shared nodes. Copying an error copies the pointer, so
 * identity is the node's address. Each wrap makes a new node that holds its cause, and Is walks
 * that chain from the outside in.
 */
#include "errors/error.h"

namespace errors {

struct Error::Node {
  std::string text;
  int httpStatus = 0;
  std::shared_ptr<const Error> cause;
};

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), 0, nullptr})); }

Error Error::Wrap(const Error& cause, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), 0, std::make_shared<const Error>(cause)}));
}

Error Error::Http(int status, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), status, nullptr}));
}

const std::string& Error::Text() const { return node_->text; }

int Error::HttpStatus() const { return node_->httpStatus; }

const Error* Error::Cause() const { return node_->cause.get(); }

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Comparing addresses, not texts, keeps two New("x") errors apart while copies still match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Wrapf(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error::Wrap(cause, std::move(text));
}

}  // namespace errors
