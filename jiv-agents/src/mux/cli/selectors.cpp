/*
 * Finds the pane that a selector means and then focuses it, locates it or prints its URL. `view`
 * and `where` read the registry and narrow its rows to one agent. A selector no row matches goes
 * to the server as a tab lookup, and a resolved row without a recorded location is sought in the
 * server's pane list. `view_picker` skips the selector and lets the user choose among pane-hosted
 * rows. Helpers that can fail return either a value or an exit code whose message is already
 * printed, so callers pass the code on without another message.
 */
#include "mux/cli/selectors.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/text/text.h"
#include "front/cli_args/cli_args.h"
#include "mux/cli/cli.h"
#include "mux/cli/internal/terminal.h"
#include "mux/cli/render.h"
#include "mux/cli/server_axis.h"
#include "mux/cli/verbs.h"
#include "mux/records/listing.h"
#include "mux/rows/selections.h"
#include "registry/state/registry_read.h"
#include "web/bridge/bridge.h"

namespace jiv::mux_cli {

namespace {

void errline(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

// Folds ASCII letters and leaves other bytes alone, so UTF-8 text passes through intact but is
// matched with its case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Decides which rows count as the same agent, by the strongest id a row has. The name is the last
// resort, so two rows with neither id but the same name are taken as one agent.
std::string identity_key(const RegistryAgent& r) {
  if (r.jiv_id) return *r.jiv_id;
  if (r.harness_session_id) return *r.harness_session_id;
  return r.name;
}

// A time ahead of `now` gives 0, since the unsigned subtraction would wrap to a huge age: with
// `now` at 100, 70 gives 30 and 130 gives 0.
std::optional<uint64_t> age_of(const RegistryAgent& r, uint64_t now) {
  if (!r.last_activity_at) return std::nullopt;
  return now > *r.last_activity_at ? now - *r.last_activity_at : 0;
}

// Pane numbers belong to a session, so both are needed to tell locations apart: pane 3 of `main`
// is `main:3`.
std::string location_key(const MuxBinding& m) { return m.session + ":" + std::to_string(m.pane_id); }

// Borrows the pane rule for judging an id by filling in a pane record with the row's id and name.
std::string identity_state(const RegistryAgent& row) {
  proto::PaneInfo p;
  p.jiv_id = row.jiv_id;
  p.name = row.name;
  return std::string(proto::jiv_id_state(p));
}

// One round trip of a labelled verb to `server`: the reply, or the exit code
// after printing the failure in the label's words.
std::variant<proto::ServerMsg, int> labelled_exchange(std::string_view label, const std::string& server,
                                                      const std::string& verb_text, std::string_view unreachable,
                                                      std::string_view what = "") {
  auto conn = connect_named(server, unreachable, what);
  if (!conn) {
    errline(std::string(label) + ": " + conn.error().text);
    return conn.error().code;
  }
  auto verb = verb_from_json(verb_text);
  if (!verb) {
    ::close(conn->fd);
    errline(std::string(label) + ": " + verb.error());
    return 1;
  }
  auto reply = send_control(conn->fd, *verb, standard_timeouts(), server);
  if (!reply) {
    errline(std::string(label) + ": " + reply.error().text);
    return reply.error().kind == ControlError::Kind::NoReply ? 20 : 1;
  }
  return std::move(*reply);
}

// With `print` off, a reply that arrives gives 0 and nothing is shown. Failures of the exchange
// are printed and returned either way.
int exchange_and_render(std::string_view label, const std::string& server, const std::string& verb_text, bool print,
                        bool json, std::string_view unreachable) {
  auto reply = labelled_exchange(label, server, verb_text, unreachable);
  if (auto* code = std::get_if<int>(&reply)) return *code;
  return print ? print_reply(std::get<proto::ServerMsg>(reply), RenderOptions{json, false, std::nullopt}) : 0;
}

}  // namespace

std::variant<Rows, int> registry_rows_or(std::string_view label) {
  auto text = registry_read::registry_text(agents_view::registry_path());
  if (!text) {
    if (text.error().not_found)
      errline(std::string(label) + ": no agent registry");
    else
      errline(std::string(label) + ": registry unreadable: " + text.error().message());
    return 18;
  }
  // `time` can return -1, which would become an enormous unsigned number, so it is clamped to 0.
  // The same `now` is returned with the rows, so that ages shown later fit the moment of reading.
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(::time(nullptr))));
  auto rows = agents_view::derive_rows_counted(*text, now);
  if (!rows) {
    errline(std::string(label) + ": registry malformed");
    return 18;
  }
  return Rows{std::move(rows->rows), now};
}

