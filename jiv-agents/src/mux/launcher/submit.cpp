/*
 * Turns the open draft into one launch request and folds the server's answers back into the app.
 * `submit` runs the local checks, which also build the request, then marks the launcher pending
 * before it calls `io.send`; a failed send takes that mark off again. `apply_launch_update`
 * compares each answer with the pending id, so an answer to another request leaves the phase alone
 * but still replaces the receipt.
 */
#include "mux/launcher/submit.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "mux/agents/spawn_argv.h"
#include "mux/launcher/draft.h"
#include "mux/records/checks.h"
#include "mux/session/session.h"

namespace jiv::client::agent_launcher {

namespace {

// Gives the first refusal sentence, or nullopt once `out` is ready to send. `out` is filled before
// the version gate runs, so on a refusal its contents must not be used.
std::optional<std::string> local_refusal(LauncherApp& app, const SubmitIo& io, proto::AgentLaunchRequest& out,
                                         uint64_t id) {
  const auto& d = app.open->draft;
  if (!d.provider.empty() && d.model.empty()) return "choose a model for the selected provider";
  auto argv = pill_argv(d.pills);
  if (auto ok = mux_agents::dispatch_launch::validate_extra_flags(argv); !ok) return ok.error();
  const std::string harness = d.harness_name();
  if (!app.catalog.loaded()) return "harness catalog unavailable; cannot launch";
  const HarnessChoice* h = app.catalog.find(harness);
  if (!h) return "harness " + nlohmann::json(harness).dump() + " is not in the catalog";
  if (!h->installed) return h->reason();
  if (!d.provider.empty()) {
    const std::string id_wanted = d.picked_model.value_or(d.model);
    const ModelChoice* found = nullptr;
    // The first match wins, with `models` searched before `routed_models`. Id and provider must
    // both agree, since the same id may be listed under two providers.
    for (const auto* list : {&h->models, &h->routed_models})
      for (const auto& m : *list)
        if (!found && m.id == id_wanted && m.provider == d.provider) found = &m;
    // A missing key refuses only when it can be proved: an unlisted model, a model without an env
    // name or an unset `key_present` all pass.
    if (found && found->api_key_env && !found->api_key_env->empty() && io.key_present &&
        !io.key_present(*found->api_key_env, found->api_key_file)) {
      std::string s = d.provider + ": " + *found->api_key_env + " is not set";
      if (found->api_key_file) s += " (checked the env and " + *found->api_key_file + ")";
      return s + "; nothing launched";
    }
  }
  std::optional<std::string> branch;
  const std::optional<bool> wants = d.wants_worktree(app.catalog);
  if (!wants) return "worktree policy unread; pick the box explicitly";
  const bool worktree = *wants;
  // "main" is left out of the request, so a worktree on "main" travels with no branch. Without a
  // worktree the branch is dropped too.
  if (worktree && d.branch && *d.branch != "main") branch = d.branch;
  out = request_of(d, id);
  out.extra_flags = std::move(argv);
  out.worktree = worktree;
  out.branch = std::move(branch);
  out.force = has_force_pill(d.pills);
  // A plain request needs neither gated feature, so it leaves without the version file being read.
  if (!out.provider && !out.route && out.extra_flags.empty() && !out.worktree) return std::nullopt;
  // Both gates read the one version file; an unreadable one passes neither.
  const auto socket = mux_session::socket_path(io.session);
  const auto wire = socket ? mux_session::read_version_sidecar(*socket) : std::nullopt;
  if (auto gate = proto::check_launch_support(out, wire.value_or(0)); !gate) return gate.error();
  return std::nullopt;
}

// `dropped` is shared by the caller's two calls, so one launch removes at most one pill across the
// open and stashed drafts. The revision moves only when a pill was really erased.
void drop_force_pill(LaunchDraft& d, bool& dropped) {
  if (dropped) return;
  auto it = std::find_if(d.pills.begin(), d.pills.end(), [](const Pill& p) { return p.flag == "--force"; });
  if (it == d.pills.end()) return;
  d.pills.erase(it);
  d.bump();
  dropped = true;
}

}  // namespace

std::optional<std::string> submit(LauncherApp& app, const SubmitIo& io) {
  if (!app.open) return std::nullopt;
  Launcher& l = *app.open;
  if (l.pending_request || l.phase.busy()) return std::nullopt;
  // The id is taken before the checks, so a refusal uses one up and ids are not reused.
  const uint64_t id = l.next_request_id++;
  proto::AgentLaunchRequest request;
  if (auto refusal = local_refusal(app, io, request, id)) {
    l.phase = Phase::refused(std::move(*refusal), id);
    return std::nullopt;
  }
  l.pending_request = id;
  l.phase = Phase::waiting(id);
  l.raw_detail = false;
  // Runs before the write, so the harness stays remembered even if the send fails.
  remember_harness(app.mux_dir, request.harness);
  auto sent = io.send(request);
  if (sent) return std::nullopt;
  // `send` is a supplied callback, so the launcher is looked up again here instead of being
  // reached through `l`.
  if (app.open) {
    app.open->pending_request.reset();
    app.open->phase = Phase::refused("send failed: " + sent.error(), id);
  }
  return "launch send failed: " + sent.error();
}

std::optional<uint64_t> apply_launch_update(LauncherApp& app, const proto::AgentLaunchUpdate& answer) {
  using K = proto::LaunchState::Kind;
  const auto& st = answer.state;
  if (st.kind == K::launched) {
    // A launch spends the force pill whichever request it answers, hence no id check here.
    bool dropped = false;
    if (app.open) drop_force_pill(app.open->draft, dropped);
    if (app.stash) drop_force_pill(app.stash->draft, dropped);
  }
  if (app.open && app.open->pending_request == answer.request_id) {
    Launcher& l = *app.open;
    switch (st.kind) {
      case K::starting: l.phase = Phase::waiting(answer.request_id); break;
      case K::refused: l.phase = Phase::refused(st.reason, answer.request_id); break;
      case K::unknown: l.phase = Phase::unknown(st.reason, answer.request_id); break;
      case K::launched: {
        std::optional<std::string> note;
        // `seed_delivered` has three states: unset means the receipt did not say, false means no
        // seed was sent, and true needs no note.
        if (!st.seed_delivered) note = "seed fact unavailable from the receipt";
        else if (!*st.seed_delivered) note = "interactive launch; no seed sent";
        l.phase = Phase::launched(st.name, std::move(note));
        break;
      }
    }
    // `starting` is not final; the id stays pending so that the later outcome still matches.
    if (st.kind != K::starting) l.pending_request.reset();
  }
  AgentAttempt r;
  r.request_id = answer.request_id;
  switch (st.kind) {
    case K::starting: r.kind = AgentAttempt::Kind::starting; break;
    case K::refused: r.kind = AgentAttempt::Kind::refused, r.text = st.reason; break;
    case K::unknown: r.kind = AgentAttempt::Kind::unknown, r.text = st.reason; break;
    case K::launched: r.kind = AgentAttempt::Kind::launched, r.text = st.name; break;
  }
  app.receipt = std::move(r);
  if (st.kind == K::launched && st.pane) return st.pane;
  return std::nullopt;
}

}  // namespace jiv::client::agent_launcher
