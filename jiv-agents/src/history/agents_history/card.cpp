/*
 * Builds the text card of one session by merging its registry row, reap receipts, events, graph
 * rows, ledger rows and, when given, facts from its transcript. Most fields try their sources in a
 * fixed order and name the one that answered, or say why the value is unknown. The card is filled
 * from top to bottom, and the harness and spawn model settled on the way are kept for the resume
 * line at the end. Row and receipt are held as pointers into the sources, which must stay
 * unchanged while the card is built.
 */
#include "history/agents_history/card.h"

#include <algorithm>

#include "base/text/text.h"
#include "history/agents_history/events.h"
#include "history/agents_history/match.h"
#include "history/agents_history/resolve.h"
#include "mux/rows/forms.h"
#include "mux/rows/overrides.h"
#include "registry/identity/session_origin.h"
#include "registry/self/origin_here.h"

namespace jiv::agents_history::render {

namespace {

// The order of `keys` is the order of preference. A null `v` gives nothing, so card() can pass its
// row or receipt document without checking that there is one.
std::optional<std::string> first_of(const Json* v, std::initializer_list<const char*> keys) {
  if (!v) return std::nullopt;
  for (const char* k : keys)
    if (auto s = str_at(*v, k)) return s;
  return std::nullopt;
}

// A source that could not be read says nothing about whether a row exists, so its error takes the
// place of the "no row" wording.
template <typename T>
std::string reason_or(const Loaded<T>& source, std::string otherwise) {
  if (const auto* e = error_of(source)) return "source unavailable: " + *e;
  return otherwise;
}

// The payload of the first spawn event of the session that has `key`.
std::optional<std::string> spawn_value(const Sources& s, std::string_view session, const char* key) {
  for (const auto& ev : s.events) {
    if (!ev.is_object()) continue;
    const auto it = ev.find("type");
    if (it == ev.end() || !it->is_string() || *it != "agent_spawned") continue;
    const auto sid = event_sid(ev);
    if (!sid || !eq(*sid, session)) continue;
    const auto data = ev.find("data");
    // The key is looked up in `data` when the event has one, otherwise in the event itself. An
    // event without the key does not end the search.
    if (auto v = str_at(data != ev.end() ? *data : ev, key)) return v;
  }
  return std::nullopt;
}

// Drops one bracketed ending: "name[x]" gives "name" and "a[b][c]" gives "a[b]". A name that
// doesn't end in a bracket, or has no opening one, comes back unchanged.
std::string cut_suffix(const std::string& model) {
  if (model.empty() || model.back() != ']') return model;
  const auto at = model.rfind('[', model.size() - 1);
  return at == std::string::npos ? model : model.substr(0, at);
}

int stage_rank(const Json& row) {
  // The order of this list is the order of the stage lines. Its length is repeated as the 5 in the
  // loop bound and in the last return, so a new stage changes all three.
  static const char* kStages[] = {"think", "blueprint", "do", "review", "ship"};
  if (row.is_object())
    if (auto it = row.find("phase"); it != row.end() && it->is_string())
      for (int i = 0; i < 5; ++i)
        if (*it == kStages[i]) return i;
  // Rows with a missing or unlisted phase rank after the known ones, which take 0 to 4.
  return 5;
}

// The result starts with its own space, so it can be appended straight to a stage line, and is
// empty when there is no grant to show. An object counts only if `approved` is a boolean; a plain
// string is shown as it is.
std::string merge_part(const Json& row) {
  if (!row.is_object()) return "";
  const auto it = row.find("merge_grant");
  if (it == row.end()) return "";
  const Json& g = *it;
  if (g.is_object())
    if (auto a = g.find("approved"); a != g.end() && a->is_boolean()) {
      std::string out = std::string(" merge grant ") + (a->get<bool>() ? "approved" : "denied");
      if (auto src = str_at(g, "source")) out += " (" + *src + ")";
      return out;
    }
  if (g.is_string()) return " merge grant " + g.get<std::string>();
  return "";
}

std::string quoted(const std::string& word) {
  std::string out = "'";
  // A single quote can't be escaped inside single quotes, so the string is closed, the quote is
  // added in double quotes and the string is opened again: a'b becomes 'a'"'"'b'.
  for (char c : word) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

std::string shown_path(const std::filesystem::path& p) { return text::utf8_lossy(p.string()); }

// Prefers the command recorded in the receipt, then the harness's own resume form for the
// anthropic provider, then a spawn command that names provider and model. When a needed part is
// missing it returns an "unknown" text with the reason instead of a command that might resume on
// other settings.
std::string resume_command(std::string_view session, const Json* row, const Receipt* receipt,
                           const std::optional<std::string>& harness, const std::string& spawn_model) {
  if (receipt)
    if (auto r = str_at(receipt->document, "resume")) return *r;
  const auto provider = first_of(row, {"provider"});
  if (!provider) return "unknown (the provider is not recorded, so a plain resume could run the account default)";
  if (eq(*provider, "anthropic")) {
    if (!harness) return "unknown (the harness has no declared resume form)";
    const auto form = agents_view::declared_form(agents_view::FormKind::Resume, *harness);
    if (!form) return "unknown (the " + *harness + " harness declares no resume form)";
    const auto short_id = first_of(row, {"short_id"});
    // The short id is used only when the form asks for one and the row records it; otherwise the
    // full session id is passed.
    const std::string id =
        short_id && form->id_kind == agents_view::AttachIdKind::ShortId ? *short_id : std::string(session);
    const auto argv = form->render(id);
    // An id a shell or the harness would read as something else is not written into a command.
    if (!argv) return "unknown (the id " + id + " is not one a resume command takes)";
    std::string out;
    for (const auto& w : *argv) out += (out.empty() ? "" : " ") + w;
    return out;
  }
  // card() uses the word "unknown" as its mark for no spawn model, so the two spellings must stay
  // the same.
  if (spawn_model == "unknown") return "unknown (the registry records a provider but no spawn model)";
  // Quoting the model keeps a bracketed suffix, the kind cut_suffix removes, from being read by
  // the shell as a pattern.
  return "jiv agents spawn --resume " + std::string(session) + " -P " + *provider + " -m " + quoted(spawn_model);
}

}  // namespace

std::vector<const Json*> ordered_stage_rows(std::vector<const Json*> rows) {
  // The stable sort keeps rows of one phase in the order they came in. `rows` is taken by value,
  // so the caller's list is not reordered.
  std::stable_sort(rows.begin(), rows.end(), [](const Json* a, const Json* b) { return stage_rank(*a) < stage_rank(*b); });
  return rows;
}

std::vector<std::string> card(std::string_view session, const Sources& s, const TranscriptFacts* facts) {
  std::vector<std::string> out;
  const Json* row = nullptr;
  if (const auto* reg = rows_of(s.registry))
    for (const auto& r : *reg)
      if (auto id = str_at(r, "harness_session_id"); id && eq(*id, session)) {
        // The first registry row with this id wins; later ones are not looked at.
        row = &r;
        break;
      }
  const bool live = row && resolve::row_is_live(*row);
  const auto receipts = resolve::receipts_for(s, session);
  // The front receipt alone supplies the name, status and resume command, while the receipt lines
  // further down list them all.
  const Receipt* receipt = receipts.empty() ? nullptr : receipts.front();
  const Json* doc = receipt ? &receipt->document : nullptr;
  // The event lines below leave out `send` rows; the `between` list of a switch line applies no
  // such filter.
  const auto events = event_rows(s, session);
  // Gives `runs` an empty list to refer to when there are no transcript facts, so the code below
  // tests only for emptiness.
  const std::vector<ModelRun> no_runs;
  const auto& runs = facts ? facts->runs : no_runs;

  out.push_back("session:    " + std::string(session));

  // Name.
  std::optional<std::string> name = first_of(row, {"name"});
  // The name falls back from registry row to receipt to transcript. The spawn event's name is
  // added only where it differs from the one chosen.
  if (!name) name = first_of(doc, {"row_name"});
  if (!name && facts && facts->agent_name) name = facts->agent_name;
  const auto spawn_name = spawn_value(s, session, "name");
  if (name && (!spawn_name || eq(*spawn_name, *name)))
    out.push_back("name:       " + *name);
  else if (name)
    out.push_back("name:       " + *name + " (spawned as " + *spawn_name + ")");
  else
    out.push_back(std::string("name:       unknown (") +
                  (row ? (doc ? "registry row and receipt do not record " : "registry row does not record ")
                       : (doc ? "receipt does not record " : "no registry row or receipt records ")) +
                  "name)");

  // Node.
  if (auto hit = resolve::node_for_session(session, s)) {
    const Json* g = hit->first;
    out.push_back("node:       " + first_of(g, {"id", "graph_node_id"}).value_or("") + "  " +
                  first_of(g, {"title"}).value_or("") + " (live graph row)");
  } else {
    // The ledger is asked only when no live graph row holds the session. One flagged row is enough
    // to say that the node was not recorded, which is firmer than "unknown".
    const auto ledger = resolve::ledger_for_session(s, session);
    const bool unrecoverable = std::any_of(ledger.begin(), ledger.end(), [](const Json* e) {
      auto it = e->find("node_id_unrecoverable");
      return it != e->end() && it->is_boolean() && it->get<bool>();
    });
    if (unrecoverable)
      out.push_back("node:       not recorded (this row says node_id_unrecoverable)");
    else
      out.push_back("node:       unknown (" + reason_or(s.graph, "no graph row names session") + ")");
  }

  // Harness.
  std::optional<std::string> harness = first_of(row, {"harness"});
  std::string harness_from = "registry row";
  if (!harness) {
    // The fallback is the spawn event's `provider` value. It serves as the harness from here on,
    // including the lookup of a resume form.
    harness = spawn_value(s, session, "provider");
    harness_from = "agent_spawned event";
  }
  if (harness)
    out.push_back("harness:    " + *harness + " (" + harness_from + ")");
  else
    out.push_back("harness:    unknown (" + reason_or(s.registry, "no registry row or spawn event records a harness") + ")");

  // Provider and route.
  const auto row_line = [&](const char* label, const char* key) {
    // Keeps apart a missing row and a row that lacks the key, so the reader knows where the gap
    // is.
    if (!row) return std::string(label) + "unknown (" + reason_or(s.registry, "no registry row") + ")";
    if (auto v = str_at(*row, key)) return std::string(label) + *v + " (registry row)";
    return std::string(label) + "unknown (the registry row records no " + key + ")";
  };
  out.push_back(row_line("provider:   ", "provider"));
  out.push_back(row_line("route:      ", "route_settings_path"));

  // Model.
  std::string spawn_model = "unknown", model_from = "no registry request or transcript turn";
  // What was requested comes before what the row lists as its model, and the first transcript turn
  // is the last resort. The observed model is taken from the last run instead, so the two halves
  // of the line can differ.
  if (auto m = first_of(row, {"requested_model"})) {
    spawn_model = *m;
    model_from = "registry requested_model";
  } else if (auto m2 = first_of(row, {"model"})) {
    spawn_model = *m2;
    model_from = "registry model";
  } else if (!runs.empty()) {
    spawn_model = runs.front().model;
    model_from = "first transcript turn";
  }
  const std::string observed = runs.empty() ? "unknown (no transcript turn)"
                                            : runs.back().model + " (last turn " +
                                                  runs.back().last_stamp.value_or("time unknown") + ")";
  out.push_back("model:      spawn " + spawn_model + " (" + model_from + "); observed " + observed);

  // Model switches.
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const ModelRun &a = runs[i - 1], &b = runs[i];
    // Neighbouring runs may name the same model; that is no switch.
    if (a.model == b.model) continue;
    const std::string t1 = a.last_stamp.value_or("time unknown"), t2 = b.first_stamp.value_or("time unknown");
    std::string between;
    // Keeps events strictly between the two turns. The stamps are compared as text, which follows
    // time only while they share one sortable format.
    for (const auto& e : event_rows(s, session))
      if (e.time && *e.time > t1 && *e.time < t2) between += (between.empty() ? "" : ", ") + e.kind + " " + *e.time;
    out.push_back("switch:     " + a.model + " -> " + b.model + ": last " + a.model + " turn " + t1 + ", first " +
                  b.model + " turn " + t2 + "; between: " + (between.empty() ? "none recorded" : between));
  }
  // Both names lose their bracketed suffix first, so asking for "name[x]" and being answered by
  // "name" is not reported as a switch.
  if (!runs.empty() && spawn_model != "unknown" && cut_suffix(spawn_model) != cut_suffix(runs.front().model))
    out.push_back("switch:     spawned asking for " + spawn_model + ", first turn answered as " + runs.front().model +
                  " at " + runs.front().first_stamp.value_or("time unknown"));
  if (runs.size() == 1)
    out.push_back("switch:     none (" + std::to_string(runs.front().turns) + " turns on one model)");
  if (runs.empty()) out.push_back("switch:     unknown (no transcript turn records model history)");