// Lists each agent once, or each agent and location once when `by_location` is set. Two rows of
// one agent at `main:3` and `main:4` make one candidate in the first mode and two in the second.
// The first row seen supplies the age and name shown.
std::vector<Candidate> ambiguity_candidates(const std::vector<RegistryAgent>& rows, uint64_t now, bool by_location) {
  std::set<std::string> seen;
  std::vector<Candidate> out;
  for (const auto& r : rows) {
    std::string key = identity_key(r);
    if (by_location) key += "\n" + (r.mux ? location_key(*r.mux) : std::string());
    if (!seen.insert(key).second) continue;
    out.push_back(Candidate{age_of(r, now), r.name, r.mux});
  }
  return out;
}

// Narrows the rows to one agent and then to one location. Each search runs when the one before
// found nothing, so an exact match is never made ambiguous by longer names that share its
// beginning.
SelectorResolution resolve_selector(const std::vector<RegistryAgent>& rows, std::string_view selector, uint64_t now) {
  namespace sel = agents_view::selections;
  // Exact names and ids first, then id prefixes, then a search of the names.
  auto refs = sel::selector_exact(rows, selector);
  if (refs.empty()) refs = sel::selector_prefix(rows, selector);
  if (refs.empty()) refs = sel::name_search(rows, lower(selector));
  std::vector<RegistryAgent> found;
  for (const auto* r : refs) found.push_back(*r);
  if (found.empty()) return NotFound{};
  // Sets, so several rows that record the same pane count as one location.
  std::set<std::string> identities, live, dead;
  bool alive_without_location = false, any_location = false;
  for (const auto& r : found) {
    identities.insert(identity_key(r));
    if (r.mux) {
      any_location = true;
      (r.exited ? dead : live).insert(location_key(*r.mux));
    } else if (!r.exited) {
      alive_without_location = true;
    }
  }
  // Different agents are ambiguous whatever their locations, so this comes before the location
  // rules.
  if (identities.size() > 1) return Ambiguous{ambiguity_candidates(found, now, false)};
  // One agent recorded by several rows: ambiguous only when its rows point at different panes.
  if (live.size() >= 2 || dead.size() >= 2 || (live.empty() && alive_without_location && any_location))
    return Ambiguous{ambiguity_candidates(found, now, true)};
  // Preference runs from a live row with a pane, through any row with a pane, to the first match.
  // `found` is not empty here, so `front()` is valid.
  for (const auto& r : found)
    if (!r.exited && r.mux) return Resolved{r};
  for (const auto& r : found)
    if (r.mux) return Resolved{r};
  return Resolved{found.front()};
}

// One line for each candidate, such as `  w1  pane main:3  updated 12s ago`. A dash stands for an
// unknown pane or age.
std::string candidates_text(std::string_view label, std::string_view selector, const std::vector<Candidate>& c) {
  std::string out = std::string(label) + ": ambiguous selector " + text::debug_quoted(selector) + " matches " +
                    std::to_string(c.size()) + " agents\n";
  for (const auto& k : c)
    out += "  " + k.name + "  pane " + (k.location ? location_key(*k.location) : "-") + "  updated " +
           (k.age ? std::to_string(*k.age) + "s" : "-") + " ago\n";
  return out;
}

// Gives the row, or a code after printing why: 18 for a registry that cannot be used, 16 for no
// match, 21 for an ambiguous selector.
std::variant<RegistryAgent, int> resolve_row_or_print(std::string_view label, std::string_view selector) {
  auto rows = registry_rows_or(label);
  if (auto* code = std::get_if<int>(&rows)) return *code;
  auto& r = std::get<Rows>(rows);
  auto res = resolve_selector(r.rows, selector, r.now);
  if (std::holds_alternative<NotFound>(res)) {
    errline(std::string(label) + ": no agent matches " + text::debug_quoted(selector));
    return 16;
  }
  if (auto* a = std::get_if<Ambiguous>(&res)) {
    std::fputs(candidates_text(label, selector, a->candidates).c_str(), stderr);
    return 21;
  }
  return std::get<Resolved>(res).row;
}

