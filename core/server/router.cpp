/*
 * Combines handlers and layers into callables and picks one for each request. add_route builds a
 * method selector for a path, wraps it in the route's layers and stores it under the trie's id;
 * the call operator looks that id up again.
 */
#include "core/server/router.h"

#include <algorithm>

namespace kelvo::server {

Service wrap(Layer layer, Service inner) {
  // Copies of the wrapped service share this one inner service, whose address stays put while a
  // layer's coroutine holds a reference to it.
  auto next = std::make_shared<const Service>(std::move(inner));
  return [layer = std::move(layer), next](Request& req) { return layer(req, *next); };
}

boost::asio::awaitable<Response> ready(Response r) { co_return r; }

Layer body_limit(std::size_t limit) {
  return [limit](Request& req, const Next& next) {
    // Set on the way in, so a body_limit layer further inside replaces an outer one's value.
    req.body_limit = limit;
    return next(req);
  };
}

Response method_not_allowed(const std::vector<Method>& allowed) {
  std::string allow;
  auto append = [&](Method m) {
    if (!allow.empty()) allow += ',';
    allow += method_name(m);
  };
  for (Method m : allowed) {
    append(m);
    // Get and Post are listed as Get, Head, Post; a Head registered by itself is not listed twice.
    if (m == Method::Get && std::find(allowed.begin(), allowed.end(), Method::Head) == allowed.end()) {
      append(Method::Head);
    }
  }
  Response r = Response::empty(405);
  r.headers.add("allow", std::move(allow));
  return r;
}

namespace detail {

void Dispatch::add_route(const std::string& path, std::vector<BoundMethod> methods,
                         std::vector<Layer> layers) {
  auto table = std::make_shared<const std::vector<BoundMethod>>(std::move(methods));
  Service select = [table](Request& req) -> boost::asio::awaitable<Response> {
    const BoundMethod* head_via_get = nullptr;
    for (const auto& m : *table) {
      if (m.method == req.method) return m.handler(req);
      // Only remembered, so that a Head handler later in the table still wins.
      if (req.method == Method::Head && m.method == Method::Get) head_via_get = &m;
    }
    // HEAD is answered by the GET handler; the server leaves out the body.
    if (head_via_get) return head_via_get->handler(req);
    std::vector<Method> allowed;
    for (const auto& m : *table) allowed.push_back(m.method);
    return ready(method_not_allowed(allowed));
  };
  // The last layer ends up outermost and sees the request first.
  for (auto& l : layers) select = wrap(std::move(l), std::move(select));
  std::size_t id = trie_.insert(path);
  if (id >= services_.size()) services_.resize(id + 1);
  services_[id] = std::move(select);
}

boost::asio::awaitable<Response> Dispatch::operator()(Request& req) const {
  if (auto m = trie_.match(req.path())) {
    // Set before the service runs, so route layers can read the parameters too.
    req.params = std::move(m->params);
    return services_[m->id](req);
  }
  if (fallback_) return fallback_(req);
  return ready(Response::empty(404));
}

}  // namespace detail
}  // namespace kelvo::server
