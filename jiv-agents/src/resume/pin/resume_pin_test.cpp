// Resume pins: which model and effort a resume carries, and when it is refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "resume/pin/resume_pin.h"

namespace jiv::resume_pin {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// A session id in full uuid form: the Decide test needs the same text as the request's session_id
// and as the name of the transcript file, or the transcript would not be found.
const char* kSession = "0a1b2c3d-0000-4000-8000-00000000abcd";

// A line that is not JSON and the "<synthetic>" model are both passed over, so the first body
// gives "claude-opus-4" from its third line. In the second, an attachment with only a marketing
// name already ends the scan: "later" is not taken and the model stays absent. An empty model
// string is no identity.
TEST(BirthIdentity, FirstIdentityRecordEndsTheScan) {
  struct Case {
    const char* body;
    std::optional<std::string> model, marketing;
  };
  const Case cases[] = {
      {"not json\n{\"type\":\"assistant\",\"message\":{\"model\":\"<synthetic>\"}}\n"
       "{\"type\":\"assistant\",\"message\":{\"model\":\"claude-opus-4\"}}\n",
       "claude-opus-4", std::nullopt},
      {"{\"type\":\"attachment\",\"attachment\":{\"type\":\"model\",\"identity\":{\"marketingName\":\"Opus\"}}}\n"
       "{\"type\":\"assistant\",\"message\":{\"model\":\"later\"}}\n",
       std::nullopt, "Opus"},
      {"{\"type\":\"attachment\",\"attachment\":{\"type\":\"model\",\"identity\":{\"modelId\":\"m-1\","
       "\"marketingName\":\"M One\"}}}\n",
       "m-1", "M One"},
      {"{\"type\":\"assistant\",\"message\":{\"model\":\"\"}}\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    t::write_file(t::tree() / "t.jsonl", c.body);
    auto b = birth_identity(t::tree() / "t.jsonl");
    EXPECT_EQ(b.model, c.model) << c.body;
    EXPECT_EQ(b.marketing_name, c.marketing) << c.body;
  }
  // A transcript that cannot be read gives an identity with both parts absent, the same answer as
  // a file that records none.
  auto none = birth_identity(t::tree() / "missing.jsonl");
  EXPECT_FALSE(none.model || none.marketing_name);
}

// Each case runs resolve over a row, a transcript and the routed flag. A model in the row wins
// over the transcript; without a restored route, the model must be one that needs no route, or the
// resume is refused with the command that would restore it.
TEST(Resolve, Table) {
  // The route settings serve "vendor-m" through "zai" and "opus-a" through anthropic.
  ProviderFor provider_for = [](std::string_view m) -> std::optional<std::string> {
    // Served by a provider other than anthropic, so an unrouted resume of it is refused and the
    // refusal can name the provider.
    if (m == "vendor-m") return "zai";
    // This answer outweighs the provider in the row: "opus-a" is pinned although its row says
    // "moon".
    if (m == "opus-a") return "anthropic";
    // For a model that no route serves, the row's own provider decides: "x-1" is pinned under
    // "anthropic" and refused under "moon".
    return std::nullopt;
  };
  const fs::path with_marketing = t::tree() / "mk.jsonl", bare = t::tree() / "bare.jsonl",
                 empty = t::tree() / "e.jsonl";
  // The marketing name beside the model id is what lets an unrouted resume pin a transcript's
  // model.
  t::write_file(with_marketing,
                "{\"type\":\"attachment\",\"attachment\":{\"type\":\"model\",\"identity\":{\"modelId\":\"m-t\","
                "\"marketingName\":\"T\"}}}\n");
  t::write_file(bare, "{\"type\":\"assistant\",\"message\":{\"model\":\"m-t\"}}\n");
  t::write_file(empty, "");
  // The values follow the field order of RowPins: requested model, model, requested effort,
  // effort, provider. "opus" therefore wins over "sonnet", while "high" is used because no effort
  // was requested.
  RowPins opus{"opus", "sonnet", std::nullopt, "high", std::nullopt};
  RowPins routed_row{std::nullopt, "vendor-m", std::nullopt, std::nullopt, std::nullopt};
  RowPins anthropic_row{std::nullopt, "x-1", std::nullopt, std::nullopt, "anthropic"};
  RowPins other_row{std::nullopt, "x-1", std::nullopt, std::nullopt, "moon"};
  // A row that is present but records nothing: the transcript is consulted as if there were no
  // row, yet the refusal words the two differently.
  RowPins empty_row{};
  const std::string s = "sid";
  struct Case {
    std::optional<RowPins> row;
    std::optional<fs::path> transcript;
    bool routed;
    Json want;
  };
  // The same "opus" row is pinned as model when unrouted and only recorded as route_model when
  // routed. The last case shows that a routed resume is not refused even when nothing is known
  // about its model.
  const Case cases[] = {
      {opus, std::nullopt, false,
       Json{{"model", "opus"}, {"route_model", nullptr}, {"effort", "high"}, {"source", "registry"}}},
      {opus, std::nullopt, true,
       Json{{"model", nullptr}, {"route_model", "opus"}, {"effort", "high"}, {"source", "registry"}}},
      {anthropic_row, std::nullopt, false,
       Json{{"model", "x-1"}, {"route_model", nullptr}, {"effort", nullptr}, {"source", "registry"}}},
      {RowPins{std::nullopt, "opus-a", std::nullopt, std::nullopt, "moon"}, std::nullopt, false,
       Json{{"model", "opus-a"}, {"route_model", nullptr}, {"effort", nullptr}, {"source", "registry"}}},
      {std::nullopt, with_marketing, false,
       Json{{"model", "m-t"}, {"route_model", nullptr}, {"effort", nullptr}, {"source", "transcript"}}},
      {routed_row, std::nullopt, false,
       Json{{"refusal",
             "session sid last ran vendor-m, which only route zai serves, and this resume restores no "
             "route; resume it with: jiv agents spawn --resume sid -P zai -m 'vendor-m'"},
            {"lost_route", {{"provider", "zai"}, {"model", "vendor-m"}}}}},
      {other_row, std::nullopt, false,
       Json{{"refusal",
             "session sid last ran x-1, but no recorded route names its provider and this resume restores "
             "no route; resume it with: jiv agents spawn --resume sid -P <provider> -m 'x-1'"},
            {"lost_route", {{"provider", "moon"}, {"model", "x-1"}}}}},
      // A transcript model without a marketing name may be a routed model seen from inside.
      {empty_row, bare, false,
       Json{{"refusal",
             "session sid last ran m-t, but no recorded route names its provider and this resume restores "
             "no route; resume it with: jiv agents spawn --resume sid -P <provider> -m 'm-t'"},
            {"lost_route", nullptr}}},
      {std::nullopt, std::nullopt, false,
       Json{
           {"refusal", "session sid records no model: no registry row; no transcript found; pass --model to resume it"},
           {"lost_route", nullptr}}},
      {empty_row, empty, false,
       Json{{"refusal", "session sid records no model: the registry row records no model; no model identity in " +
                            empty.string() + "; pass --model to resume it"},
            {"lost_route", nullptr}}},
      {std::nullopt, std::nullopt, true,
       Json{{"model", nullptr}, {"route_model", nullptr}, {"effort", nullptr}, {"source", "transcript"}}},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.row, c.transcript, c.routed, s, provider_for);
    Json got;
    // Both outcomes are turned into JSON, with null for an absent value, so that one comparison
    // serves pins and refusals. A pin's marketing_name is left out of it.
    if (auto* p = std::get_if<Pin>(&r)) {
      got = Json{{"model", p->model ? Json(*p->model) : Json()},
                 {"route_model", p->route_model ? Json(*p->route_model) : Json()},
                 {"effort", p->effort ? Json(*p->effort) : Json()},
                 {"source", p->source}};
    } else {
      auto& u = std::get<Unpinned>(r);
      got = Json{{"refusal", u.refusal},
                 {"lost_route",
                  u.lost_route ? Json{{"provider", u.lost_route->provider}, {"model", u.lost_route->model}} : Json()}};
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Decide, ReadsTheRowAndTheSessionTranscript) {
  const fs::path projects = t::tree() / "projects";
  // Both directories must point into the test's tree before decide runs, since the request itself
  // carries no paths.
  t::EnvScope env(
      {{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}, {"JIV_ROUTE_SETTINGS_DIR", (t::tree() / "routes").string()}});
  t::write_file(projects / "p1" / (std::string(kSession) + ".jsonl"),
                "{\"type\":\"attachment\",\"attachment\":{\"type\":\"model\",\"identity\":{\"modelId\":\"m-t\","
                "\"marketingName\":\"T\"}}}\n");
  // An empty requested_model read from JSON is no pin: the plain model pins.
  EXPECT_EQ(decide(Json{{"session_id", kSession},
                        {"routed", "yes"},
                        {"row", {{"requested_model", ""}, {"model", "sonnet"}, {"requested_effort", "low"}}}}),
            (Json{{"model", "sonnet"}, {"route_model", nullptr}, {"effort", "low"}, {"source", "registry"}}));
  // A row that is not an object counts as no row, so the pin comes from the transcript.
  EXPECT_EQ(decide(Json{{"session_id", kSession}, {"row", "not a row"}}),
            (Json{{"model", "m-t"}, {"route_model", nullptr}, {"effort", nullptr}, {"source", "transcript"}}));
  // An id that is not a uuid still gets an answer, the ordinary refusal for a session without row
  // or transcript.
  EXPECT_EQ(decide(Json{{"session_id", "not-a-uuid"}}),
            (Json{{"refusal",
                   "session not-a-uuid records no model: no registry row; no transcript found; pass --model "
                   "to resume it"},
                  {"lost_route", nullptr}}));
}

}  // namespace
}  // namespace jiv::resume_pin