// Builds the advice printed when an agent has no pane to show. A row with an attach id can be
// followed and, unless it has exited, also driven. Without one, `claude` and `codex` rows are
// followed and the others are opened by attaching.
std::string paneless_route_hint(std::string_view label, const RegistryAgent& row) {
  const std::string head =
      std::string(label) + ": " + row.name + " hosts no live pane (jiv_id_state: " + identity_state(row) + "); ";
  const std::string follow = "follow it with: jiv agents peek " + row.name + " --follow";
  // A row that declares how it is attached to; the others are followed or opened.
  const bool attach_form = row.attach_id.has_value();
  if (attach_form && row.exited) return head + follow;
  if (attach_form) return head + follow + ", or drive it: jiv agents attach " + row.name;
  if (row.harness == "claude" || row.harness == "codex") return head + follow;
  return head + "open it with: jiv agents attach " + row.name;
}

// Looks for the row in the pane list of one server. Any failure on the way gives an empty result
// without a message, so the caller's paneless hint is what the user sees.
std::optional<MuxBinding> pane_table_host(const RegistryAgent& row, const std::string& session) {
  auto conn = connect_named(session);
  if (!conn) return std::nullopt;
  auto verb = verb_from_json(R"("PaneLs")");
  if (!verb) return std::nullopt;
  auto reply = send_control(conn->fd, *verb, standard_timeouts(), session);
  if (!reply || reply->variant != proto::ServerVariant::PaneList) return std::nullopt;
  std::vector<const proto::PaneInfo*> panes;
  if (const auto* v = reply->get("panes"))
    if (const auto* list = std::get_if<proto::List>(&v->data))
      for (const auto& item : list->items)
        if (const auto* p = item.record<proto::PaneInfo>()) panes.push_back(p);
  const auto identity = row.jiv_id ? row.jiv_id : row.harness_session_id;
  // An id match is tried first, and just for a well-formed id. It is decisive, while a name can be
  // shared.
  if (identity && proto::well_formed_jiv_id(*identity))
    for (const auto* p : panes)
      if (p->jiv_id == identity) return MuxBinding{session, p->pane_id};
  const proto::PaneInfo* named = nullptr;
  for (const auto* p : panes)
    if (p->name == row.name) {
      // Two panes with the row's name leave no way to choose, so neither is returned.
      if (named) return std::nullopt;
      named = p;
    }
  if (!named) return std::nullopt;
  return MuxBinding{session, named->pane_id};
}

int focus_pane(std::string_view label, const std::string& server, uint64_t pane, bool print, bool json) {
  // The pane is a number and needs no quoting: pane 3 gives `{"PaneFocus":{"pane":3}}`. Text from
  // the user goes through `quoted_json` instead.
  return exchange_and_render(label, server, "{\"PaneFocus\":{\"pane\":" + std::to_string(pane) + "}}", print, json,
                             "cannot reach session ");
}

int print_pane_url(std::string_view label, const std::string& session, uint64_t pane) {
  return web::print_pane_url(label, session, pane) ? 1 : 0;
}

namespace {

struct WorkspaceTaken {
  std::optional<std::string> workspace;
  std::vector<std::string> rest;
};

// Splits the workspace flag from the other words, which keep their order. The word after the flag
// is taken as its value whatever it looks like, and a repeated flag overrides the earlier one.
std::variant<WorkspaceTaken, int> take_workspace_flag(std::string_view label, std::span<const std::string> words) {
  WorkspaceTaken t;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-s" || w == "--squad" || w == "--workspace") {
      if (i + 1 >= words.size()) {
        errline(std::string(label) + ": " + w + " needs a value");
        return 2;
      }
      t.workspace = words[++i];
    } else {
      t.rest.push_back(w);
    }
  }
  return t;
}

// What the tab lookup needs from `view` or `where`. The latter leaves `focus_after` and `url` off,
// so its lookup prints the location and stops.
struct Lookup {
  std::string selector;
  std::optional<std::string> workspace, server_flag, env;
  bool json = false, focus_after = false, url = false;
};

