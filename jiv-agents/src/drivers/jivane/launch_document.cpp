/*
 * Builds the settings of one turn and renders them as JSON. launch_spec merges the caller's
 * arguments with values from the manifest, the environment and the home layout into a LaunchSpec.
 * It stops at once if no endpoint resolves. to_json then turns that spec into an object, and
 * to_text prints it. Manifest fields are optional throughout: an unusable cap is dropped and the
 * launch still goes ahead.
 */
#include "drivers/jivane/launch_document.h"

#include <cmath>

#include "base/text/text.h"
#include "drivers/jivane/manifest_source.h"
#include "drivers/jivane/transcript.h"
#include "harness/provider/provider.h"
#include "loopcheck/engine/loopcheck.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "session/context_window/context_window.h"

namespace fs = std::filesystem;

namespace jiv::jivane_transcript {

namespace {
// Both branches name Json so that the conditional has one type; a bare nullptr would not combine
// with a T.
template <class T>
json_text::Json or_null(const std::optional<T>& v) {
  return v ? json_text::Json(*v) : json_text::Json(nullptr);
}
}  // namespace

// Keys come out in the order of the assignments below, so moving a line changes the text, which
// the tests compare in full.
json_text::Json to_json(const LaunchSpec& s) {
  json_text::Json ep = json_text::Json::object();
  ep["base_url"] = s.endpoint.base_url;
  ep["key"] = s.endpoint.key;
  ep["bearer"] = s.endpoint.bearer;
  ep["wire"] = s.endpoint.wire;
  ep["provider_id"] = or_null(s.endpoint.provider_id);
  ep["route"] = s.endpoint.route;
  json_text::Json j = json_text::Json::object();
  j["v"] = s.v;
  j["mode"] = s.mode;
  j["jiv_id"] = s.jiv_id;
  j["session_dir"] = s.session_dir.string();
  j["cwd"] = s.cwd.string();
  j["model"] = s.model;
  j["message"] = s.message;
  j["timeout_secs"] = or_null(s.timeout_secs);
  j["node"] = or_null(s.node);
  j["plan_path"] = or_null(s.plan_path);
  // JSON has no infinity or NaN: a cap that is not finite is no cap.
  j["cost_cap_usd"] =
      s.cost_cap_usd && std::isfinite(*s.cost_cap_usd) ? json_text::Json(*s.cost_cap_usd) : json_text::Json(nullptr);
  j["wall_cap_minutes"] = or_null(s.wall_cap_minutes);
  // A path is turned into a string first, which or_null does not do, so this optional is spelled
  // out by hand.
  j["plugin_root"] = s.plugin_root ? json_text::Json(s.plugin_root->string()) : json_text::Json(nullptr);
  j["parent_session_id"] = or_null(s.parent_session_id);
  j["permission_mode"] = or_null(s.permission_mode);
  j["price_cache"] = s.price_cache.string();
  j["context_window"] = s.context_window;
  j["endpoint"] = std::move(ep);
  return j;
}

std::string to_text(const LaunchSpec& spec) { return json_text::compact_dumps(to_json(spec), false); }

}  // namespace jiv::jivane_transcript

namespace jiv::jivane_harness {

namespace {

std::optional<double> positive_decimal(const std::string& v) {
  // Decimal text only: strtod would also take "inf", "nan" and hexadecimal forms.
  if (v.empty() || v.find_first_not_of("+-.0123456789eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // The end check refuses text that strtod reads only in part: "1-2" passes the character test but
  // stops after "1". The finite check is still needed because "1e999" has legal characters and
  // overflows to infinity.
  if (end != v.c_str() + v.size() || !(d > 0) || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Takes a copy so that one leading plus can be cut off: "+30" gives 30, while "++30" keeps a plus
// and fails the digit test. Zero and numbers too large for 64 bits also give none.
std::optional<std::uint64_t> positive_count(std::string v) {
  if (!v.empty() && v[0] == '+') v.erase(0, 1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto n = text::parse_decimal<std::uint64_t>(v);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

}  // namespace

ManifestValues manifest_values(std::string_view manifest) {
  ManifestValues m;
  if (auto v = loopcheck::settings::scan_manifest_field(manifest, "budget_cost_cap_usd"))
    m.cost_cap_usd = positive_decimal(*v);
  if (auto v = loopcheck::settings::scan_manifest_field(manifest, "budget_wall_clock_cap_minutes"))
    m.wall_cap_minutes = positive_count(*v);
  // Plan path and node are passed on as scanned, without a test like the ones the caps go through.
  m.plan_path = loopcheck::settings::scan_manifest_field(manifest, "plan_path");
  m.graph_node_id = loopcheck::settings::scan_manifest_field(manifest, "graph_node_id");
  return m;
}

Result<jivane_transcript::LaunchSpec, std::string> launch_spec(std::string_view mode, std::string_view session_id,
                                                               fs::path session_dir, const fs::path& cwd,
                                                               std::string_view model, std::string_view message,
                                                               std::optional<std::uint64_t> timeout_secs,
                                                               std::optional<std::string> node,
                                                               std::optional<std::string> permission_mode) {
  // Returns the resolver's error text from here, before the manifest is read.
  JIV_ASSIGN_OR_RETURN(auto ep, endpoint::resolve_endpoint(cwd, endpoint::process_env()));
  ManifestValues m;
  // With no readable manifest m keeps its defaults, so both caps and the plan path end up null in
  // the document.
  if (auto text = manifest_source::manifest_text(cwd)) m = manifest_values(*text);
  jivane_transcript::LaunchSpec s;
  s.mode = std::string(mode);
  s.jiv_id = std::string(session_id);
  s.session_dir = std::move(session_dir);
  s.cwd = cwd;
  s.model = std::string(model);
  s.message = std::string(message);
  s.timeout_secs = timeout_secs;
  // A node given by the caller wins even when it is an empty string; the manifest is used only
  // when the argument is absent.
  s.node = node ? std::move(node) : m.graph_node_id;
  s.plan_path = m.plan_path;
  s.cost_cap_usd = m.cost_cap_usd;
  s.wall_cap_minutes = m.wall_cap_minutes;
  s.plugin_root = provider::plugin_root();
  // The value goes into a JSON string, so one that is not UTF-8 is dropped and the launch
  // continues without a parent.
  if (auto parent = env::nonempty("JIV_HARNESS_SESSION_ID"); parent && text::valid_utf8(*parent))
    s.parent_session_id = parent;
  s.permission_mode = std::move(permission_mode);
  const fs::path root = transcript::sessions_root();
  // A root of /h/sessions gives /h/cache/models-dev.json. If the root has no parent the path stays
  // empty and is written as "", not as null.
  if (!root.parent_path().empty()) s.price_cache = root.parent_path() / "cache" / "models-dev.json";
  s.context_window = context_window::window_for_model(model);
  s.endpoint = std::move(ep);
  return s;
}

}  // namespace jiv::jivane_harness
