#include "daemon/scrape_sweep/scrape_sweep.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "daemon/context/context.h"
#include "daemon/lanes/thread_row_status.h"
#include "evidence/scrape/scrape.h"
#include "harness/manifest/evaluate.h"
#include "harness/manifest/manifest.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "mux/records/records.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"
#include "registry/state/validate.h"

namespace jiv::scrape {

namespace {

using state::ScreenStateReport;
using Json = nlohmann::ordered_json;

// An `at` that does not parse counts as stale.
bool fresh(const ScreenStateReport& r, uint64_t now_seconds) {
  auto at = time_text::rfc3339_like_to_secs(r.at);
  if (!at) return false;
  const uint64_t age = now_seconds > *at ? now_seconds - *at : 0;
  return age <= kRefreshSecs;
}

bool prompts_match(const std::optional<state::JsonBox>& stored, const std::optional<proto::AnswerablePrompt>& fresh) {
  const bool had = stored && !stored->get().is_null();
  if (!had || !fresh) return !had && !fresh;
  auto prior = proto::records::read<proto::AnswerablePrompt>(stored->get(), proto::records::Form::value);
  return prior && *prior == *fresh;
}

std::optional<state::JsonBox> boxed(const std::optional<proto::AnswerablePrompt>& p) {
  if (!p) return std::nullopt;
  auto v = json_text::parse(proto::records::to_text(*p));
  if (!v) return std::nullopt;
  return state::JsonBox(std::move(*v));
}

// A session's pane list for this sweep: the panes, a failed listing (every
// pane of it is gone), or a listing cut off at its limit (nothing is known).
struct Listing {
  std::optional<std::vector<PaneLsRow>> panes;
  bool timed_out = false;
};

Json event_of(const Update& u) {
  Json d = Json::object();
  d["name"] = u.name;
  d["state"] = u.report ? Json(u.report->state) : Json(nullptr);
  d["rule"] = u.report ? Json(u.report->rule) : Json(nullptr);
  d["seq"] = u.report ? Json(u.report->seq) : Json(nullptr);
  d["cleared"] = !u.report.has_value();
  return d;
}

}  // namespace

std::vector<ScrapeTarget> scrape_targets(const state::Registry& reg) {
  std::vector<ScrapeTarget> out;
  for (const auto& row : reg.agents) {
    if (row.inside_leg || !state::is_live(row.status) || !row.mux) continue;
    ScrapeTarget t;
    t.prior = row.screen_state;
    t.name = row.name;
    t.harness_key = state::effective_harness(row);
    t.mux_session = row.mux->session;
    t.pane_id = row.mux->pane_id;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<ScreenStateReport> decide(const std::optional<ScreenStateReport>& prior,
                                        const std::optional<Verdict>& verdict,
                                        const std::optional<proto::AnswerablePrompt>& answerable,
                                        uint64_t now_seconds, const std::string& now_text) {
  if (!verdict) return std::nullopt;
  if (verdict->skip_state_update) {
    // The rule says the screen proves nothing new: only keep a live report live.
    if (!prior || fresh(*prior, now_seconds)) return std::nullopt;
    ScreenStateReport r = *prior;
    r.at = now_text;
    r.seq = prior->seq + 1;
    return r;
  }
  const bool same = prior && prior->state == verdict->state && prompts_match(prior->answerable, answerable);
  if (same && fresh(*prior, now_seconds)) return std::nullopt;
  ScreenStateReport r;
  r.state = verdict->state;
  r.rule = verdict->rule_id;
  r.seq = prior ? prior->seq + 1 : 1;
  r.at = now_text;
  r.ttl_ms = kReportTtlMs;
  r.answerable = boxed(answerable);
  return r;
}

std::vector<Applied> apply_updates(state::Registry& reg, const std::vector<Update>& updates, bool notify_on_blocked,
                                   std::vector<std::pair<std::string, std::string>>& notices) {
  notices.clear();
  std::vector<Applied> applied(updates.size(), Applied::skipped);
  for (size_t i = 0; i < updates.size(); ++i) {
    const Update& u = updates[i];
    auto* row = reg.find_mut(u.name);
    if (row == nullptr) continue;
    if (row->inside_leg) {
      // The hook-fed report arrived after the read: it wins, and the screen's goes.
      if (row->screen_state) applied[i] = Applied::cleared;
      row->screen_state.reset();
      continue;
    }
    if (!row->mux || row->mux->session != u.session || row->mux->pane_id != u.pane_id) continue;
    if (notify_on_blocked && u.report && u.report->state == "blocked" &&
        (!row->screen_state || row->screen_state->state != "blocked"))
      notices.emplace_back(u.name, u.report->rule);
    row->screen_state = u.report;
    applied[i] = Applied::planned;
  }
  return applied;
}

void scrape_sweep(const paths::AgentsHome& home, const daemon::Emitter& emitter, bool notify_on_blocked,
                  const SweepSetup& setup) {
  const auto registry = home.registry_json();
  auto reg = state::load_registry(registry);
  if (!reg) return;
  const auto targets = scrape_targets(*reg);
  if (targets.empty()) return;

  const std::string jiv = setup.jiv ? *setup.jiv : jiv_bin();
  const auto manifest_dir = home.path() / "manifests";
  const uint64_t now_seconds = time_text::now_epoch_secs();
  const std::string now_text = time_text::rfc3339_like_from_secs(now_seconds);

  std::map<std::string, std::optional<manifest::Manifest>> manifests;
  std::map<std::string, Listing> listings;
  std::vector<Update> updates;
  for (const auto& t : targets) {
    auto m = manifests.find(t.harness_key);
    if (m == manifests.end()) {
      std::optional<manifest::Manifest> loaded;
      auto got = manifest::load_manifest(t.harness_key, manifest_dir);
      if (got) {
        loaded = std::move(*got);
      } else {
        Json d = Json::object();
        d["provider"] = t.harness_key;
        d["error"] = got.error().message();
        emitter.emit("screen_state_change", d);
      }
      m = manifests.emplace(t.harness_key, std::move(loaded)).first;
    }
    if (!m->second) continue;

    auto l = listings.find(t.mux_session);
    if (l == listings.end()) {
      Listing listing;
      listing.panes = mux_pane_ls(jiv, t.mux_session, setup.mux_limit, &listing.timed_out);
      l = listings.emplace(t.mux_session, std::move(listing)).first;
    }
    if (l->second.timed_out) continue;

    auto gone = [&] {
      if (t.prior) updates.push_back(Update{t.name, t.mux_session, t.pane_id, std::nullopt});
    };
    const PaneLsRow* pane = nullptr;
    if (l->second.panes)
      for (const auto& p : *l->second.panes)
        if (p.pane_id == t.pane_id) {
          pane = &p;
          break;
        }
    if (pane == nullptr) {
      gone();
      continue;
    }
    bool read_timed_out = false;
    auto text = mux_pane_read(jiv, t.mux_session, t.pane_id, setup.mux_limit, &read_timed_out);
    if (read_timed_out) continue;
    if (!text) {
      gone();
      continue;
    }
    manifest::ScreenSnapshot snap;
    snap.text = *text;
    if (pane->title) snap.osc_title = *pane->title;
    auto match = manifest::evaluate_answerable(*m->second, snap);
    std::optional<Verdict> verdict;
    std::optional<proto::AnswerablePrompt> prompt;
    if (match) {
      verdict = Verdict{match->rule_id, match->state, match->skip_state_update};
      prompt = match->answerable;
    }
    if (auto next = decide(t.prior, verdict, prompt, now_seconds, now_text))
      updates.push_back(Update{t.name, t.mux_session, t.pane_id, std::move(next)});
  }
  if (updates.empty()) return;

  std::vector<Applied> applied;
  std::vector<std::pair<std::string, std::string>> notices;
  auto committed = state::update_registry(
      registry, [&](state::Registry& next) { applied = apply_updates(next, updates, notify_on_blocked, notices); });
  if (!committed) return;
  for (const auto& [name, rule] : notices) lanes::notify_transition(name, rule);
  // One journal commit for the sweep's changes, not one per row.
  event_store::AppendBatch batch;
  for (size_t i = 0; i < updates.size(); ++i) {
    if (applied[i] == Applied::skipped) continue;
    Update u = updates[i];
    if (applied[i] == Applied::cleared) u.report.reset();
    emitter.emit("screen_state_change", event_of(u));
  }
}

void run_arm(const daemon::Ctx& ctx) { scrape_sweep(ctx.home, ctx.emitter, ctx.options.notify_on_blocked); }

}  // namespace jiv::scrape