// Asks the server where a tab is, for a selector that no registry row matched. With `focus_after`
// a found location leads on to a URL or a focus request. Any other reply is printed and decides
// the code.
int location_lookup(std::string_view label, const Lookup& l) {
  const std::string server = resolve_session(l.server_flag, l.env);
  auto got = labelled_exchange(
      label, server,
      "{\"TabWhere\":{\"squad\":" + squad_target_json(l.workspace) + ",\"sel\":" + quoted_json(l.selector) + "}}",
      "cannot reach session ", " for a location lookup");
  if (auto* code = std::get_if<int>(&got)) return *code;
  auto* reply = &std::get<proto::ServerMsg>(got);
  if (l.focus_after && reply->variant == proto::ServerVariant::TabLocation) {
    const auto* f = reply->get("focus");
    const uint64_t focus = f && std::holds_alternative<uint64_t>(f->data) ? std::get<uint64_t>(f->data) : 0;
    if (l.url) return print_pane_url(label, server, focus);
    const int code = print_reply(*reply, RenderOptions{l.json, false, std::nullopt});
    if (code != 0) return code;
    // In JSON mode the location has already been printed, so the focus reply is kept off standard
    // output and a reader gets one document.
    return focus_pane(label, server, focus, !l.json, l.json);
  }
  return print_reply(*reply, RenderOptions{l.json, false, std::nullopt});
}

struct ViewWords {
  front::cli_args::MuxCommon common;
  WorkspaceTaken taken;
};

// The common flags come out first and the workspace flag is sought in what they leave. Whatever
// remains belongs to the calling verb.
std::variant<ViewWords, int> view_words(std::string_view label, std::span<const std::string> words) {
  auto taken = front::cli_args::MuxCommon::take(words);
  if (!taken) {
    errline(std::string(label) + ": " + taken.error());
    return 2;
  }
  auto ws = take_workspace_flag(label, taken->rest);
  if (auto* code = std::get_if<int>(&ws)) return *code;
  return ViewWords{taken->common, std::get<WorkspaceTaken>(std::move(ws))};
}

std::optional<std::string> server_flag(const front::cli_args::MuxCommon& c) { return c.server ? c.server : c.session; }

// The pane hosting a resolved row: its recorded location, else the listing of the server the flags name.
std::optional<MuxBinding> location_of(const RegistryAgent& row, const std::optional<std::string>& flag,
                                      const std::optional<std::string>& env) {
  if (row.mux) return row.mux;
  return pane_table_host(row, resolve_session(flag, env));
}

}  // namespace

// Checks all words before the registry is read, so usage errors give 2 even when there is no
// registry. The codes after that are 18 for the registry, 21 for an ambiguous selector and 17 for
// an agent without a pane.
int view(std::span<const std::string> words, const std::optional<std::string>& env) {
  const std::string label = "jiv mux view";
  auto parsed = view_words(label, words);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  auto& vw = std::get<ViewWords>(parsed);
  bool url = false, fzf = false;
  std::optional<std::string> selector;
  for (const auto& w : vw.taken.rest) {
    if (w == "--url" || w == "--fzf") {
      (w == "--url" ? url : fzf) = true;
    } else if (w.starts_with("--")) {
      errline(label + ": unknown flag: " + w);
      return 2;
    } else if (selector) {
      errline(label + ": takes one selector");
      return 2;
    } else {
      const std::string_view t = text::trim(w);
      if (t.empty()) {
        errline(label + ": selector is empty");
        return 2;
      }
      selector = std::string(t);
    }
  }
  const bool json = vw.common.json;
  const auto flag = server_flag(vw.common);
  if (fzf) {
    // Checked after the loop, so the order of `--fzf` and a selector on the command line makes no
    // difference.
    if (selector) {
      errline(label + ": --fzf takes no selector");
      return 2;
    }
    return view_picker(label, json, url);
  }
  if (!selector) {
    errline(label + ": needs a selector (a node id, slug, name, or tab ordinal/id), or --fzf");
    return 2;
  }
  auto rows = registry_rows_or(label);
  if (auto* code = std::get_if<int>(&rows)) return *code;
  auto& r = std::get<Rows>(rows);
  auto res = resolve_selector(r.rows, *selector, r.now);
  if (auto* a = std::get_if<Ambiguous>(&res)) {
    std::fputs(candidates_text(label, *selector, a->candidates).c_str(), stderr);
    return 21;
  }
  if (std::holds_alternative<NotFound>(res))
    return location_lookup(label, Lookup{*selector, vw.taken.workspace, flag, env, json, true, url});
  const RegistryAgent& row = std::get<Resolved>(res).row;
  const auto at = location_of(row, flag, env);
  if (!at) {
    errline(paneless_route_hint(label, row));
    return 17;
  }
  if (url) return print_pane_url(label, at->session, at->pane_id);
  // The pane's own session takes the place that `env` has in the other lookups, so the agent's
  // location, not the environment, is the alternative to the server flag.
  return focus_pane(label, resolve_session(flag, at->session), at->pane_id, true, json);
}

