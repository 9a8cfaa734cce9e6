/*
 * Turns the text of the account listings into typed rows and lands them on the overlay's state.
 * parse_accounts and parse_combos read JSON strictly, and parse_identity_cells scans the plain
 * listing by lines. fold_phase1 and fold_phase2 wrap either result or its failure as a
 * ReadOutcome, which apply_read writes into a ConnectionsView. A Loaded outcome has to land before
 * its Identities, because it replaces the accounts and clears their identities.
 */
#include "mux/connections/connections_view.h"

#include <set>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::connections_view {

namespace {

using json_text::Json;

// The listing as JSON, refusing any object that holds a key twice (the readers
// would otherwise keep one of the two silently).
std::optional<Json> parse_unique(std::string_view text) {
  // One set of keys for each object still open, innermost last, so the same key in two sibling or
  // nested objects is no repeat.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second)
          repeated = true;
        break;
      default: break;
    }
    return true;
  };
  // The last argument turns exceptions off: malformed text gives a discarded value, which is
  // tested below.
  Json doc = Json::parse(text.begin(), text.end(), cb, false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

// The pointer leads into the given object, so it is good only while the parsed document lives.
const Json* member(const Json& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Absent gives the fallback; present with another type is a fault of the listing.
template <class T>
bool optional_at(const Json& o, const char* key, T& into) {
  // A null counts as present with a wrong type and is refused. A number with a fraction part, such
  // as 1.0, is no integer here.
  const Json* v = member(o, key);
  if (!v) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return false;
    into = v->get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!v->is_number_integer()) return false;
    into = v->get<int64_t>();
  } else {
    if (!v->is_string()) return false;
    into = v->get<std::string>();
  }
  return true;
}

std::optional<Account> account_of(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  Account a;
  auto id = string_at(o, "id");
  const bool has_harness = member(o, "harness") != nullptr, has_cli = member(o, "cli") != nullptr;
  if (has_harness && has_cli) return std::nullopt;  // two names for one field
  auto harness = string_at(o, has_cli ? "cli" : "harness");
  auto auth = string_at(o, "auth");
  if (!id || !harness || !auth) return std::nullopt;
  a.id = *id;
  a.harness = *harness;
  a.auth = *auth;
  if (!optional_at(o, "name", a.name) || !optional_at(o, "priority", a.priority) ||
      !optional_at(o, "active", a.active) || !optional_at(o, "headroom", a.headroom))
    return std::nullopt;
  // Unlike the other optional fields, a snapshot may be null, which means the same as leaving it
  // out.
  if (const Json* s = member(o, "snapshot"); s && !s->is_null()) {
    if (!s->is_string()) return std::nullopt;
    a.snapshot = s->get<std::string>();
  }
  return a;
}

std::optional<ComboRow> combo_of(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  ComboRow c;
  auto name = string_at(o, "name");
  if (!name) return std::nullopt;
  c.name = *name;
  if (!optional_at(o, "active", c.active) || !optional_at(o, "strategy", c.strategy)) return std::nullopt;
  // A combo without members is accepted with an empty list, but one element that is no string
  // refuses the combo.
  if (const Json* m = member(o, "members")) {
    if (!m->is_array()) return std::nullopt;
    for (const auto& e : *m) {
      if (!e.is_string()) return std::nullopt;
      c.members.push_back(e.get<std::string>());
    }
  }
  return c;
}

// All or nothing: one bad element drops the whole list, so a caller cannot take a partial listing
// for a full one. An empty array is a valid, empty list.
template <class T, class Of>
std::optional<std::vector<T>> parse_list(std::string_view json, Of of) {
  auto doc = parse_unique(json);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<T> out;
  for (const auto& e : *doc) {
    auto row = of(e);
    if (!row) return std::nullopt;
    out.push_back(std::move(*row));
  }
  return out;
}

// Keeps a cursor inside n rows: 5 of 4 rows becomes 3, and with no rows it is 0.
size_t clamp(size_t cursor, size_t n) { return cursor < n ? cursor : (n == 0 ? 0 : n - 1); }

}  // namespace

ConnectionsView open_view(uint64_t read_id, std::optional<std::string> spawn_account) {
  ConnectionsView v;
  v.read_id = read_id;
  v.spawn_account = std::move(spawn_account);
  return v;
}

std::optional<std::vector<Account>> parse_accounts(std::string_view json) {
  return parse_list<Account>(json, account_of);
}

std::optional<std::vector<ComboRow>> parse_combos(std::string_view json) { return parse_list<ComboRow>(json, combo_of); }

