/*
 * Finds the vacant lead roles under a root and prints them as one JSON line. The verb parses its
 * flags, takes the grace from the configuration seen from the working directory, and hands the
 * walk the real roster, transcript ages and clock, which a test can replace. The walk takes lead
 * manifests in collection order, drops superseded and held ones, and asks the roster only about
 * leads past their grace. What remains becomes OrphanRole values for rendering.
 */
#include "teams/org_vacancies/org_vacancies.h"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/claude_adopt.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::org_vacancies {

namespace fs = std::filesystem;
using team_reap::Window;

namespace {

constexpr const char* kUsage = "jiv-agents org-vacancies: --root PATH [--held SCOPE]...";

OrphanRole role_of(const lead_state::ManifestEntry& m, std::string scope) {
  auto field = [&](const char* key) { return claude_adopt::manifest_field(m.text, key); };
  OrphanRole r;
  r.scope = std::move(scope);
  // A level that is no 32-bit decimal, such as two or 4294967296, stays unset and the role is
  // still listed; +2 reads as 2.
  if (auto level = field("role_level")) r.level = text::parse_decimal<std::uint32_t>(*level, {.plus = true});
  r.grantor = field("role_grantor");
  r.manifest_session = field("harness_session_id");
  if (!r.manifest_session && m.path.has_filename()) r.manifest_session = text::utf8_lossy(m.path.stem().string());
  // A path need not be valid UTF-8, but JSON text must be.
  r.manifest_path = text::utf8_lossy(m.path.string());
  return r;
}

}  // namespace

std::uint64_t vacancy_grace_secs(const fs::path& dir) { return team_reap::team_window_secs(dir); }

std::vector<OrphanRole> org_vacancies(const fs::path& root, const std::vector<std::string>& held,
                                      const RosterReader& roster, const team_reap::TranscriptAge& age,
                                      std::uint64_t grace_secs, std::chrono::system_clock::time_point now) {
  // Comparing territory keys rather than raw scopes lets a held " b , a" cover a manifest for a,b.
  std::set<std::string> held_keys;
  for (const auto& h : held) held_keys.insert(lead_state::territory_key(h));
  const auto manifests = lead_state::collect_lead_manifests(root);
  // Worked out over all manifests before the filters below, so a newer manifest displaces an older
  // one even when it is itself skipped as held.
  const auto superseded = lead_state::superseded_manifests(manifests);
  // Filled at the first verdict and kept, so later verdicts in the same walk judge by the same
  // roster.
  std::optional<claude_roster::ClaudeAgentsSnapshot> snapshot;
  std::set<std::string> claimed;
  std::vector<OrphanRole> out;
  for (const auto& m : manifests) {
    auto scope = claude_adopt::manifest_field(m.text, "role_scope");
    if (!scope || superseded.count(m.path)) continue;
    const std::string key = lead_state::territory_key(*scope);
    const Window window = team_reap::team_outlived_window(m.text, now, grace_secs);
    if (held_keys.count(key)) continue;
    // An age that cannot be told counts as aged here, so it can claim a territory, yet it is not
    // Outlived and therefore lists without a verdict.
    const bool aged = window != Window::Within;
    // Past the grace only the first manifest of a territory speaks for it.
    if (aged && claimed.count(key)) continue;
    auto session = claude_adopt::manifest_field(m.text, "harness_session_id");
    // Without a session there is no lead to look up, so the role is listed outright.
    bool list = !session || window != Window::Outlived;
    if (!list) {
      auto harness = claude_adopt::manifest_field(m.text, "harness");
      // Only Claude's roster can witness a lead's death.
      if (harness && *harness != "claude") {
        list = true;
      } else {
        // A manifest that names no harness is judged by this roster too.
        if (!snapshot) snapshot = roster();
        const auto verdict = team_reap::holder_verdict(harness, *session, *snapshot, age, grace_secs);
        // Anything short of a death witness keeps the role listed, so missing proof never hides
        // it.
        list = verdict.kind != team_reap::HolderVerdict::Kind::DeathWitness;
      }
    }
    if (!list) continue;
    // Claimed only once listed: if the first lead is witnessed dead, a later manifest of the same
    // territory can still speak for it.
    if (aged) claimed.insert(key);
    out.push_back(role_of(m, *scope));
  }
  return out;
}

std::string render_vacancies(const std::vector<OrphanRole>& roles) {
  json_text::Json arr = json_text::Json::array();
  for (const auto& r : roles) {
    json_text::Json o = json_text::Json::object();
    o["scope"] = r.scope;
    o["level"] = r.level ? json_text::Json(*r.level) : json_text::Json(nullptr);
    o["grantor"] = r.grantor ? json_text::Json(*r.grantor) : json_text::Json(nullptr);
    o["manifest_session"] = r.manifest_session ? json_text::Json(*r.manifest_session) : json_text::Json(nullptr);
    o["manifest_path"] = r.manifest_path;
    arr.push_back(std::move(o));
  }
  return json_text::compact_dumps(arr, false);
}

// Returns 2 for a bad command line, 1 when the result cannot be serialized and 0 otherwise, even
// if no role is vacant.
int run_org_vacancies(std::span<const std::string> args) {
  std::optional<std::string> root;
  std::vector<std::string> held;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-J" || a == "--json") continue;
    // The next argument is taken as the value whatever it looks like. A repeated --root keeps the
    // last one, while --held accumulates.
    if ((a == "--root" || a == "--held") && i + 1 < args.size()) {
      if (a == "--root")
        root = args[++i];
      else
        held.push_back(args[++i]);
      continue;
    }
    std::fprintf(stderr, "jiv-agents org-vacancies: unknown flag %s\n%s\n", a.c_str(), kUsage);
    return 2;
  }
  if (!root) {
    std::fprintf(stderr, "jiv-agents org-vacancies: --root is required\n");
    return 2;
  }
  // With an error code the lookup does not throw; on failure the grace is configured from "."
  // instead.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const auto roles = org_vacancies(*root, held, claude_roster::read_all_agents_union, team_reap::transcript_age_now,
                                   vacancy_grace_secs(ec ? fs::path(".") : cwd), time_text::now());
  std::string line;
  // The line is complete before anything is printed, so a failure leaves stdout empty.
  try {
    line = render_vacancies(roles);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "jiv-agents org-vacancies: cannot serialize: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::org_vacancies