int where(std::span<const std::string> words, const std::optional<std::string>& env) {
  const std::string label = "jiv mux where";
  auto parsed = view_words(label, words);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  auto& vw = std::get<ViewWords>(parsed);
  const std::string selector = vw.taken.rest.empty() ? std::string() : std::string(text::trim(vw.taken.rest.front()));
  if (selector.empty()) {
    errline(label + ": needs an jiv_id");
    return 2;
  }
  const bool json = vw.common.json;
  const auto flag = server_flag(vw.common);
  auto rows = registry_rows_or(label);
  if (auto* code = std::get_if<int>(&rows)) return *code;
  auto& r = std::get<Rows>(rows);
  auto res = resolve_selector(r.rows, selector, r.now);
  if (auto* a = std::get_if<Ambiguous>(&res)) {
    std::fputs(candidates_text(label, selector, a->candidates).c_str(), stderr);
    return 21;
  }
  if (std::holds_alternative<NotFound>(res))
    return location_lookup(label, Lookup{selector, vw.taken.workspace, flag, env, json, false, false});
  const RegistryAgent& row = std::get<Resolved>(res).row;
  // The selector may have been a name or a prefix, so the full id from the row is sent. The typed
  // text is used when the row has neither id.
  const std::string id = row.jiv_id ? *row.jiv_id : row.harness_session_id ? *row.harness_session_id : selector;
  const auto at = location_of(row, flag, env);
  if (!at) {
    errline(paneless_route_hint(label, row));
    return 17;
  }
  return exchange_and_render(label, resolve_session(flag, at->session),
                             "{\"PaneWhere\":{\"jiv_id\":" + quoted_json(id) + "}}", true, json,
                             "cannot reach hosting session ");
}

// Turns raw terminal bytes into keys. `pending` belongs to the caller and carries an unfinished
// arrow sequence from one read to the next: a read that ends after `ESC [` yields no key for it,
// and an `A` at the start of the next read makes it Up.
std::vector<PickKey> pick_keys_from_read(std::string& pending, std::string_view bytes) {
  using K = PickKey::Kind;
  std::vector<PickKey> keys;
  auto plain = [&](char b) {
    if (b == 8 || b == 127)
      keys.push_back({K::Backspace, 0});
    else if (b == 10 || b == 13)
      keys.push_back({K::Enter, 0});
    else if (b == 27)
      pending = "\x1b";
    else
      keys.push_back({K::Char, b});
  };
  for (char b : bytes) {
    if (pending == "\x1b") {
      if (b == '[') {
        pending = "\x1b[";
        continue;
      }
      keys.push_back({K::Escape, 0});
      // Cleared before the byte is handled, because that byte may be another ESC, which sets
      // `pending` again. So `ESC ESC [ A` gives Escape and then Up.
      pending.clear();
      plain(b);
    } else if (pending == "\x1b[") {
      if (b == 'A') keys.push_back({K::Up, 0});
      if (b == 'B') keys.push_back({K::Down, 0});
      pending.clear();
    } else {
      plain(b);
    }
  }
  // An ESC at the very end of a read is taken as the key itself, so that Escape works at once and
  // does not wait for another byte.
  if (pending == "\x1b") {
    keys.push_back({K::Escape, 0});
    pending.clear();
  }
  return keys;
}

namespace {

// A registry row that is known to have a location, flattened so that the picker need not test for
// one.
struct PaneRow {
  std::optional<uint64_t> age;
  std::string name, session;
  uint64_t pane = 0;
};

}  // namespace

