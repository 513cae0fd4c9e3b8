#include "e2e/support/fixture.h"

namespace kelvo::e2e {

std::string text_of(const boost::json::value& v, const std::string& key) {
  if (!v.is_object()) return "";
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

std::string process_of(const boost::json::object& session, const std::string& kind) {
  for (const auto& p : session.at("processes").as_array()) {
    if (text_of(p, "kind") == kind) return text_of(p, "id");
  }
  return "";
}

void CoreTest::SetUp() {
  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
}

void CoreTest::TearDown() {
  if (HasFailure() && core) std::cerr << "---- kelvo-core standard error ----\n" << core->log() << "----\n";
  core.reset();
}

boost::json::object CoreTest::add_project(const std::string& folder, const std::map<std::string, std::string>& files) {
  auto root = make_repo(tmp / folder, files);
  auto r = api->post("/api/v1/projects", boost::json::serialize(boost::json::object{{"path", root.string()}}));
  if (r.status != 200) throw std::runtime_error("registering " + root.string() + ": " + r.body);
  return r.json().as_object();
}

boost::json::object CoreTest::create_session(const std::string& body) {
  auto r = api->post("/api/v1/sessions", body);
  if (r.status != 200) throw std::runtime_error("creating a session: " + std::to_string(r.status) + " " + r.body);
  return r.json().as_object();
}

boost::json::object CoreTest::session(const std::string& id) {
  auto r = api->get("/api/v1/sessions/" + id);
  if (r.status != 200) throw std::runtime_error("reading session " + id + ": " + r.body);
  return r.json().as_object();
}

boost::json::object CoreTest::wait_session(const std::string& id,
                                           const std::function<bool(const boost::json::object&)>& pred,
                                           const std::string& what) {
  boost::json::object last;
  bool ok = eventually([&] {
    last = session(id);
    return pred(last);
  });
  if (!ok) ADD_FAILURE() << "session " << id << " never got " << what << "; last: " << boost::json::serialize(last);
  return last;
}

}  // namespace kelvo::e2e