  // Effort.
  const auto stage_rows = resolve::graph_session_rows_for(s, session);
  std::vector<std::string> efforts;
  const auto add_effort = [&](const std::optional<std::string>& v, const std::string& from) {
    if (!v) return;
    // The source is part of the compared text: "high" from three node session rows appears once,
    // but "high" from the registry gets its own line.
    const std::string c = *v + from;
    if (std::none_of(efforts.begin(), efforts.end(), [&](const std::string& e) { return eq(e, c); }))
      efforts.push_back(c);
  };
  add_effort(first_of(row, {"requested_effort"}), " (registry requested_effort)");
  add_effort(first_of(row, {"effort"}), " (registry effort)");
  for (const Json* sr : stage_rows) add_effort(str_at(*sr, "effort"), " (node session row)");
  for (const auto& e : efforts) out.push_back("effort:     " + e);
  if (efforts.empty()) out.push_back("effort:     unknown (" + reason_or(s.graph, "no effort recorded") + ")");

  // Permission.
  if (facts && !facts->permission_modes.empty()) {
    // Only the first and last modes are shown; a session that changed mode and came back prints a
    // single one.
    const auto &first = facts->permission_modes.front(), &last = facts->permission_modes.back();
    out.push_back("permission: " + (first == last ? first : first + " -> " + last) + " (transcript)");
  } else if (auto p = first_of(row, {"requested_permission_mode"})) {
    out.push_back("permission: " + *p + " (registry row)");
  } else {
    out.push_back("permission: unknown (" + reason_or(s.registry, "no transcript or registry permission mode") + ")");
  }

