/*
 * Checks the JSON of project records in both directions. The write tests compare whole strings, so
 * key order and the nulls of unset fields count; they also call the diagnostic list writer by
 * itself inside an open object. The read test feeds small request bodies to the readers and looks
 * at defaults, at missing and repeated keys, and at the difference between an empty string and no
 * value.
 */
#include <gtest/gtest.h>

#include <string>

#include "api-types/project.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

TEST(ProjectWriteTest, FilledAndMinimal) {
  Project p;
  p.id = "01HZX3K4M5N6P7Q8R9S0T1V2W4";
  p.name = "shop";
  p.root_path = "/src/shop";
  p.default_base_branch = "main";
  p.default_agent = "codex";
  p.created_at = 1700000000000;
  // The two entries differ in having a position: without one, `line` and `column` are written as
  // null, so both keys are there either way.
  p.config_diagnostics = {{"error", "unknown key `Copy`", 3, 1}, {"warning", "no position", std::nullopt, std::nullopt}};
  p.has_config = true;
  p.trust = "needs_approval";
  EXPECT_EQ(json::to_string(p),
            R"({"id":"01HZX3K4M5N6P7Q8R9S0T1V2W4","name":"shop","root_path":"/src/shop","default_base_branch":"main",)"
            R"("default_agent":"codex","created_at":1700000000000,"config_diagnostics":[)"
            R"({"severity":"error","message":"unknown key `Copy`","line":3,"column":1},)"
            R"({"severity":"warning","message":"no position","line":null,"column":null}],)"
            R"("has_config":true,"trust":"needs_approval"})");

  Project minimal;
  minimal.trust = "none";
  EXPECT_EQ(json::to_string(minimal),
            R"({"id":"","name":"","root_path":"","default_base_branch":"","default_agent":null,"created_at":0,)"
            R"("config_diagnostics":[],"has_config":false,"trust":"none"})");
}

TEST(ProjectWriteTest, DiagnosticListWriterInAnOpenObject) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The caller chooses the key, so one writer serves both names used here. An empty list still
  // writes its key, with [].
  serialize_diagnostics(w, "config_diagnostics", {});
  serialize_diagnostics(w, "diagnostics", {{"error", "bad", std::nullopt, std::nullopt}});
  w.end_object();
  EXPECT_EQ(out,
            R"({"config_diagnostics":[],"diagnostics":[{"severity":"error","message":"bad","line":null,"column":null}]})");
}

TEST(ProjectReadTest, RequestBodies) {
  auto reg = json::read<RegisterProject>(R"({"path":"/src/x"})");
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->init);
  EXPECT_EQ(json::read<RegisterProject>(R"({"init":true})").error().message, "missing field `path`");

  auto upd = json::read<UpdateProject>("{}");
  ASSERT_TRUE(upd);
  // All three fields of an update are optional, so {} is a valid body that carries no change.
  EXPECT_FALSE(upd->name || upd->default_base_branch || upd->default_agent);
  auto clear = json::read<UpdateProject>(R"({"default_agent":"","name":null})");
  ASSERT_TRUE(clear);
  // An empty `default_agent` is a value of its own: the optional holds "", while the null `name`
  // leaves its optional empty. Treating the two alike would lose that difference.
  EXPECT_EQ(clear->default_agent, "");
  EXPECT_FALSE(clear->name);

  auto ws = json::read<CreateWorkspace>(R"({"name":"Launch","team":"campaign"})");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->parent);
  EXPECT_EQ(ws->team, "campaign");
  // `name` is required, while `parent` may be left out, as the body above does.
  EXPECT_EQ(json::read<CreateWorkspace>(R"({"parent":"/tmp"})").error().message, "missing field `name`");
  EXPECT_EQ(json::read<CreateWorkspace>(R"({"name":"a","name":"b"})").error().message, "duplicate field `name`");
}

TEST(ProjectWriteTest, PickedFolderWithoutChoiceKeepsPath) {
  // With no folder chosen, `path` is written as null and not omitted.
  EXPECT_EQ(json::to_string(PickedFolder{}), R"({"path":null,"is_repo":false})");
  EXPECT_EQ(json::to_string(PickedFolder{"/src/x", true}), R"({"path":"/src/x","is_repo":true})");
}

}  // namespace
}  // namespace kelvo::types
