/*
 * Walks the registry rows once, decides for each watched worker whether to nudge it, resume it or
 * hand it to its lead, and carries that step out. `run_over` reads the clock and the evidence
 * once; `run_row` then filters a row by node, watch and claim, loads the session's episode, looks
 * at the transcript and asks `action` for the step. The episode file is what one pass remembers
 * for the next, so it is saved after the step's event is journaled, and again once the lead has
 * accepted a help mail. Rows of one pass share a cache of app-server answers.
 */
#include "arms/codex_watch/quiet_run.h"

#include <cctype>
#include <fstream>
#include <system_error>

#include "mail/inject/send_receipt.h"
#include "os/safe_read/safe_read.h"
#include "resume/routes/resume_wake.h"

namespace jiv::codex_watch::quiet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSender = "jiv/quiet-recovery";

// The pointer refers into `j`, so it lasts only as long as `j` does. A missing key and a value
// that is not a string both give null.
const std::string* str_at(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Entries that are not objects are passed over, and with a repeated id the first one wins.
const Json* node_row(const std::vector<Json>& nodes, const std::string& id) {
  for (const auto& n : nodes) {
    if (!n.is_object()) continue;
    if (const auto* s = str_at(n, "id"); s && *s == id) return &n;
  }
  return nullptr;
}

// Either field ends the node: status `in_progress` with merge_status `merged` counts as ended,
// while a null or missing merge_status does not.
bool node_ended(const Json& n) {
  const auto* st = str_at(n, "status");
  if (st && (*st == "deferred" || *st == "done" || *st == "superseded")) return true;
  const auto* ms = str_at(n, "merge_status");
  return ms && *ms == "merged";
}

std::string harness_of(const state::RegistryEntry& r) {
  return r.harness && !r.harness->empty() ? *r.harness : r.legacy_provider;
}

Result<Episode, std::string> load_episode(const fs::path& file) {
  std::error_code ec;
  // The status is taken of the link itself, so a dangling link goes on to the read instead of
  // passing for a missing file.
  if (!fs::exists(fs::symlink_status(file, ec))) {
    // Only a missing file means a fresh episode. Another error, such as a denied directory, is
    // reported, since an empty episode would start the ladder over.
    if (ec && ec != std::errc::no_such_file_or_directory) return Err(ec.message());
    return Episode{};
  }
  auto text = safe_read::read_regular(file, 1 << 20);
  if (!text) return Err(text.error().message());
  return decode(*text);
}

// Writes the whole text beside the target and renames it over the old file, so a failed write
// leaves the last saved episode as it was.
Result<void, std::string> save_episode(const fs::path& dir, const std::string& session, const Episode& e) {
  const fs::path tmp = dir / (session + ".tmp");
  const fs::path file = dir / (session + ".json");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << encode(e);
    // Closing flushes the buffer, so a full disk shows up in the stream state tested next.
    out.close();
    if (!out) return Err("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) return Err(ec.message());
  return {};
}

// Per pass: what is asked of the world at most once, and only when a row needs it.
struct PassCache {
  std::optional<bool> down;
  // Holds the Result itself, so a failed read is remembered too and not tried again for later
  // rows.
  std::optional<Result<std::set<std::string>, std::string>> loaded;
};

// One sign is enough. The app-server is asked only about a codex row outside a pane; other rows
// are judged by status, stop events and pid alone. A row with no pid and no other sign counts as
// still there.
bool worker_gone(const state::RegistryEntry& r, const std::string& session, const std::set<std::string>& stopped,
                 const Seams& seams, PassCache& cache) {
  bool down = false;
  if (harness_of(r) == "codex" && !r.mux) {
    if (!cache.down) cache.down = seams.app_server_down();
    down = *cache.down;
    if (!down) {
      if (!cache.loaded) cache.loaded = seams.loaded_ids();
      // A failed read says nothing about the thread.
      if (*cache.loaded && !(*cache.loaded)->contains(session)) return true;
    }
  }
  using S = state::AgentStatus;
  if (r.status == S::Failed || r.status == S::Exited || r.status == S::PermanentDead) return true;
  if (stopped.contains(session) || down) return true;
  return r.pid && seams.pid_gone(*r.pid);
}

// The row procedure; a skip is success without writing anything, and
// `acted` counts a decided rung.
Result<void, std::string> run_row(const state::RegistryEntry& r, const Inputs& in,
                                  const std::vector<SettleWatch>& watches, const std::set<std::string>& stopped,
                                  std::int64_t now, const Seams& seams, PassCache& cache, std::uint32_t& acted) {
  // The session id becomes a file name and a program argument further down, so its shape is
  // checked before it is used.
  if (!r.harness_session_id || !resume_wake::is_uuid_shaped(*r.harness_session_id) || !r.node) return {};
  const std::string& s = *r.harness_session_id;
  const std::string& n = *r.node;
  const Json* node = node_row(in.nodes, n);
  if (!node || node_ended(*node)) return {};
  // A worker parked on a live settle watch is waiting on purpose.
  if (watch_for_row(watches, s, now * 1000, in.evidence)) return {};
  const auto [state, record] = seams.claim("node:" + n);
  const bool own = record && (record->session_id == std::optional<std::string>(s) || record->holder == "target-session:" + s);
  using C = claims::ClaimState;
  // Another session's live or suspect claim means the node is in other hands. A free or stale
  // claim lets the row through but not as `eligible`, and so does the row's own suspect claim.
  if ((state == C::Live || state == C::Suspect) && !own) return {};
  if (state == C::Corrupted) return {};
  const bool eligible = state == C::Live && own;

  auto loaded = load_episode(in.episodes / (s + ".json"));
  if (!loaded) return Err(loaded.error());
  Episode e = std::move(*loaded);

  const auto transcript = seams.transcript(r);
  const bool gone = worker_gone(r, s, stopped, seams, cache);
  Tail t;
  // Without a transcript only a worker known to be gone goes on, with an empty tail.
  if (!transcript) {
    if (!gone) return {};
  } else {
    // A transcript that is there but cannot be read skips the row, even when the worker is gone.
    const auto read = tail(*transcript, e.pending ? std::optional(e.pending->marker) : std::nullopt);
    if (!read) return {};
    t = *read;
  }
  std::optional<Pending> read_receipt;
  // Copied before `action` runs, because `action` updates the episode while the receipt event
  // below needs the marker and stage that were pending.
  if (e.pending && t.read) read_receipt = e.pending;

  const Action a = action(e, t, now, eligible, gone);
  // Counted when decided, so a row that fails in a later step still uses up one of the pass's
  // actions.
  if (a.kind != Action::Kind::None) ++acted;

  std::optional<std::string> escalation;
  switch (a.kind) {
    case Action::Kind::None:
      break;
    case Action::Kind::Nudge: {
      // The marker ties the message to one session, one spell of quiet and one rung, so activity
      // 1800000000 at stage 1 ends in `:1800000000:1`. Later passes look for it in the transcript.
      const std::string mark = marker(s, e.activity, std::to_string(a.stage));
      auto facts = seams.receipt(r);
      if (!facts) return Err(facts.error());
      const std::string text = nudge_text(a.stage, t.failed, n, facts->resume, mark);
      // Set whatever the mail returns: a refused send is journaled as `failed`, not returned as an
      // error, and the marker staying unread is what later shows that the nudge did not arrive.
      e.pending = Pending{mark, now, a.stage};
      const auto mail = seams.run({"jiv", "agents", "mail", "send", "--from-name", kSender, "--origin", "scheduler", s,
                                   text},
                                  r.cwd);
      const std::string last = mail_inject::mail_send_receipt(mail.out);
      const char* delivery = mail_inject::mail_send_accepted(mail.status, mail.out) ? "handed"
                             : last.find("durable") != std::string::npos          ? "queued"
                                                                                   : "failed";
      Json data = Json::object();
      data["session_id"] = s;
      data["node"] = n;
      data["stage"] = a.stage;
      data["marker"] = mark;
      data["delivery"] = delivery;
      data["exit"] = mail.status;
      data["receipt"] = mail.out;
      data["error"] = mail.err;
      // A refused event returns before the save, so the episode on disk knows nothing of this
      // nudge and the next pass decides it again.
      if (auto ok = seams.emit("quiet_worker_nudge", data); !ok) return Err(ok.error());
      break;
    }
    case Action::Kind::Resume: {
      const std::string mark = marker(s, e.activity, "resume");
      auto facts = seams.receipt(r);
      // An unreadable reap receipt is handled like a failed restore, so the salvage and the call
      // to the lead still follow.
      const auto restored = facts ? restore(seams.run, *facts, r, s, resume_text(mark))
                                  : Result<void, std::string>(Err(facts.error()));
      e.recovered = true;
      std::string outcome;
      if (restored) {
        outcome = "resume sent; transcript read pending [" + mark + "]";
      } else {
        // A refused salvage does not fail the row. Its error joins the outcome, with the worktree
        // that must be kept.
        auto saved = seams.salvage(r.cwd, s, now);
        outcome = restored.error() + "; " +
                  (saved ? *saved : "salvage refused: " + saved.error() + "; preserve worktree " + r.cwd);
      }
      Json data = Json::object();
      data["session_id"] = s;
      data["node"] = n;
      data["reason"] = outcome;
      if (auto ok = seams.emit("quiet_worker_recovery", data); !ok) return Err(ok.error());
      e.recovery_reason = outcome;
      // A sent resume waits for its marker as stage 3, while a failed one goes to the lead in this
      // same pass.
      if (restored)
        e.pending = Pending{mark, now, 3};
      else
        escalation = outcome;
      break;
    }
    case Action::Kind::Escalate:
      escalation = e.recovery_reason.value_or("worker stayed quiet after read-confirmed nudges");
      break;
  }

  // Journaled before the save: if the event is refused, the episode on disk still has the message
  // pending and the next pass can find the read again.
  if (read_receipt) {
    Json data = Json::object();
    data["session_id"] = s;
    data["node"] = n;
    if (read_receipt->stage == 3) {
      data["reason"] = "recipient transcript confirms recovery read [" + read_receipt->marker + "]";
      data["delivery"] = "read";
      if (auto ok = seams.emit("quiet_worker_recovery", data); !ok) return Err(ok.error());
    } else {
      data["stage"] = read_receipt->stage;
      data["marker"] = read_receipt->marker;
      data["delivery"] = "read";
      if (auto ok = seams.emit("quiet_worker_nudge", data); !ok) return Err(ok.error());
    }
  }

  // Saved before the lead is asked, so a missing owner or a refused mail leaves the recovery
  // attempt on disk, and the next pass asks the lead again instead of resuming twice.
  if (auto saved = save_episode(in.episodes, s, e); !saved) return Err(saved.error());
  if (!escalation) return {};
  const auto owner = seams.owner(r, n);
  if (!owner) return Err("no live team owner resolved for node " + n);
  if (auto sent = help(seams.run, r, *owner, n, *escalation); !sent) return Err(sent.error());
  e.escalated = true;
  if (auto saved = save_episode(in.episodes, s, e); !saved) return Err(saved.error());
  return {};
}

}  // namespace

Result<void, std::string> run_over(const Inputs& in, const Seams& seams) {
  const std::int64_t now = seams.now_s();
  std::set<std::string> stopped;
  for (const auto& ev : in.evidence)
    if (ev.type == "agent_stopped" && ev.session_id) stopped.insert(*ev.session_id);
  const auto watches = settle_watches(in.evidence);
  PassCache cache;
  std::uint32_t acted = 0;
  for (const auto& r : in.rows) {
    if (auto row = run_row(r, in, watches, stopped, now, seams, cache, acted); !row) {
      Json data = Json::object();
      data["name"] = r.name;
      data["reason"] = row.error();
      if (auto ok = seams.emit("quiet_worker_error", data); !ok) return Err(ok.error());
    }
    // Tested after failed rows as well, since they may have acted. With five rows due and a limit
    // of 4, the fifth waits for a later pass.
    if (acted >= kMaxActions) break;
  }
  return {};
}

Result<void, std::string> send_recovery(const burn_watch::CommandRunner& run, const fs::path& dir,
                                        const std::string& session, const std::string& text) {
  const auto mail = run({"jiv", "agents", "mail", "send", "--from-name", kSender, "--origin", "scheduler", session, text},
                        dir);
  if (mail_inject::mail_send_accepted(mail.status, mail.out)) return {};
  // Queued on the durable bus, the session reads it on its next turn.
  if (mail_inject::mail_send_receipt(mail.out).find("durable") != std::string::npos) return {};
  return Err("recovery message refused: " + mail.out + " " + mail.err);
}

Result<void, std::string> restore(const burn_watch::CommandRunner& run, const ResumeFacts& facts,
                                  const state::RegistryEntry& row, const std::string& session,
                                  const std::string& text) {
  std::error_code ec;
  if (facts.cwd.empty() || !fs::is_directory(facts.cwd, ec))
    return Err("recorded worktree is gone; resume: " + facts.resume);
  if (!row.mux) {
    const auto r = run({"jiv", "agents", "resume", session, "--message", text}, facts.cwd);
    if (r.status == 0) return {};
    return Err("thread resume refused: " + r.out + " " + r.err + "; resume: " + facts.resume);
  }
  const auto r = run({"jiv", "mux", "workspace", "restore", "--session", row.mux->session, "--member-session", session,
                      "--json"},
                     facts.cwd);
  // Exit status 0 is not enough: the answer must list a member whose outcome is `resumed` or
  // `focused`. Parsing runs without exceptions, so malformed output gives a value that is no
  // object and ends in the refusal below.
  bool back = false;
  if (r.status == 0) {
    std::string_view trimmed = r.out;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    const Json answer = Json::parse(trimmed, nullptr, false);
    if (answer.is_object())
      if (auto m = answer.find("members"); m != answer.end() && m->is_array())
        for (const auto& member : *m)
          if (member.is_object())
            if (const auto* o = str_at(member, "outcome"); o && (*o == "resumed" || *o == "focused")) back = true;
  }
  // The restore command carries no message, so the recovery text follows as mail once the pane is
  // back.
  if (back) return send_recovery(run, row.cwd, session, text);
  return Err("workspace restore refused: " + r.out + " " + r.err + "; resume: " + facts.resume);
}

Result<void, std::string> help(const burn_watch::CommandRunner& run, const state::RegistryEntry& row,
                               const std::string& owner, const std::string& node, const std::string& reason) {
  const std::string text = "control: <help class=\"stuck\" reason=\"unfinished-worker\">" + node + ": " + row.name +
                           " in " + row.cwd + ": " + reason +
                           ". Review the unfinished work and take ownership of this node.</help>";
  const auto mail = run({"jiv", "agents", "mail", "send", "--from-name", kSender, "--origin", "scheduler", "--to-lead",
                         owner, text},
                        row.cwd);
  // A help request merely queued reaches no one who can act on it now.
  if (mail_inject::mail_send_accepted(mail.status, mail.out)) return {};
  return Err("lead delivery refused: " + mail.out + " " + mail.err);
}

}  // namespace jiv::codex_watch::quiet