// Accounts are judged completely before combos are looked at, so when both fail the message names
// the accounts listing.
ReadOutcome fold_phase1(const Result<std::string, std::string>& accounts, const Result<std::string, std::string>& combos) {
  if (!accounts) return Failed{"accounts list: " + accounts.error()};
  auto a = parse_accounts(*accounts);
  if (!a) return Failed{"accounts list: unparseable output"};
  if (!combos) return Failed{"combos list: " + combos.error()};
  auto c = parse_combos(*combos);
  if (!c) return Failed{"combos list: unparseable output"};
  return Loaded{std::move(*a), std::move(*c)};
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_identity_cells(std::string_view listing) {
  if (!text::valid_utf8(listing)) return std::nullopt;
  static constexpr std::string_view kCell = "  identity=";
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  // The end of the text moves `at` to size() + 1, which stops the loop. A final newline leaves at
  // == size(), giving one last empty line that is skipped.
  while (at <= listing.size()) {
    const size_t nl = listing.find('\n', at);
    std::string_view line = listing.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? listing.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t cell = line.find(kCell);
    // The first two columns hold the active mark, as in "* work". A cell starting there leaves no
    // id, and cell - 2 below would wrap around.
    if (cell == std::string_view::npos || cell < 2) continue;
    // For "* work  claude  managed  identity=Ann (a@x)" this is "work  claude  managed", whose
    // first word is the id.
    const std::string_view words = text::trim(line.substr(2, cell - 2));
    if (words.empty()) continue;
    const std::string_view id = words.substr(0, words.find_first_of(" \t"));
    // The identity runs to the end of the line, so it may contain spaces. An empty one is still
    // recorded as a pair.
    std::string_view identity = line.substr(cell + kCell.size());
    while (!identity.empty() && std::isspace(static_cast<unsigned char>(identity.back()))) identity.remove_suffix(1);
    out.emplace_back(std::string(id), std::string(identity));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

ReadOutcome fold_phase2(const Result<std::string, std::string>& listing) {
  if (!listing) return IdentitiesFailed{"identity: " + listing.error()};
  auto pairs = parse_identity_cells(*listing);
  if (!pairs) return IdentitiesFailed{"identity: no identity column in accounts list output"};
  return Identities{std::move(*pairs)};
}

void apply_read(ConnectionsView& v, ReadOutcome outcome) {
  if (auto* loaded = std::get_if<Loaded>(&outcome)) {
    // Has to come before the accounts are moved out of the outcome. A login whose id is now listed
    // has become an account and would otherwise show twice.
    std::erase_if(v.pending_logins, [&](const PendingLogin& p) {
      for (const auto& a : loaded->accounts)
        if (a.id == p.id) return true;
      return false;
    });
    v.accounts = std::move(loaded->accounts);
    for (auto& a : v.accounts) a.identity.reset();
    v.combos = std::move(loaded->combos);
    v.load_state = LoadState{};
    v.load_state.kind = LoadState::Kind::Ready;
    v.edited_order.reset();
    v.identity_phase = IdentityPhase::Pending;
    // This cursor runs over the accounts and the pending logins together, so both sizes count.
    v.account_cursor = clamp(v.account_cursor, v.accounts.size() + v.pending_logins.size());
    v.combo_cursor = clamp(v.combo_cursor, v.combos.size());
    // Indexes with combo_cursor, so that cursor must be clamped first.
    v.member_cursor = v.combos.empty() ? 0 : clamp(v.member_cursor, v.combos[v.combo_cursor].members.size());
  } else if (auto* failed = std::get_if<Failed>(&outcome)) {
    // The lists, cursors and identities stay as they were, so the last good table can still be
    // shown.
    v.load_state = LoadState{LoadState::Kind::Failed, std::move(failed->message)};
  } else if (auto* ids = std::get_if<Identities>(&outcome)) {
    // An id that matches no account is dropped. An account that gets no pair keeps an empty
    // identity, which identity_cell shows as "?".
    for (auto& [id, identity] : ids->pairs)
      for (auto& a : v.accounts)
        if (a.id == id) {
          a.identity = identity;
          break;
        }
    v.identity_phase = IdentityPhase::Loaded;
  } else {
    v.identity_phase = IdentityPhase::Failed;
  }
}

std::string identity_cell(const ConnectionsView& v, const Account& a) {
  if (v.identity_phase == IdentityPhase::Pending) return "…";
  if (v.identity_phase == IdentityPhase::Failed || !a.identity) return "?";
  return *a.identity;
}

// The ranges are compared byte by byte, so the locale plays no part and any byte outside ASCII is
// refused.
bool valid_account_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace jiv::connections_view
