/*
 * Works out which model and effort a resumed session should run with, or why it cannot be resumed
 * as asked. `decide` takes a JSON request, finds the transcript and lets `resolve` weigh the
 * registry row first and the transcript second, with `birth_identity` reading the model from the
 * transcript. A model that appears to need a lost route gives a refusal with the command to use
 * instead. `append_axes` turns a model and an effort into command-line flags.
 */
#include "resume/pin/resume_pin.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "drivers/claude/claude_adopt.h"
#include "drivers/claude/claude_drive.h"

namespace jiv::resume_pin {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Anthropic is the default route: as a row provider or a route answer it means "no route".
constexpr std::string_view kAnthropic = "anthropic";

// Writes an unset value as null, so the reply has the same keys whether or not they are filled.
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The pointer leads into `object` and is valid as long as that lives unchanged; null means a
// missing key or a value that is not an object.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// A missing key, another type and an empty string all give nothing, so callers never meet an empty
// model or provider.
std::optional<std::string> opt_str(const Json& object, std::string_view name) {
  const Json* v = member(object, std::string(name).c_str());
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

RowPins RowPins::from_json(const Json& row) {
  // The values are matched by position, so this order has to follow the one `RowPins` expects.
  return {opt_str(row, "requested_model"), opt_str(row, "model"), opt_str(row, "requested_effort"),
          opt_str(row, "effort"), opt_str(row, "provider")};
}

// The first line that names a model wins, be it an identity attachment or an assistant turn; later
// model changes are not seen.
BirthIdentity birth_identity(const fs::path& transcript) {
  // The identity sits near the start of what may be a long transcript: read lines as
  // they come rather than the whole file, and never wait on a FIFO.
  std::error_code ec;
  // The error-code form makes a missing or unreadable path an empty answer and not an exception.
  if (!fs::is_regular_file(transcript, ec)) return {};
  std::ifstream in(transcript, std::ios::binary);
  if (!in) return {};
  for (std::string line; std::getline(in, line);) {
    // A line that is not UTF-8 is a read error, and a read error ends the scan.
    if (!text::valid_utf8(line)) break;
    auto doc = json_text::parse(line);
    // A line that does not parse is skipped and the scan goes on, unlike the one above that ends
    // it.
    if (!doc || !doc->is_object()) continue;
    auto type = opt_str(*doc, "type");
    if (type == "attachment") {
      const Json* a = member(*doc, "attachment");
      if (a && a->is_object() && opt_str(*a, "type") == "model") {
        const Json* id = member(*a, "identity");
        // An identity object ends the scan even without a `modelId`, in which case the model comes
        // back empty.
        if (id && id->is_object()) return {opt_str(*id, "modelId"), opt_str(*id, "marketingName")};
      }
    } else if (type == "assistant") {
      const Json* m = member(*doc, "message");
      // "<synthetic>" marks a turn the harness made up, not the model the session ran.
      if (m && m->is_object())
        if (auto model = opt_str(*m, "model"); model && *model != "<synthetic>") return {model, std::nullopt};
    }
  }
  // Reached when no line gave an identity; it looks the same to the caller as an unreadable file.
  return {};
}

std::variant<Pin, Unpinned> resolve(const std::optional<RowPins>& row, const std::optional<fs::path>& transcript,
                                    bool routed, std::string_view session_id, const ProviderFor& provider_for) {
  const std::string sid(session_id);
  std::optional<std::string> effort;
  // The requested value beats the one that was in effect. The transcript is never a source for the
  // effort.
  if (row) effort = row->requested_effort ? row->requested_effort : row->effort;
  std::optional<std::string> model = row ? (row->requested_model ? row->requested_model : row->model) : std::nullopt;
  std::string source = "registry";
  std::optional<std::string> marketing;
  // A model in the row, even an older one, keeps the transcript from being opened, and then there
  // is no marketing name either.
  if (!model) {
    source = "transcript";
    if (transcript) {
      auto birth = birth_identity(*transcript);
      model = birth.model;
      marketing = birth.marketing_name;
    }
  }
  // With a route restored the model goes in the second slot and `model` stays empty. This comes
  // before the refusals, so a routed session without a known model is still pinned.
  if (routed) return Pin{std::nullopt, model, effort, marketing, source};
  if (!model) {
    std::string why = row ? "the registry row records no model" : "no registry row";
    std::string where = transcript ? "no model identity in " + transcript->string() : "no transcript found";
    return Unpinned{"session " + sid + " records no model: " + why + "; " + where + "; pass --model to resume it",
                    std::nullopt};
  }
  const std::string& m = *model;
  // Three answers are possible: another provider is refused, the default one is pinned, and no
  // answer leaves the row and the source to decide.
  auto routed_by = provider_for(m);
  if (routed_by && *routed_by != kAnthropic)
    return Unpinned{"session " + sid + " last ran " + m + ", which only route " + *routed_by +
                        " serves, and this resume restores no route; resume it with: jiv agents spawn --resume " + sid +
                        " -P " + *routed_by + " -m " + text::python_repr(m),
                    LostRoute{*routed_by, m}};
  if (routed_by) return Pin{model, std::nullopt, effort, marketing, source};
  std::optional<std::string> row_provider;
  // The default provider in the row counts as no provider, so it does not block the pin.
  if (row && row->provider && *row->provider != kAnthropic) row_provider = row->provider;
  // A transcript model without a marketing name may be a routed model seen from inside.
  bool pinned = !row_provider && (source == "registry" || marketing.has_value());
  // For example, a registry model without a provider is pinned, while one read from an assistant
  // turn has no marketing name and is refused.
  if (pinned) return Pin{model, std::nullopt, effort, marketing, source};
  Unpinned refused{"session " + sid + " last ran " + m +
                       ", but no recorded route names its provider and this resume restores no route; resume it "
                       "with: jiv agents spawn --resume " +
                       sid + " -P <provider> -m " + text::python_repr(m),
                   std::nullopt};
  // Filled when the row names the provider; otherwise the caller gets the text alone, with a gap
  // to fill in.
  if (row_provider) refused.lost_route = LostRoute{*row_provider, m};
  return refused;
}

// Fields that are missing or of the wrong type fall back to an empty id, no route and no row, and
// are not reported as errors.
Json decide(const Json& request) {
  std::string session_id;
  if (const Json* s = member(request, "session_id"); s && s->is_string()) session_id = s->get<std::string>();
  bool routed = false;
  if (const Json* r = member(request, "routed"); r && r->is_boolean()) routed = r->get<bool>();
  std::optional<RowPins> row;
  // An empty object still counts as a row, which changes the refusal from "no registry row" to a
  // row that records no model.
  if (const Json* r = member(request, "row"); r && r->is_object()) row = RowPins::from_json(*r);
  std::optional<fs::path> transcript;
  // Without an id there is nothing to look up, so the transcript counts as not found.
  if (!session_id.empty())
    transcript = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), session_id);
  auto outcome = resolve(row, transcript, routed, session_id,
                         [](std::string_view model) { return claude_adopt::provider_from_route_settings(model); });
  // The marketing name has done its work inside `resolve` and is left out of the reply.
  if (auto* pin = std::get_if<Pin>(&outcome))
    return Json{{"model", or_null(pin->model)},
                {"route_model", or_null(pin->route_model)},
                {"effort", or_null(pin->effort)},
                {"source", pin->source}};
  auto& refused = std::get<Unpinned>(outcome);
  // Stays null unless the refusal knows both provider and model, so callers can test this one key.
  Json lost = nullptr;
  if (refused.lost_route) lost = Json{{"provider", refused.lost_route->provider}, {"model", refused.lost_route->model}};
  return Json{{"refusal", refused.refusal}, {"lost_route", std::move(lost)}};
}

// A flag already in `argv` wins over the given value. With "--model a" present, model b and effort
// high add just "--effort high".
void append_axes(std::vector<std::string>& argv, const std::optional<std::string>& model,
                 const std::optional<std::string>& effort) {
  // Holds pointers to the optionals to avoid copying them, hence the two stars needed to reach the
  // text.
  for (const auto& [flag, value] : {std::pair{"--model", &model}, std::pair{"--effort", &effort}}) {
    if (!*value || std::find(argv.begin(), argv.end(), flag) != argv.end()) continue;
    argv.push_back(flag);
    argv.push_back(**value);
  }
}

}  // namespace jiv::resume_pin
