// The router: routes registered by path and method, layers around single
// routes or the whole application, a fallback for unmatched paths, and the
// application state bound at the end.
//
// Dispatch order for one request: the application layers (outermost first),
// then path matching; a matched path passes its route layers and then method
// selection (GET also answers HEAD; any other missing method is a 405 with an
// `Allow` header); an unmatched path goes to the fallback. Route layers wrap
// the 405 answer too, so a protected path checks the caller before the method.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/server/path_trie.h"
#include "core/server/request.h"
#include "core/server/response.h"
#include "core/server/route_doc.h"

namespace kelvo::server {

// A complete request handler: what the server serves.
using Service = std::function<boost::asio::awaitable<Response>(Request&)>;

// The rest of the chain, as a layer sees it. It outlives the layer's call.
using Next = Service;

// A layer: answers by itself or passes the request on to `next`.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Next& next)>;

// Wraps `inner` in `layer`.
Service wrap(Layer layer, Service inner);

// An awaitable that completes at once with `r`.
boost::asio::awaitable<Response> ready(Response r);

// The most a handler may read from one request body: 26 MiB.
inline constexpr std::size_t kBodyLimit = 26u * 1024 * 1024;  // 27,262,976 bytes

// Records `limit` with every request; refuses nothing by itself (the
// handler's body reading does, once it reads).
Layer body_limit(std::size_t limit);

// The 405 answer for a path that takes `allowed` (HEAD is listed after GET).
Response method_not_allowed(const std::vector<Method>& allowed);

template <class State>
class Router {
 public:
  using Handler = std::function<boost::asio::awaitable<Response>(State, Request&)>;

  struct MethodRoute {
    Method method;
    Handler handler;
    std::optional<RouteDoc> doc;  // absent for undocumented routes
  };

  struct Route {
    std::string path;
    std::vector<MethodRoute> methods;
    std::vector<Layer> layers;  // innermost first
  };

  // Registers one unit: one path with one or more methods. Each method of a
  // path is registered once (std::logic_error otherwise).
  Router& route(std::string path, std::vector<MethodRoute> methods) {
    Route* existing = find(path);
    if (!existing) {
      routes_.push_back(Route{std::move(path), {}, {}});
      existing = &routes_.back();
    } else if (!existing->layers.empty()) {
      throw std::logic_error("cannot add methods to a layered route: " + path);
    }
    for (auto& m : methods) {
      for (const auto& have : existing->methods) {
        if (have.method == m.method) {
          throw std::logic_error("method registered twice for " + existing->path);
        }
      }
      existing->methods.push_back(std::move(m));
    }
    return *this;
  }

  // Wraps every route registered so far, including its 405 answer.
  Router& route_layer(Layer layer) {
    for (auto& r : routes_) r.layers.push_back(layer);
    return *this;
  }

  // Adds the routes of `other`; a path in both is a std::logic_error.
  Router& merge(Router other) {
    for (auto& r : other.routes_) {
      if (find(r.path)) throw std::logic_error("route registered twice: " + r.path);
      routes_.push_back(std::move(r));
    }
    return *this;
  }

  // Adds the routes of `other` under `prefix` ("/api/v1").
  Router& nest(const std::string& prefix, Router other) {
    for (auto& r : other.routes_) r.path = prefix + r.path;
    return merge(std::move(other));
  }

  // Answers every request whose path no route matches, for every method.
  Router& fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
  }

  // Wraps everything built so far: routes, method selection and fallback.
  Router& layer(Layer layer) {
    layers_.push_back(std::move(layer));
    return *this;
  }

  const std::vector<Route>& routes() const { return routes_; }

  // Binds the state: every handler receives its own copy of `state`.
  Service with_state(State state) const;

 private:
  Route* find(const std::string& path) {
    for (auto& r : routes_) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }

  std::vector<Route> routes_;
  std::vector<Layer> layers_;  // innermost first
  Handler fallback_;
};

namespace detail {

struct BoundMethod {
  Method method;
  Service handler;
};

// Dispatches a request to the matched route's method, or to the fallback.
class Dispatch {
 public:
  void add_route(const std::string& path, std::vector<BoundMethod> methods, std::vector<Layer> layers);
  void set_fallback(Service fallback) { fallback_ = std::move(fallback); }
  boost::asio::awaitable<Response> operator()(Request& req) const;

 private:
  PathTrie trie_;
  std::vector<Service> services_;  // by trie id
  Service fallback_;
};

}  // namespace detail

template <class State>
Service Router<State>::with_state(State state) const {
  auto dispatch = std::make_shared<detail::Dispatch>();
  for (const auto& r : routes_) {
    std::vector<detail::BoundMethod> bound;
    for (const auto& m : r.methods) {
      Handler h = m.handler;
      bound.push_back({m.method, [h, state](Request& req) { return h(state, req); }});
    }
    dispatch->add_route(r.path, std::move(bound), r.layers);
  }
  if (fallback_) {
    Handler h = fallback_;
    dispatch->set_fallback([h, state](Request& req) { return h(state, req); });
  }
  Service service = [dispatch](Request& req) { return (*dispatch)(req); };
  for (const auto& l : layers_) service = wrap(l, std::move(service));
  return service;
}

}  // namespace kelvo::server
