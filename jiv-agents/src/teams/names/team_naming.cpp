/*
 * Gives each territory scope a lasting team name, theme and title in the store, and renames the
 * lead's registry row to match. Everything is keyed by canonical scope, which joins a store record
 * to the live team found in the registry. The writers read the registry first, then take the store
 * lock, read the store again and write it. Naming and keeping a name release that lock before the
 * registry rename, because the step leading to it may need the lock itself. apply_team_naming runs
 * the steps in their required order: a name, then a theme, then a check that both are in place.
 */
#include "teams/names/team_naming.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "registry/rename/rename.h"
#include "registry/state/decode.h"
#include "teams/names/store_lock.h"
#include "teams/names/team_binding.h"
#include "teams/names/team_theme.h"

namespace jiv::team_names {

namespace {

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(std::string(a)) == ascii_lower(std::string(b)); }

// Plain ranges keep the rules to ASCII whatever the locale, so the length limits below, which
// count bytes, also count characters.
bool name_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool theme_digit(char c) { return c >= '0' && c <= '9'; }

// The length is tested before theme[0] is read, which keeps an empty theme from being indexed.
// "2nd shift" passes; "-ops" fails on its first character and "a" on its length.
bool follows_theme_rule(std::string_view theme) {
  if (theme.size() < 2 || theme.size() > 40 || !(name_letter(theme[0]) || theme_digit(theme[0]))) return false;
  for (char c : theme.substr(1))
    if (!name_letter(c) && !theme_digit(c) && c != ' ' && c != '\'' && c != '-') return false;
  return true;
}

// Runs before the rules are checked, so " Ada " is accepted and stored as "Ada", while a blank
// inside a name is still refused.
std::string trimmed(const std::string& s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

/// One reading of the registry: its rows and the live teams among them.
struct RegistryView {
  // Kept beside the live teams because a record's holder may have a row without holding any team
  // now; ensure_named_in looks for it here.
  state::Registry rows;
  LiveIndex live;
};

/// `ensure_named_team` over a registry already read.
Result<bool, std::string> ensure_named_in(const std::filesystem::path& store, const std::filesystem::path& registry,
                                          const std::string& canon, const RegistryView& view,
                                          std::chrono::milliseconds lock_wait);

// For callers that need only the live teams and not the other rows.
Result<LiveIndex, std::string> read_live(const std::filesystem::path& registry) {
  auto teams = territory::live_teams(registry);
  if (!teams) return Err(teams.error());
  return live_index(*teams);
}

// The registry read once for a naming's live teams, its used names and its
// holder check. Read through the registry's kept connection, which the holder
// check and the rename that follow use anyway, with the answer (and failure
// text) the live-teams read gives.
Result<RegistryView, std::string> read_registry(const std::filesystem::path& registry) {
  auto reg = state::load_registry(registry);
  if (!reg) return Err("territory: registry unreadable (" + reg.error().message() + ")");
  RegistryView view{std::move(*reg), {}};
  // Built from view.rows because reg has already been moved from.
  view.live = live_index(territory::live_teams_in(view.rows));
  return view;
}

// The used names as they apply to one scope. A lead's own registry name counts as used, which
// would stop it from giving that name to its team, so it is taken out again unless the history
// holds it. With lead "ada" over p1 and no "ada" in the history, p1 may be named "Ada"; once the
// history has it, the name stays used.
Result<std::set<std::string>, std::string> used_for_canon_in(const std::filesystem::path& store,
                                                             const state::Registry& registry,
                                                             const std::string& canon, const LiveIndex& live) {
  JIV_ASSIGN_OR_RETURN(auto names, used_and_history_names(store, registry, std::nullopt));
  auto team = live.find(canon);
  if (team == live.end()) return std::move(names.used);
  const std::string lead = ascii_lower(team->second.name);
  if (!names.history.count(lead)) names.used.erase(lead);
  return std::move(names.used);
}

}  // namespace

// Stricter than the theme rule: neither digits nor spaces. "O'Hara" passes, while "J2" and "A"
// fail.
bool follows_team_name_rule(std::string_view name) {
  if (name.size() < 2 || name.size() > 24 || !name_letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!name_letter(c) && c != '\'' && c != '-') return false;
  return true;
}

// Keyed by the team's scope as given, so a lookup by canonical scope succeeds only if that scope
// is already canonical. If two teams share a scope, the first one stays.
LiveIndex live_index(const std::vector<territory::Team>& teams) {
  LiveIndex out;
  for (const auto& t : teams) out.emplace(t.scope, t);
  return out;
}

// The names in force now, in display form. A record counts only if a live team holds its scope and
// the record is either unbound or bound to that team's session. A record over p1 bound to s-1 is
// left out when the live team there runs as s-2, and p1 then counts as unnamed.
std::map<std::string, std::string> live_names_in(const std::map<std::string, TeamNameRecord>& records,
                                                 const LiveIndex& live) {
  std::map<std::string, std::string> out;
  for (const auto& [key, record] : records) {
    auto team = live.find(key);
    if (team == live.end()) continue;
    if (record.holder_session && team->second.harness_session_id != record.holder_session) continue;
    out.emplace(key, display(record.name));
  }
  return out;
}

// Reads the rows itself but takes the live teams from the caller, so the lead whose name is
// exempted comes from the caller's reading. The scope must already be canonical.
Result<std::set<std::string>, std::string> used_for_canon(const std::filesystem::path& store,
                                                          const std::filesystem::path& registry,
                                                          const std::string& canon, const LiveIndex& live) {
  auto reg = state::load_registry(registry);
  if (!reg) return Err(reg.error().message());
  return used_for_canon_in(store, *reg, canon, live);
}

// Looks for a live holder first, so that the refusal can say who has the name and where. Names of
// teams no longer live pass that loop and are caught by the used set instead.
Result<void, std::string> check_duplicate_name(const std::map<std::string, TeamNameRecord>& records,
                                               const std::map<std::string, std::string>& live_names,
                                               const LiveIndex& live, const std::set<std::string>& used,
                                               const std::string& canon, const std::string& name) {
  for (const auto& [key, record] : records) {
    if (key == canon || !live_names.count(key) || !same_name(record.name, name)) continue;
    auto team = live.find(key);
    // In name_team the live names are derived from this same index, so the team is found; the
    // general wording covers a caller whose two maps differ.
    const std::string holder = team == live.end() ? std::string("another team") : team->second.name;
    return Err("the name " + display(record.name) + " is held by " + holder + " over " + key + "; pick another name");
  }
  const std::string lower = ascii_lower(name);
  // A scope may take back its own recorded name. Without this test the used set, which includes
  // team names, would refuse a new lead who continues under the name its scope already has.
  if (auto own = records.find(canon); own != records.end() && ascii_lower(own->second.name) == lower) return {};
  if (used.count(lower))
    return Err("the name " + display(name) +
               " is retired: an earlier lead, worker or draw used it, and names are never reused. Pick (or draw) a "
               "fresh name");
  return {};
}

// Records a name for the scope, notes it in the history, then brings the registry into line.
// Giving the same name again, in any case, succeeds and returns the recorded spelling, but still
// writes the store and adds another "bound" entry. A different name is refused while the current
// one is in force.
Result<std::string, std::string> name_team(const std::filesystem::path& store, const std::filesystem::path& registry,
                                           const std::string& scope, const std::string& raw_name,
                                           std::chrono::milliseconds lock_wait) {
  const std::string name = trimmed(raw_name);
  if (!follows_team_name_rule(name))
    return Err("a team name is 2-24 letters (apostrophes and hyphens allowed after the first), got " +
               text::debug_quoted(name));
  const std::string canon = territory::canonical_scope(scope);
  JIV_ASSIGN_OR_RETURN(const auto view, read_registry(registry));
  const LiveIndex& live = view.live;
  JIV_ASSIGN_OR_RETURN(auto used, used_for_canon_in(store, view.rows, canon, live));
  // Null when no live team holds the scope; the record then gets neither session nor title. The
  // pointer leads into view, which lives to the end of the function.
  const territory::Team* team = nullptr;
  if (auto it = live.find(canon); it != live.end()) team = &it->second;
  std::string answer;
  {
    // The enclosing block ends the lock's life before ensure_named_in, which may take the same
    // lock. The store is read only after locking, so the write at the end cannot undo a change
    // made by another lock holder.
    JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
    JIV_ASSIGN_OR_RETURN(auto doc, read(store));
    const auto names = live_names_in(doc.teams, live);
    // Tests the names in force, not merely whether a record exists: one bound to a different
    // session than the live team's goes to the other branch and may be replaced.
    if (auto held = names.find(canon); held != names.end()) {
      if (!same_name(doc.teams[canon].name, name))
        return Err("this team is already named " + held->second + "; the name belongs to the team");
      answer = held->second;
    } else {
      JIV_TRY(check_duplicate_name(doc.teams, names, live, used, canon, name));
      // Starts from an empty record, so the theme and nodes of any earlier one over this scope are
      // not carried along.
      TeamNameRecord record;
      record.name = name;
      record.generation = 1;
      if (team) record.holder_session = team->harness_session_id;
      record.updated_at = time_text::now_rfc3339_like();
      // No theme is known yet; set_theme builds the title again once there is one.
      if (team) record.title = title(team->role_level, canon, std::nullopt);
      doc.teams[canon] = std::move(record);
      answer = display(name);
    }
    JIV_TRY(write_store(store, doc));
  }
  // The store is already written by now. If this append fails, repeating the call with the same
  // name takes the already-named branch and tries the append again.
  JIV_TRY(history_append(store,
                         NameHistoryEntry{ascii_lower(name), canon,
                                          team ? team->harness_session_id : std::optional<std::string>(), "bound",
                                          time_text::now_rfc3339_like()},
                         lock_wait));
  // The holder is judged by the registry as it stands after the write, not as
  // the naming found it: a holder may have exited meanwhile.
  JIV_ASSIGN_OR_RETURN(const auto after, read_registry(registry));
  // Only an error stops here. A false answer, meaning that another running session holds the
  // record, does not change what is returned.
  JIV_TRY(ensure_named_in(store, registry, canon, after, lock_wait));
  return answer;
}

// Takes a fresh reading of the registry, which suits a caller such as keep_from whose own reading
// dates from before its write.
Result<bool, std::string> ensure_named_team(const std::filesystem::path& store, const std::filesystem::path& registry,
                                            const std::string& scope, std::chrono::milliseconds lock_wait) {
  JIV_ASSIGN_OR_RETURN(const auto view, read_registry(registry));
  return ensure_named_in(store, registry, territory::canonical_scope(scope), view, lock_wait);
}

namespace {

// Makes the lead's registry name equal the recorded name. True means that they now agree. False
// means that the scope has no record or that its record belongs to another session still running;
// nothing is changed then. A scope without a live team is an error.
Result<bool, std::string> ensure_named_in(const std::filesystem::path& store, const std::filesystem::path& registry,
                                          const std::string& canon, const RegistryView& view,
                                          std::chrono::milliseconds lock_wait) {
  auto team_it = view.live.find(canon);
  if (team_it == view.live.end()) return Err("no live team holds " + canon);
  const territory::Team& team = team_it->second;
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  auto record = doc.teams.find(canon);
  if (record == doc.teams.end()) return false;
  // Lowered because the comparison and rename below use the lower-case form: a lead listed as
  // "Ada" is still renamed to "ada".
  const std::string target = ascii_lower(record->second.name);
  if (const auto holder = record->second.holder_session) {
    const state::RegistryEntry* row = nullptr;
    for (const auto& r : view.rows.agents)
      if (r.harness_session_id == holder) {
        row = &r;
        break;
      }
    // A holder whose row is missing or terminal has lost its claim, and the scope's present lead
    // takes over the name. With a record bound to s-1, s-1 ended and the team now running as s-2,
    // the binding is removed and the s-2 row gets the name.
    if (row && !state::is_terminal(row->status)) {
      if (team.harness_session_id != holder) return false;
    } else {
      JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
      // The first reading was made without the lock. The binding is cleared only if it is still
      // the one judged above, so a holder recorded meanwhile is kept.
      JIV_ASSIGN_OR_RETURN(auto again, read(store));
      if (auto r = again.teams.find(canon); r != again.teams.end() && r->second.holder_session == holder) {
        r->second.holder_session.reset();
        r->second.updated_at = time_text::now_rfc3339_like();
      }
      JIV_TRY(write_store(store, again));
    }
  }
  // Rows whose session holds a live team keep their names; the rename refuses
  // instead of taking a name from another lead.
  auto rule = [](const std::vector<state::RegistryEntry>& rows, size_t holder) {
    // True lets the rename take the name from that row. A row without a session cannot be tied to
    // a live team, so it may always lose it.
    return !(rows[holder].harness_session_id && holds_live_team(rows, *rows[holder].harness_session_id));
  };
  if (team.name == target) return true;
  auto renamed = rename::rename_agent_displacing(registry, team.name, target, std::nullopt, rule);
  if (!renamed) return Err("rename teamed holder: " + renamed.error().text);
  return true;
}

}  // namespace

// Sets the theme once for a scope whose name is in force, and returns the resulting title.
// Repeating the same theme is accepted, but the comparison is exact, so a change of case counts as
// a different theme.
Result<std::string, std::string> set_theme(const std::filesystem::path& store, const std::filesystem::path& registry,
                                           const std::string& scope, const std::string& raw_theme,
                                           std::chrono::milliseconds lock_wait) {
  const std::string theme = trimmed(raw_theme);
  if (!follows_theme_rule(theme))
    return Err(
        "a theme is 2-40 characters (letters, digits, spaces, hyphens and apostrophes; no quote or angle bracket), "
        "got " +
        text::debug_quoted(theme));
  const std::string canon = territory::canonical_scope(scope);
  JIV_ASSIGN_OR_RETURN(auto live, read_live(registry));
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  const auto names = live_names_in(doc.teams, live);
  if (!names.count(canon)) return Err(std::string("every live team needs a name; check in with --name <name>"));
  // Cannot throw: live_names_in keeps only scopes it found in this same index.
  const territory::Team& team = live.at(canon);
  if (team.role_level == 1) return Err(std::string("Head of <project> takes the project name; no theme"));
  TeamNameRecord& record = doc.teams[canon];
  if (record.theme && *record.theme != theme)
    return Err("this lead's theme is already " + text::debug_quoted(*record.theme) +
               "; the theme is set once per scope, like the name");
  record.theme = theme;
  record.title = title(team.role_level, canon, theme);
  record.updated_at = time_text::now_rfc3339_like();
  JIV_TRY(write_store(store, doc));
  return *record.title;
}

// An unreadable store and a scope without a record both give no title, so a caller cannot tell
// them apart. Takes no lock.
std::optional<std::string> stored_title(const std::filesystem::path& store, const std::string& scope) {
  auto doc = read(store);
  if (!doc) return std::nullopt;
  auto it = doc->teams.find(territory::canonical_scope(scope));
  if (it == doc->teams.end()) return std::nullopt;
  return it->second.title;
}

// Moves a lead's record, with its name, from a former scope to the one it holds now. The session
// must be the same on both sides, so a name cannot pass to another lead this way.
Result<void, std::string> keep_from(const std::filesystem::path& store, const std::filesystem::path& registry,
                                    const std::string& former_scope, const std::string& scope,
                                    std::chrono::milliseconds lock_wait) {
  const std::string former = territory::canonical_scope(former_scope);
  const std::string current = territory::canonical_scope(scope);
  JIV_ASSIGN_OR_RETURN(auto live, read_live(registry));
  {
    JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
    JIV_ASSIGN_OR_RETURN(auto doc, read(store));
    auto team = live.find(current);
    auto old = doc.teams.find(former);
    if (old == doc.teams.end()) {
      auto here = doc.teams.find(current);
      // With nothing left over the former scope, the move may already have been made. A record
      // over the current scope that is unbound or bound to this team therefore counts as success,
      // which lets the same call be repeated.
      const bool kept = here != doc.teams.end() && team != live.end() &&
                        (!here->second.holder_session || here->second.holder_session == team->second.harness_session_id);
      if (!kept) return Err("no team name is recorded over " + former + "; nothing to keep");
    } else {
      if (team == live.end()) return Err("no live team holds " + current);
      const TeamNameRecord& r = old->second;
      // Both sessions must be present: two empty optionals compare equal, and without these tests
      // an unbound record would match a team that has no session.
      if (!r.holder_session || !team->second.harness_session_id || r.holder_session != team->second.harness_session_id)
        return Err("the name " + display(r.name) + " over " + former + " belongs to another holder (" +
                   r.holder_session.value_or("(no session bound)") + "), not to " + team->second.name + " holding " +
                   current);
      // A copy, because r refers into the map entry erased below.
      TeamNameRecord moved = r;
      moved.holder_session = team->second.harness_session_id;
      // Level 1 takes the project name and carries no theme, as in set_theme. The title is built
      // after this so that it cannot mention a dropped theme.
      if (team->second.role_level == 1) moved.theme.reset();
      moved.title = title(team->second.role_level, current, moved.theme);
      moved.nodes.clear();
      moved.updated_at = time_text::now_rfc3339_like();
      // Erasing comes before storing. If both scopes have the same canonical form, the other order
      // would delete the record just stored. A record already over the current scope is replaced.
      doc.teams.erase(old);
      doc.teams[current] = std::move(moved);
    }
    JIV_TRY(write_store(store, doc));
  }
  JIV_TRY(ensure_named_team(store, registry, current, lock_wait));
  return {};
}

// The check-in sequence. The theme comes after the name because set_theme refuses a scope without
// a name in force, and the closing checks read what the earlier steps stored. With no options
// given it only verifies, and renames the lead where needed. Steps already written stay written
// when a later one fails.
Result<void, std::string> apply_team_naming(const std::filesystem::path& store, const std::filesystem::path& registry,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& keep_name_from,
                                            const std::optional<std::string>& theme,
                                            std::optional<uint32_t> role_level, const std::string& scope) {
  if (name) {
    if (keep_name_from) return Err(std::string("use one of --name or --keep-name-from, not both"));
    JIV_TRY(name_team(store, registry, scope, *name));
  } else if (keep_name_from) {
    JIV_TRY(keep_from(store, registry, *keep_name_from, scope));
  }
  if (theme) JIV_TRY(set_theme(store, registry, scope, *theme));
  JIV_ASSIGN_OR_RETURN(bool named, ensure_named_team(store, registry, scope));
  // Also reached when a record exists but belongs to another session that is still running.
  if (!named) return Err(std::string("every live team needs a name; check in with --name <name>"));
  // Only levels 0 and 2 must have a theme. Level 1 cannot have one, and when no level is given the
  // check is skipped.
  if (role_level && (*role_level == 0 || *role_level == 2) && !theme_for(store, scope))
    return Err(std::string("every lead names its theme once per scope; check in with --theme <theme>"));
  return {};
}

// For the name "Ada", title T and scope "p1,p2" this gives "Ada, T (p1,p2)". Without a name, the
// title and scope are ignored and the line tells the lead how to set one.
std::string team_line_text(const std::optional<std::string>& name, const std::string& title, const std::string& scope) {
  if (!name) return "unnamed lead - name it once: jiv agents org checkin --name <name>";
  return *name + ", " + title + " (" + scope + ")";
}

}  // namespace jiv::team_names
