/*
 * Turns one decoded server reply into standard output text, standard error text and an exit code.
 * `render_reply` serialises the message back to JSON, takes the value under its single top-level
 * key as the payload and switches on the variant; most helpers then read fields by name from that
 * loose JSON, while the pane listing reads the typed records. A missing or mistyped field becomes
 * "-", 0, null or an empty string instead of an error. The helpers only append to a `Rendered`,
 * and `print_reply` alone touches the streams.
 */
#include "mux/cli/render.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "mux/cli/rows.h"
#include "mux/records/listing.h"

namespace jiv::mux_cli {

namespace {

using Json = nlohmann::ordered_json;
using proto::ServerVariant;

// Compact, one-line JSON. Invalid UTF-8 is replaced with U+FFFD, where the library's default
// handler would throw; other non-ASCII text is kept as it is, not escaped.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A field that is present but null, such as an unnamed squad's `squad_name`, gets the fallback
// just like a missing one. `find` on a value that is not an object returns `end()`, so a null
// payload is fine here and in the readers below.
std::string str_or(const Json& j, std::string_view key, std::string_view fallback = "-") {
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

std::optional<std::string> opt_str(const Json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The parser stores 5 as unsigned but -5 as signed and 5.0 as a float, so the last two count as
// absent.
std::optional<uint64_t> opt_u64(const Json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// For cells that print a number in any case, where absent shows as 0. Use `opt_u64` where absence
// must stay visible.
uint64_t u64(const Json& j, std::string_view key) { return opt_u64(j, key).value_or(0); }

// Lets the JSON shapes keep a fixed set of keys: a field the reply lacks is printed as null, not
// dropped. The result is a copy, so it does not depend on the lifetime of `j`.
Json or_null(const Json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  return it == j.end() ? Json() : *it;
}

// [4,9] becomes "4,9"; an empty list, or a value that is not a list, becomes an empty string.
std::string joined_ids(const Json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!out.empty()) out += ',';
    out += v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : dump(v);
  }
  return out;
}

// The first 8 characters of a session id, lower-cased.
std::string short_session(std::string_view id) {
  std::string out;
  std::size_t chars = 0;
  // Counts characters, not bytes, so a multi-byte character is never cut in half: "ABCDEF0123-4"
  // gives "abcdef01". A shorter id is returned whole.
  for (std::size_t i = 0; i < id.size() && chars < 8; ++chars) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    // The sequence length comes from the lead byte's top bits: 0xC3 >> 5 is 6, so two bytes; 0xE2
    // >> 4 is 14, so three; 0xF0 >> 3 is 30, so four. A stray continuation byte counts as one,
    // which keeps the loop moving.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 1)
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    else
      out.append(id.substr(i, len));
    // This may step past the end when the last sequence is cut short; `substr` clips the copy and
    // the loop condition then stops.
    i += len;
  }
  return out;
}

// The debug form of a reply no verb expects: the variant, then its fields.
std::string debug_form(std::string_view name, const Json& payload) {
  std::string out(name);
  // A null payload leaves the bare variant name, and any other value that is not an object goes in
  // parentheses.
  if (!payload.is_object()) {
    if (!payload.is_null()) out += "(" + dump(payload) + ")";
    return out;
  }
  out += " {";
  bool first = true;
  for (const auto& [k, v] : payload.items()) {
    out += first ? " " : ", ";
    first = false;
    out += k + ": " + dump(v);
  }
  out += " }";
  return out;
}

void line(std::string& out, const std::string& s) {
  out += s;
  out += '\n';
}

// A list reply in JSON mode is the records' own array ("[]" when it is not one);
// true when that was printed and the text rendering is not wanted.
bool printed_as_json_list(const Json& list, bool json, Rendered& r) {
  // In text mode a value that is not an array prints nothing and still returns true, so callers
  // may iterate over `list` whenever this returns false.
  if (json) line(r.out, list.is_array() ? dump(list) : "[]");
  return json || !list.is_array();
}

// The outcome arrives either as a plain string, "Timeout", or as an object whose key is the name,
// {"CommandDone":{"exit":4}}. `exit` is filled only for a finished command, so the caller can tell
// "finished, status unknown" (a held null) from "did not finish" (no value).
std::string wait_word(const Json& outcome, std::optional<Json>& exit) {
  std::string name = outcome.is_string()                       ? outcome.get<std::string>()
                     : outcome.is_object() && !outcome.empty() ? outcome.begin().key()
                                                               : std::string();
  if (name == "CommandDone") {
    // Holds a null from the start, so a finished command without an exit status still prints
    // `"exit":null`.
    exit = Json();
    if (outcome.is_object()) {
      const auto& body = outcome.begin().value();
      if (body.is_object() && body.contains("exit")) exit = body["exit"];
    }
    return "command-done";
  }
  if (name == "Quiet") return "quiet";
  if (name == "Matched") return "matched";
  if (name == "Timeout") return "timeout";
  if (name == "PaneExited") return "exited";
  // An outcome not listed above is shown under its wire name, and `wait_code` gives it 0.
  return name;
}

// Takes the words `wait_word` returns, so the two must change together. "quiet" exits 0. The codes
// 10 to 13 do not overlap those `err_exit_code` returns, so a script can tell a settled wait from
// a refusal.
int wait_code(std::string_view word) {
  if (word == "matched") return 10;
  if (word == "timeout") return 11;
  if (word == "exited") return 12;
  if (word == "command-done") return 13;
  return 0;
}

// Works on the typed `PaneInfo` records, because the shared listing and identity functions take
// those and not loose JSON. Items that hold no such record are skipped.
void pane_list(const proto::ServerMsg& reply, const RenderOptions& o, Rendered& r) {
  std::vector<proto::PaneInfo> panes;
  if (const auto* v = reply.get("panes"))
    if (const auto* list = std::get_if<proto::List>(&v->data))
      for (const auto& item : list->items)
        if (const auto* p = item.record<proto::PaneInfo>()) panes.push_back(*p);
  if (o.json) {
    // A view into the options' own string, valid only while `o` lives.
    const std::optional<std::string_view> filter =
        o.pane_filter ? std::optional<std::string_view>(*o.pane_filter) : std::nullopt;
    r.out += proto::pane_listing_json(panes, filter);
    return;
  }
  for (const auto& p : panes) {
    // Both sides are optionals, and the filter is known to hold a value here, so a pane that lacks
    // an id never matches on it.
    if (o.pane_filter && p.jiv_id != o.pane_filter && p.harness_session_id != o.pane_filter) continue;
    std::string s = std::to_string(p.pane_id) + " squad=" + std::to_string(p.squad_id) +
                    " tab=" + tab_label(p.tab_name, p.tab_ordinal) + " tab_id=" + std::to_string(p.tab_id) +
                    " pid=" + (p.child_pid ? std::to_string(*p.child_pid) : "-") +
                    " jiv_id=" + proto::identity_cell(p) + " name=" + p.name.value_or("-") + " cwd=" + p.cwd;
    // The cells from here on appear only when the pane has the value, unlike the fixed ones above,
    // which fall back to "-".
    if (p.harness_session_id) s += " session=" + *p.harness_session_id;
    if (!p.predecessor_session_ids.empty()) {
      s += " pred=";
      for (std::size_t i = 0; i < p.predecessor_session_ids.size(); ++i)
        s += (i ? "," : "") + short_session(p.predecessor_session_ids[i]);
    }
    if (p.forked_from_session_id) s += " forked_from=" + short_session(*p.forked_from_session_id);
    line(r.out, s);
  }
}

// Strings are shown bare, since `dump` would put quotes around them; a direction of any other
// shape is shown as JSON.
std::string direction_name(const Json& d) { return d.is_string() ? d.get<std::string>() : dump(d); }

// In text mode standard output carries only the new pane's id, so a script can capture it
// directly; the placement goes to standard error. In JSON mode both are in one object on standard
// output.
void pane_spawned(const Json& p, bool json, Rendered& r) {
  const auto placement = p.find("placement");
  const bool placed = placement != p.end() && placement->is_object();
  if (json) {
    // `Json` is the ordered variant, so keys print in the order they are assigned. Moving these
    // statements would change the output.
    Json o;
    o["pane_id"] = or_null(p, "pane_id");
    if (placed) {
      Json pl;
      pl["anchor"] = or_null(*placement, "anchor");
      pl["direction"] = or_null(*placement, "direction");
      pl["fallback"] = or_null(*placement, "fallback");
      pl["squad"] = or_null(*placement, "squad");
      pl["tab"] = or_null(*placement, "tab");
      o["placement"] = std::move(pl);
    }
    line(r.out, dump(o));
    return;
  }
  line(r.out, std::to_string(u64(p, "pane_id")));
  if (!placed) return;
  const auto& pl = *placement;
  // Two wire words get display names, so "new_tab" prints as "NewTab"; an unknown word passes
  // through and a missing one shows as "-".
  const std::string fallback = str_or(pl, "fallback");
  line(r.err, "anchor=" + std::to_string(u64(pl, "anchor")) + " direction=" + direction_name(or_null(pl, "direction")) +
                  " fallback=" +
                  (fallback == "new_tab"  ? "NewTab"
                   : fallback == "refuse" ? "Refuse"
                                          : fallback) +
                  " squad=" + std::to_string(u64(pl, "squad")) +
                  " tab=" + tab_label(opt_str(pl, "tab_name"), opt_u64(pl, "tab_ordinal")) +
                  " tab_id=" + std::to_string(u64(pl, "tab")));
}

void tab_list(const Json& p, bool json, Rendered& r) {
  const Json tabs = or_null(p, "tabs");
  if (printed_as_json_list(tabs, json, r)) return;
  // The label of an unnamed tab is its place in this list, counted from 1, and not an ordinal from
  // the server: a third tab with an empty name shows as "·3". The count rises for named tabs too.
  std::size_t position = 0;
  for (const auto& t : tabs) {
    ++position;
    const auto name = opt_str(t, "name");
    const bool active = t.contains("active") && t["active"].is_boolean() && t["active"].get<bool>();
    line(r.out, std::string(active ? "*" : " ") + " " +
                    (name && !name->empty() ? *name : "\u00b7" + std::to_string(position)) +
                    " tab_id=" + std::to_string(u64(t, "tab_id")) + " panes=" + joined_ids(or_null(t, "pane_ids")));
  }
}

// The label here uses the reply's own `ordinal`, since a single tab has no list position to count.
void tab_location(const Json& p, bool json, Rendered& r) {
  if (json) {
    Json o;
    for (const char* k : {"squad_id", "squad_name", "tab_id", "name", "ordinal", "focus", "panes"})
      o[k] = or_null(p, k);
    line(r.out, dump(o));
    return;
  }
  const auto name = opt_str(p, "name");
  line(r.out, "squad=" + std::to_string(u64(p, "squad_id")) + " (" + str_or(p, "squad_name") +
                  ") tab=" + (name && !name->empty() ? *name : "\u00b7" + std::to_string(u64(p, "ordinal"))) +
                  " tab_id=" + std::to_string(u64(p, "tab_id")) + " ordinal=" + std::to_string(u64(p, "ordinal")) +
                  " focus=" + std::to_string(u64(p, "focus")));
  // One indented line for each pane, after the tab's own line. A pane whose `jiv_id` is null or
  // missing reads "worker=empty".
  const Json panes = or_null(p, "panes");
  if (panes.is_array())
    for (const auto& occ : panes)
      line(r.out, "  pane " + std::to_string(u64(occ, "pane_id")) + " worker=" + str_or(occ, "jiv_id", "empty"));
}

void layout_tree(const Json& p, bool json, Rendered& r) {
  const Json squads = or_null(p, "squads");
  if (printed_as_json_list(squads, json, r)) return;
  // Rows are gathered here first so that the closing legend is printed only when there is at least
  // one.
  std::string lines;
  for (const auto& sq : squads) {
    const Json tabs = or_null(sq, "tabs");
    if (!tabs.is_array()) continue;
    std::size_t position = 0;
    for (const auto& t : tabs) {
      // Raised before the checks below, so a tab whose panes cannot be read still takes up a
      // number. The count restarts in each squad.
      ++position;
      const auto name = opt_str(t, "name");
      const Json panes = or_null(t, "panes"), workers = or_null(t, "workers");
      if (!panes.is_array()) continue;
      for (std::size_t i = 0; i < panes.size(); ++i) {
        // Each pane is an [id, rectangle] pair, and its worker sits at the same index in the
        // parallel `workers` list. Skipping a malformed pair still advances `i`, which keeps the
        // two lists aligned.
        const Json& pair = panes[i];
        if (!pair.is_array() || pair.size() != 2) continue;
        const Json& rect = pair[1];
        std::string worker = "empty";
        if (workers.is_array() && i < workers.size()) worker = str_or(workers[i], "jiv_id", "empty");
        line(lines, "workspace=" + str_or(sq, "squad_name") +
                        " tab=" + (name && !name->empty() ? *name : "\u00b7" + std::to_string(position)) +
                        " tab_id=" + std::to_string(u64(t, "tab_id")) + " pane=" + dump(pair[0]) + " worker=" + worker +
                        " x=" + std::to_string(u64(rect, "x")) + " y=" + std::to_string(u64(rect, "y")) +
                        " rows=" + std::to_string(u64(rect, "rows")) + " cols=" + std::to_string(u64(rect, "cols")));
      }
    }
  }
  if (lines.empty()) return;
  r.out += lines;
  line(r.out, "x/y are the top-left corner in character cells; rows/cols are the size in character cells.");
}

// The outcome words a slot result carries on the wire, by their display names.
std::string outcome_name(const Json& o) {
  static const std::pair<const char*, const char*> names[] = {
      {"reused", "Reused"}, {"shell", "Shell"},   {"unbound", "Unbound"}, {"spawn_failed", "SpawnFailed"},
      {"bound", "Bound"},   {"anchor", "Anchor"}, {"jiv", "Jiv"}};
  // A word that is not in the table is printed as it came, so a new outcome stays readable without
  // a change here.
  const std::string w = o.is_string() ? o.get<std::string>() : dump(o);
  for (const auto& [wire, shown] : names)
    if (w == wire) return shown;
  return w;
}

void layout_applied(const Json& p, bool json, Rendered& r) {
  const Json results = or_null(p, "results");
  if (printed_as_json_list(results, json, r)) return;
  for (const auto& s : results) {
    // Kept optional because a slot can end without a pane: a null `pane_id` with outcome "unbound"
    // prints "pane=- Unbound".
    const auto pane = opt_u64(s, "pane_id");
    line(r.out, "slot " + dump(or_null(s, "slot")) + " pane=" + (pane ? std::to_string(*pane) : "-") + " " +
                    outcome_name(or_null(s, "outcome")));
  }
}

// Does not use `printed_as_json_list`, since the JSON form is an object that carries the anchor,
// squad and tab beside the results. In text mode the heading line is printed even when there are
// no results.
void layout_grafted(const Json& p, bool json, Rendered& r) {
  const Json results = or_null(p, "results");
  if (json) {
    Json o;
    for (const char* k : {"anchor", "squad", "tab"}) o[k] = or_null(p, k);
    o["results"] = results.is_array() ? results : Json::array();
    line(r.out, dump(o));
    return;
  }
  line(r.out, "grafted anchor=" + std::to_string(u64(p, "anchor")) + " squad=" + std::to_string(u64(p, "squad")) +
                  " tab=" + tab_label(opt_str(p, "tab_name"), opt_u64(p, "tab_ordinal")) +
                  " tab_id=" + std::to_string(u64(p, "tab")));
  if (results.is_array())
    for (const auto& s : results)
      line(r.out, "  slot " + str_or(s, "slot") + " pane=" + std::to_string(u64(s, "pane_id")) + " " +
                      outcome_name(or_null(s, "outcome")));
}

}  // namespace

// Only a missing ordinal gives "-"; an ordinal of 0 would print as "·0".
std::string tab_label(const std::optional<std::string>& name, std::optional<uint64_t> ordinal) {
  if (name && !name->empty()) return *name;
  if (ordinal) return "\u00b7" + std::to_string(*ordinal);
  return "-";
}

// The mapping follows no formula (7 gives 18 but 8 gives 16), so it has to stay a table. Codes not
// listed, including the 0 that stands in for a missing code, exit with 1.
int err_exit_code(uint64_t code) {
  switch (code) {
    case 5:
      return 14;
    case 6:
      return 15;
    case 7:
      return 18;
    case 8:
      return 16;
    case 9:
      return 17;
    case 13:
      return 19;
    case 14:
      return 23;
    case 16:
      return 25;
    default:
      return 1;
  }
}

Rendered render_reply(const proto::ServerMsg& reply, const RenderOptions& o) {
  Rendered r;
  std::string text;
  Json whole;
  // If serialising or parsing fails, `whole` stays null and so does the payload, and each branch
  // below then renders its fallbacks.
  if (proto::append_message(text, reply)) whole = json_text::parse(text).value_or(Json());
  // {"Notice":{"text":"hi"}} yields {"text":"hi"}. A reply without fields is a bare string such as
  // "Ok", which leaves the payload null.
  const Json payload = whole.is_object() && !whole.empty() ? whole.begin().value() : Json();
  const std::string name(proto::variant_name(reply.variant));
  switch (reply.variant) {
    case ServerVariant::Notice:
      line(r.out, o.json ? dump(Json{{"notice", or_null(payload, "text")}}) : str_or(payload, "text", ""));
      break;
    // Success is silent in text mode; the exit code 0 says it.
    case ServerVariant::Ok:
      if (o.json) line(r.out, R"({"ok":true})");
      break;
    // Refusals go to standard error in the same wording in both modes, so a JSON caller gets an
    // empty standard output and must look at the exit code.
    case ServerVariant::Err:
      line(r.err, "jiv mux: " + str_or(payload, "msg", ""));
      r.code = err_exit_code(u64(payload, "code"));
      break;
    case ServerVariant::WaitDone: {
      std::optional<Json> exit;
      const std::string word = wait_word(or_null(payload, "outcome"), exit);
      // Set before the split into text and JSON, so both modes exit alike.
      r.code = wait_code(word);
      if (!o.json) {
        line(r.out, word);
        break;
      }
      Json obj;
      obj["outcome"] = word;
      if (exit) obj["exit"] = *exit;
      // Added only when completion was asked for and something else ended the wait; a finished
      // command without a status still has `exit` set and is not degraded.
      if (o.command_done_requested && !exit) obj["degraded"] = "no OSC 133 markers; settled by quiet/timeout";
      line(r.out, dump(obj));
      break;
    }
    case ServerVariant::AgentRowsReceipt:
      r.out += mux_rows::receipt_text(or_null(payload, "rows"), o.json);
      break;
    case ServerVariant::PaneList:
      pane_list(reply, o, r);
      break;
    case ServerVariant::PaneText: {
      if (!o.json) {
        line(r.out, str_or(payload, "text", ""));
        break;
      }
      Json obj;
      for (const char* k : {"pane_id", "text", "pane_name", "registry_jiv_id"}) obj[k] = or_null(payload, k);
      // The `block` key is left out entirely when the reply has none, unlike the fields above,
      // which print as null.
      const Json block = or_null(payload, "block");
      if (block.is_object()) {
        Json b;
        for (const char* k : {"seq", "exit", "complete", "truncated", "implicit"}) b[k] = or_null(block, k);
        obj["block"] = std::move(b);
      }
      line(r.out, dump(obj));
      break;
    }
    case ServerVariant::PaneSpawned:
      pane_spawned(payload, o.json, r);
      break;
    case ServerVariant::PaneFocused:
      if (o.json) {
        Json obj;
        // The wire field is `pane`, but the JSON shape calls it `pane_id`.
        obj["pane_id"] = or_null(payload, "pane");
        for (const char* k : {"squad_id", "squad_name", "tab_id", "clients_moved"}) obj[k] = or_null(payload, k);
        line(r.out, dump(obj));
      } else {
        line(r.out, std::to_string(u64(payload, "pane")) + " squad=" + std::to_string(u64(payload, "squad_id")) + " (" +
                        str_or(payload, "squad_name") +
                        ") tab=" + tab_label(opt_str(payload, "tab_name"), opt_u64(payload, "tab_ordinal")) +
                        " tab_id=" + std::to_string(u64(payload, "tab_id")) +
                        " clients_moved=" + std::to_string(u64(payload, "clients_moved")));
      }
      break;
    case ServerVariant::PaneLocation: {
      const Json tabs = or_null(payload, "tabs"), ordinals = or_null(payload, "tab_ordinals");
      if (o.json) {
        Json obj;
        for (const char* k : {"jiv_id", "squad_id", "squad_name"}) obj[k] = or_null(payload, k);
        // Starts as an empty array, so a reply without tabs prints [] and not null.
        Json list = Json::array();
        if (tabs.is_array())
          for (const auto& t : tabs)
            if (t.is_array() && t.size() == 2) list.push_back(Json{{"tab_id", t[0]}, {"name", t[1]}});
        obj["tabs"] = std::move(list);
        obj["panes"] = or_null(payload, "panes");
        line(r.out, dump(obj));
        break;
      }
      // Tabs are [id, name] pairs with their ordinals in a parallel list: [[12,"build"],[14,null]]
      // with ordinals [1,2] shows as "build/12,·2/14". With no ordinal at that index, an unnamed
      // tab is labelled "-".
      std::string shown;
      if (tabs.is_array())
        for (std::size_t i = 0; i < tabs.size(); ++i) {
          const Json& t = tabs[i];
          if (!t.is_array() || t.size() != 2) continue;
          std::optional<uint64_t> ordinal;
          if (ordinals.is_array() && i < ordinals.size() && ordinals[i].is_number_unsigned())
            ordinal = ordinals[i].get<uint64_t>();
          const auto tab_name = t[1].is_string() ? std::optional<std::string>(t[1].get<std::string>()) : std::nullopt;
          if (!shown.empty()) shown += ',';
          shown += tab_label(tab_name, ordinal) + "/" + dump(t[0]);
        }
      line(r.out, str_or(payload, "jiv_id", "") + " squad=" + std::to_string(u64(payload, "squad_id")) + " (" +
                      str_or(payload, "squad_name") + ") tabs=" + shown +
                      " panes=" + joined_ids(or_null(payload, "panes")));
      break;
    }
    case ServerVariant::TabList:
      tab_list(payload, o.json, r);
      break;
    case ServerVariant::TabSpawned:
      line(r.out, o.json ? dump(Json{{"tab_id", or_null(payload, "tab_id")}})
                         : "tab=" + tab_label(opt_str(payload, "tab_name"), opt_u64(payload, "tab_ordinal")) +
                               " tab_id=" + std::to_string(u64(payload, "tab_id")));
      break;
    case ServerVariant::TabLocation:
      tab_location(payload, o.json, r);
      break;
    case ServerVariant::TabClosed:
      if (o.json) {
        Json obj;
        for (const char* k : {"tab_id", "pane_ids", "forced"}) obj[k] = or_null(payload, k);
        line(r.out, dump(obj));
      } else {
        // Only a real boolean true reads as forced; null or a missing field prints "false".
        const Json forced = or_null(payload, "forced");
        line(r.out, "closed tab_id=" + std::to_string(u64(payload, "tab_id")) +
                        " panes=" + joined_ids(or_null(payload, "pane_ids")) +
                        " forced=" + (forced.is_boolean() && forced.get<bool>() ? "true" : "false"));
      }
      break;
    case ServerVariant::LayoutTree:
      layout_tree(payload, o.json, r);
      break;
    case ServerVariant::LayoutApplied:
      layout_applied(payload, o.json, r);
      break;
    case ServerVariant::LayoutGrafted:
      layout_grafted(payload, o.json, r);
      break;
    // A reply without a rendering of its own is an error, shown with its variant and fields so the
    // user can see what came back.
    default:
      line(r.err, "jiv mux: unexpected server reply: " + debug_form(name, payload));
      r.code = 1;
      break;
  }
  return r;
}

// Writes by length, so a NUL byte inside pane text does not cut the output short. Standard output
// is written first and flushed before returning.
int print_reply(const proto::ServerMsg& reply, const RenderOptions& options) {
  const Rendered r = render_reply(reply, options);
  if (!r.out.empty()) std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  if (!r.err.empty()) std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  std::fflush(stdout);
  return r.code;
}

}  // namespace jiv::mux_cli
