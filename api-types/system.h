// Records that describe the core itself: health, version and host, the
// agents it can run, uploads, and the problem document of every failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace kelvo::types {

struct Health {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(Health, (), (ok))
json::RecordSpec record_spec(const Health*);

// Where a core runs; `serve` always runs as `local`.
enum class HostKind { local, self_hosted, cloud };
BOOST_DESCRIBE_ENUM(HostKind, local, self_hosted, cloud)
json::EnumSpec enum_spec(const HostKind*);

struct VersionInfo {
  std::string version;
  std::string api;
  std::string host_id;
  HostKind host_kind = HostKind::local;
  std::string os;
  std::string arch;
};
BOOST_DESCRIBE_STRUCT(VersionInfo, (), (version, api, host_id, host_kind, os, arch))
json::RecordSpec record_spec(const VersionInfo*);

struct AgentInfo {
  std::string id;
  std::string name;
  bool installed = false;
  std::optional<std::string> version;
  std::vector<std::string> models;
  bool exact_status = false;
  bool custom = false;
};
BOOST_DESCRIBE_STRUCT(AgentInfo, (), (id, name, installed, version, models, exact_status, custom))
json::RecordSpec record_spec(const AgentInfo*);

struct Upload {
  std::string id;
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string mime;
};
BOOST_DESCRIBE_STRUCT(Upload, (), (id, name, path, size, mime))
json::RecordSpec record_spec(const Upload*);

// The body of every failed request (RFC 9457).
struct Problem {
  std::string type;  // base URI + "/problems/" + slug
  std::string title;
  std::uint16_t status = 0;
  std::optional<std::string> detail;
};
BOOST_DESCRIBE_STRUCT(Problem, (), (type, title, status, detail))
json::RecordSpec record_spec(const Problem*);

}  // namespace kelvo::types