  // Stages.
  for (const Json* sr : ordered_stage_rows(stage_rows)) {
    std::string line = "stage:      " + str_at(*sr, "phase").value_or("unknown") + " " +
                       first_of(sr, {"started_at", "claimed_at"}).value_or("start unknown") + " -> " +
                       str_at(*sr, "ended_at").value_or("open");
    if (auto by = str_at(*sr, "ended_by")) line += " [ended by " + *by + "]";
    if (auto m = str_at(*sr, "observed_model")) line += " " + *m;
    if (auto e = str_at(*sr, "effort")) line += " effort " + *e;
    // No space is added here because merge_part brings its own.
    out.push_back(line + merge_part(*sr));
  }

  // Status.
  if (row) {
    // The registry row outranks a receipt, so a session that has both shows the row's status.
    const auto exited = str_at(*row, "exited_at");
    out.push_back("status:     " + str_at(*row, "status").value_or("unknown") + (exited ? " [exited " + *exited + "]" : "") +
                  " (registry row)");
  } else if (doc) {
    out.push_back("status:     reaped " + str_at(*doc, "reaped_at").value_or("time unknown") + " (receipt)");
  } else {
    out.push_back("status:     unknown (" + reason_or(s.registry, "no registry row and no receipt") + ")");
  }

  // Events.
  for (const auto& e : events)
    if (e.kind != "send")
      out.push_back("event:      " + e.time.value_or("time unknown") + " " + e.kind + (e.detail.empty() ? "" : " " + e.detail));

