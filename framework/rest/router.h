// The route table of the HTTP server: method + path pattern to handler, with
// `:name` path parameters. Matching prefers a literal segment over a
// parameter and tells an unknown path (404) from a known one asked with
// another method (405).
//
// Routes are added before serving; afterwards Match may be called from any
// number of threads at once.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/errors/error.h"

namespace qel::rest {

// The segments of a path that begins with "/" ("/a/b/" gives a, b, "").
inline std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

template <class Handler>
class Router {
 public:
  struct Match {
    // Null when no route answers this method on this path.
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    // Methods the path has, sorted, when the asked one is not among them;
    // empty together with a null handler means the path is unknown.
    std::vector<std::string> allowed;
  };

  // Adds `method` on `path` ("/v1/contracts/:contract_id"). Fails on a
  // malformed path, a method already on the path, or a parameter named
  // differently from one at the same place of an earlier route.
  errors::Error Add(const std::string& method, std::string_view path, Handler handler) {
    if (method.empty()) return errors::Error::New("route " + std::string(path) + ": no method");
    if (path.empty() || path.front() != '/') {
      return errors::Error::New("route " + method + " " + std::string(path) +
                                ": the path must begin with \"/\"");
    }
    Node* node = &root_;
    for (std::string_view seg : SplitPath(path)) {
      if (!seg.empty() && seg.front() == ':') {
        std::string name(seg.substr(1));
        if (name.empty()) {
          return errors::Error::New("route " + method + " " + std::string(path) +
                                    ": a path parameter needs a name");
        }
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = name;
        } else if (node->param_name != name) {
          return errors::Error::New("route " + method + " " + std::string(path) + ": parameter :" +
                                    name + " conflicts with :" + node->param_name);
        }
        node = node->param.get();
      } else {
        std::unique_ptr<Node>& child = node->children[std::string(seg)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    if (!node->handlers.emplace(method, std::move(handler)).second) {
      return errors::Error::New("duplicated route " + method + " " + std::string(path));
    }
    return errors::Error();
  }

  // Finds the route for `method` on the already percent-decoded `segments`.
  Match Find(std::string_view method, const std::vector<std::string>& segments) const {
    std::vector<const Node*> found;
    std::vector<std::pair<std::string, std::string>> params;
    Match m;
    Walk(&root_, segments, 0, method, params, found, m);
    if (m.handler == nullptr) {
      for (const Node* n : found) {
        for (const auto& entry : n->handlers) m.allowed.push_back(entry.first);
      }
      std::sort(m.allowed.begin(), m.allowed.end());
      m.allowed.erase(std::unique(m.allowed.begin(), m.allowed.end()), m.allowed.end());
    }
    return m;
  }

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::map<std::string, Handler, std::less<>> handlers;
  };

  // Depth first, literal segments before parameters; stops at the first node
  // with the method, remembering the nodes without it for the 405 answer.
  static bool Walk(const Node* node, const std::vector<std::string>& segments, size_t i,
                   std::string_view method,
                   std::vector<std::pair<std::string, std::string>>& params,
                   std::vector<const Node*>& found, Match& m) {
    if (i == segments.size()) {
      if (node->handlers.empty()) return false;
      auto it = node->handlers.find(method);
      if (it == node->handlers.end()) {
        found.push_back(node);
        return false;
      }
      m.handler = &it->second;
      m.params = params;
      return true;
    }
    auto child = node->children.find(segments[i]);
    if (child != node->children.end() &&
        Walk(child->second.get(), segments, i + 1, method, params, found, m)) {
      return true;
    }
    if (node->param) {
      params.emplace_back(node->param_name, segments[i]);
      if (Walk(node->param.get(), segments, i + 1, method, params, found, m)) return true;
      params.pop_back();
    }
    return false;
  }

  Node root_;
};

}  // namespace qel::rest