// Draws a filtered list, reads keys and acts on the choice once the list is gone. Leaving without
// a choice gives 0. Standard input must be a terminal, as the keys are read from there.
int view_picker(std::string_view label, bool json, bool url) {
  if (!::isatty(0)) {
    errline(std::string(label) + ": --fzf needs an interactive terminal (stdin is not a TTY)");
    return 2;
  }
  auto rows = registry_rows_or(label);
  if (auto* code = std::get_if<int>(&rows)) return *code;
  auto& r = std::get<Rows>(rows);
  std::vector<PaneRow> all;
  for (const auto& row : r.rows)
    if (row.mux) all.push_back(PaneRow{age_of(row, r.now), row.name, row.mux->session, row.mux->pane_id});
  if (all.empty()) {
    errline(std::string(label) + ": no pane-hosted agents to pick");
    return 17;
  }
  std::optional<PaneRow> chosen;
  {
    terminal::RawGuard guard;
    std::string error;
    if (!guard.enter(error)) {
      errline(std::string(label) + ": terminal raw mode unavailable: " + error);
      return 0;
    }
    std::string query, pending;
    std::size_t selected = 0, drawn = 0;
    // The pointers refer to elements of `all`, which must not change while the picker runs. An
    // empty filter shows every row.
    auto visible = [&] {
      std::vector<const PaneRow*> v;
      const std::string q = lower(query);
      for (const auto& p : all)
        if (q.empty() || lower(p.name).find(q) != std::string::npos) v.push_back(&p);
      return v;
    };
    bool done = false;
    while (!done) {
      // Each frame starts by erasing the lines of the one before, none on the first pass, so
      // `drawn` has to be updated after every write.
      std::string frame = terminal::erase_lines(drawn);
      frame += "jiv panes - type to filter, \u2191\u2193 move, enter focus, esc quit\r\n";
      frame += "filter: " + query + "\r\n";
      const auto shown = visible();
      for (std::size_t i = 0; i < shown.size(); ++i) {
        const bool sel = i == selected;
        frame += std::string(sel ? ">" : " ") + " " + (sel ? "\x1b[7m" : "") + shown[i]->name + "  " +
                 shown[i]->session + "/" + std::to_string(shown[i]->pane) + "  updated " +
                 (shown[i]->age ? std::to_string(*shown[i]->age) + "s" : "-") + " ago" + (sel ? "\x1b[0m" : "") +
                 "\r\n";
      }
      terminal::write_out(frame);
      drawn = terminal::drawn_lines(frame);
      const auto bytes = terminal::read_some();
      if (!bytes) break;
      for (const auto& key : pick_keys_from_read(pending, *bytes)) {
        // Worked out again for each key, since one read can hold several and an earlier one may
        // have changed the filter. Enter then picks from the list as it stands after the typed
        // letters.
        const auto now_visible = visible();
        using K = PickKey::Kind;
        if (key.kind == K::Up) {
          if (selected > 0) --selected;
        } else if (key.kind == K::Down) {
          // Written as an addition because `size() - 1` would wrap when the filter matches
          // nothing.
          if (selected + 1 < now_visible.size()) ++selected;
        } else if (key.kind == K::Enter) {
          if (selected < now_visible.size()) {
            // Copied out, so the choice does not depend on the list of pointers.
            chosen = *now_visible[selected];
            done = true;
            break;
          }
          terminal::write_out("\x07");
        } else if (key.kind == K::Escape) {
          done = true;
          break;
        } else if (key.kind == K::Backspace) {
          // Removing one byte removes one character, as the filter accepts printable ASCII and
          // nothing else.
          if (!query.empty()) query.pop_back();
          selected = 0;
        } else if (key.byte >= 0x20 && key.byte <= 0x7e) {
          query += key.byte;
          // A changed filter may shorten the list below the old position, so the selection goes
          // back to the top.
          selected = 0;
        } else {
          terminal::write_out("\x07");
        }
      }
    }
    // Reached on a choice, on Escape and when a read gives nothing, so the list does not stay on
    // the screen.
    terminal::write_out(terminal::erase_lines(drawn));
  }
  if (!chosen) return 0;
  if (url) return print_pane_url(label, chosen->session, chosen->pane);
  return focus_pane(label, chosen->session, chosen->pane, true, json);
}

}  // namespace jiv::mux_cli