  // Receipts.
  if (live && receipts.empty()) {
    // For a live session a missing receipt is expected, so this is settled before any source error
    // or failed match is mentioned.
    out.push_back("receipt:    not recorded (row is live; reap receipt suppressed)");
  } else if (!receipts.empty()) {
    for (const Receipt* r : receipts)
      out.push_back("receipt:    " + shown_path(r->path) + ", reaped " +
                    str_at(r->document, "reaped_at").value_or("time unknown"));
  } else if (const auto* e = error_of(s.receipts)) {
    // A receipt source error is mentioned only when no receipt was found for the session.
    out.push_back("receipt:    not recorded (receipt source unavailable: " + *e + ")");
  } else {
    out.push_back("receipt:    not recorded (receipt matched no harness_session_id, short_id, row_name)");
  }

  // Ledger.
  const auto ledger = resolve::ledger_for_session(s, session);
  for (const Json* e : ledger) out.push_back(ledger_line(*e));
  if (ledger.empty()) out.push_back("ledger:     not recorded (" + reason_or(s.ledger, "no ledger row names session") + ")");

  // Transcript and origin.
  const bool found = facts && !facts->path.empty();
  // Facts can be present with an empty path, so `found` tests both. The registry's path is shown
  // only when the transcript was not located here.
  if (found)
    out.push_back("transcript: " + shown_path(facts->path) + " (this machine)");
  else if (auto t = first_of(row, {"transcript_path"}))
    out.push_back("transcript: " + *t + " (registry row; not found on this machine)");
  else
    out.push_back("transcript: not found on this machine (claude projects and codex sessions searched)");
  std::optional<session_origin::SessionOrigin> origin;
  // The origin file lies beside the transcript, so it can be read only when that was found on this
  // machine.
  if (found) origin = session_origin::read_beside(facts->path, session);
  if (origin)
    out.push_back("origin:     " + session_origin::origin_text(*origin, session_origin::this_machine()));
  else
    out.push_back(
        "origin:     not recorded (no origin file beside the transcript; sessions started before this change, resumed "
        "sessions with a new id, and harnesses that report no transcript have none)");

  out.push_back("resume:     " + resume_command(session, row, receipt, harness, spawn_model));
  return out;
}

}  // namespace jiv::agents_history::render
