/*
 * Turns the daemon's JSON answer into the text shown after a removal or a stop. receipt collects
 * two lists as it reads the answer, the surfaces that went and the notes on whatever did not go
 * plainly, and only at the end picks the short or the long form from them. Members are read
 * through small helpers that give nothing for a missing or wrongly typed value, so a malformed
 * answer still yields a line. The claims tail is shared by the removal and the stop text and comes
 * last in both.
 */
#include "gc/rm_receipt/rm_receipt.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace jiv::rm_receipt {

using json_text::Json;

namespace {

// Null means the member is absent, while a JSON null comes back as a pointer to a null value;
// receipt tells the two apart itself. The pointer is valid only as long as v.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> flag(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// Accepts a non-negative integer whether it is stored as signed or unsigned; -1, 1.5 and "7" give
// nothing.
std::optional<std::uint64_t> count(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (m && m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m && m->is_number_integer() && m->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string claims_release_suffix(const Json& answer) {
  const Json* claims = member(answer, "claims");
  if (!claims) return {};
  const Json* released = member(*claims, "released");
  const Json* kept = member(*claims, "kept");
  // Both lists must be arrays; with only one of them usable, no claim is reported at all.
  if (!released || !kept || !released->is_array() || !kept->is_array()) return {};
  if (released->empty() && kept->empty()) return {};
  // Printed even when nothing was released, so one kept claim alone reads "; released 0 claim(s);
  // kept k (o)".
  std::string out = "; released " + std::to_string(released->size()) + " claim(s)";
  for (const Json& k : *kept)
    out += "; kept " + text_of(k, "key").value_or("?") + " (" + text_of(k, "observed").value_or("unknown") + ")";
  return out;
}

std::string stop_receipt_suffix(const Json& answer) {
  std::string out;
  const Json* pids = member(answer, "pids");
  if (text_of(answer, "stopped_by") == std::optional<std::string>("pid") && pids && pids->is_array()) {
    std::vector<std::string> ended;
    // Entries that are not non-negative integers are skipped, and if none is left the whole phrase
    // is dropped.
    for (const Json& p : *pids) {
      if (p.is_number_unsigned())
        ended.push_back(std::to_string(p.get<std::uint64_t>()));
      else if (p.is_number_integer() && p.get<std::int64_t>() >= 0)
        ended.push_back(std::to_string(p.get<std::int64_t>()));
    }
    if (!ended.empty()) out += " (ended pid " + joined(ended, ", ") + " after the stop ask)";
  }
  return out + claims_release_suffix(answer);
}

std::string receipt(const std::string& name, const Json& answer) {
  // "jiv" is there from the start, so a size of 1 later means no other surface was removed.
  std::vector<std::string> surfaces{"jiv"};
  std::vector<std::string> notes;
  std::string harness_note;

  const std::string harness = text_of(answer, "harness").value_or("");
  if (!harness.empty()) {
    const std::string reason = text_of(answer, "harness_reason").value_or("");
    const std::string row_id = text_of(answer, "harness_row_id").value_or("unknown");
    // Three outcomes: true, false, and no boolean at all. In the last case claude always gets a
    // note, but another harness only if a reason was given.
    auto removed = flag(answer, "harness_removed");
    if (removed == std::optional<bool>(true)) {
      surfaces.push_back(harness);
      std::string session = text_of(answer, "harness_session_id").value_or("");
      // An empty session id falls back to the row id. If that is unknown too, the resume note is
      // left out, as its command would have nothing to adopt.
      if (session.empty()) session = row_id;
      if (session != "unknown")
        harness_note = "\nthe " + harness + " session record was the resume handle; the transcript stays on disk." +
                       "\nreverse it with: jiv agents adopt " + session + " --cross-project";
    } else if (removed == std::optional<bool>(false)) {
      // A row that was already gone is not a survivor, so its note must avoid the word "survives",
      // which is searched for below.
      if (contains(reason, "already absent"))
        notes.push_back(harness + " row already absent");
      else
        notes.push_back(harness + " row " + row_id + " survives: " + reason);
    } else if (harness == "claude") {
      notes.push_back("claude list unreadable, harness side unverified");
    } else if (!reason.empty()) {
      notes.push_back(harness + " side unverified: " + reason);
    }
  }

  const std::string pane_reason = text_of(answer, "pane_reason").value_or("");
  auto pane = flag(answer, "pane_removed");
  if (pane == std::optional<bool>(true)) {
    surfaces.push_back("mux");
    if (!pane_reason.empty()) notes.push_back(pane_reason);
  } else if (pane == std::optional<bool>(false)) {
    if (contains(pane_reason, "already absent")) {
      notes.push_back("mux pane already absent");
    } else {
      auto id = count(answer, "pane_id");
      notes.push_back("mux pane " + text_of(answer, "pane_session").value_or("unknown") + ":" +
                      (id ? std::to_string(*id) : std::string("unknown")) + " survives: " + pane_reason);
    }
  }

  // Only an explicit false is reported; an answer without the member stays silent.
  if (flag(answer, "event_written") == std::optional<bool>(false))
    notes.push_back("event record not written: " + text_of(answer, "event_reason").value_or("unknown error"));

  if (text_of(answer, "worktree_outcome") == std::optional<std::string>("removed")) {
    auto bytes = count(answer, "reclaimed_bytes");
    notes.push_back("WARNING: worktree removed by guarded cleanup (reclaimed_bytes=" +
                    (bytes ? std::to_string(*bytes) : std::string("unmeasured")) + ")");
  }

  const std::string claims = claims_release_suffix(answer);
  const Json* pane_member = member(answer, "pane_removed");
  // A null pane_removed counts as absent. A non-null value forces the long form, even one that is
  // no boolean: "yes" gives "removed: w1 (jiv)".
  if (surfaces.size() == 1 && notes.empty() && (!pane_member || pane_member->is_null()))
    return "removed: " + name + claims;

  std::string surface_text;
  bool doubt = false;
  // Decided by the wording of the notes, so rewording "survives" or "unverified" above changes the
  // surface text. With no other surface removed, a match turns "jiv" into "jiv only"; with "jiv +
  // mux" the list stays as it is.
  for (const auto& n : notes) doubt = doubt || contains(n, "survives") || contains(n, "unverified");
  surface_text = surfaces.size() == 1 && doubt ? "jiv only" : joined(surfaces, " + ");
  std::string detail = surface_text;
  if (!notes.empty()) detail += "; " + joined(notes, "; ");
  return "removed: " + name + " (" + detail + ")" + harness_note + claims;
}

}  // namespace jiv::rm_receipt
