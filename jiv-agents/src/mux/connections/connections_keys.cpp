/*
 * Turns single key bytes into changes to a ConnectionsView plus a KeyOutcome that tells the client
 * what to run, and draws the same view as text lines. An open form or prompt gets the byte first,
 * then the overlay-wide keys, then the handler of the current tab. No verb is executed here: a
 * handler fills argv, sets busy and returns, and nothing here clears busy again. Removals wait in
 * confirm, argv included, until the next key. A reorder lives in edited_order until Enter sends it
 * or Esc, Tab or a move to another combo drops it.
 */
#include "mux/connections/connections_keys.h"

#include <algorithm>

#include "base/text/text.h"
#include "mux/connections/connections.h"
#include "mux/view/width.h"

namespace jiv::connections_view {

namespace {

using K = KeyOutcome::Kind;

constexpr unsigned char kEsc = 0x1b, kTab = 0x09, kCtrlU = 0x15;
constexpr const char* kBusy = "busy - one action at a time";
constexpr const char* kAccountsHelp =
    "Tab: order  j/k: move  u: use  s: spawn-acct  d: remove  a: add  r: register  R: refresh  Esc: close";
constexpr const char* kOrderHelp =
    "Tab: acct  h/l: combo  j/k: member  J/K: reorder  space: use  d: rm  n: new  Enter: commit";

// Accepts CR and LF alike, so Return works whichever of the two the terminal delivers.
bool enter(unsigned char b) { return b == '\r' || b == '\n'; }

// Sets just the kind; the four empty braces are argv, env, input and account in declaration order,
// left for the caller to fill.
KeyOutcome out(K k) { return KeyOutcome{k, {}, {}, {}, {}}; }
KeyOutcome run(std::vector<std::string> argv) {
  KeyOutcome o = out(K::Run);
  o.argv = std::move(argv);
  return o;
}

// Backspace, Ctrl-U and the printable ASCII bytes but space; everything else is refused.
KeyOutcome field_key(std::string& field, unsigned char b) {
  // Either byte may arrive for Backspace. Removing one byte removes one character because only
  // ASCII is ever appended; on an empty field the key still counts as consumed.
  if (b == 0x08 || b == 0x7f) {
    if (!field.empty()) field.pop_back();
    return out(K::Consumed);
  }
  if (b == kCtrlU) {
    field.clear();
    return out(K::Consumed);
  }
  // Command letters such as j or d are plain text here, because on_key hands the byte to an open
  // form before the tabs see it. The bytes of a non-ASCII character are 0x80 or above and fall
  // through to Refused.
  if (b >= 0x21 && b <= 0x7e) {
    field.push_back(static_cast<char>(b));
    return out(K::Consumed);
  }
  return out(K::Refused);
}

// Ends the form for the three login kinds. It records a pending row and asks for a login pane, but
// leaves busy alone, so other verbs can run while the operator logs in. The account itself is
// registered later, by r on the pending row.
KeyOutcome finish_login(ConnectionsView& v, const KeyEnv& env) {
  Wizard w = std::move(*v.wizard);
  v.wizard.reset();
  const std::string harness = w.kind == AccountKind::CodexLogin ? "codex" : "claude";
  // Expanded once here, so the login command and the later register verb get the same directory.
  // Empty means no directory was asked for, as with the shared claude and codex kinds.
  const std::string dir = w.config_dir.empty() ? std::string() : expand_tilde(w.config_dir, env.home);
  v.pending_logins.push_back(PendingLogin{w.id, harness, dir});
  v.notice = "login pane opened for " + w.id + " - press r when done";
  KeyOutcome o = out(K::RunLoginPane);
  o.argv = {"mux", "pane", "run"};
  if (harness == "codex")
    o.argv.insert(o.argv.end(), {"codex", "login"});
  else if (!dir.empty())
    o.argv.insert(o.argv.end(), {"env", "CLAUDE_CONFIG_DIR=" + dir, "claude", "/login"});
  else
    o.argv.insert(o.argv.end(), {"claude", "/login"});
  return o;
}

// The key goes to the verb on its standard input: an argument would show it to
// every process list and journal of the machine.
KeyOutcome finish_api_key(ConnectionsView& v, const KeyEnv& env) {
  // Moved out before the reset, which destroys the wizard that the caller's reference points to.
  Wizard w = std::move(*v.wizard);
  v.wizard.reset();
  v.busy = true;
  v.notice.reset();
  // The last --env carries the bare variable name without a value; the value travels in o.input.
  KeyOutcome o = run({"config", "accounts", "add", w.id, "--harness", "claude", "--auth", "api_key", "--env",
                      "ANTHROPIC_BASE_URL=" + env.zai_base_url, "--env", "ANTHROPIC_API_KEY"});
  o.input = std::move(w.api_key);
  return o;
}

// Advances the add-account form: id, then kind, then a config directory or an API key if the kind
// needs one. A rejected Enter leaves step and text as they are, so the operator can correct the
// entry. There is no step backwards; Esc, handled in on_key, abandons the form.
KeyOutcome wizard_key(ConnectionsView& v, unsigned char b, const KeyEnv& env) {
  Wizard& w = *v.wizard;
  switch (w.step) {
    case WizardStep::EnterId:
      if (!enter(b)) return field_key(w.id, b);
      if (!valid_account_id(w.id)) {
        v.notice = "id must be lowercase letters/digits/-, leading letter";
        return out(K::Consumed);
      }
      w.step = WizardStep::ChooseKind;
      v.notice.reset();
      return out(K::Consumed);
    case WizardStep::ChooseKind:
      if (b == kTab || b == ' ') {
        // Cycles through the kinds and wraps from the last to the first. The 4 must match the
        // number of AccountKind values, which have to run from 0 without gaps.
        w.kind = static_cast<AccountKind>((static_cast<int>(w.kind) + 1) % 4);
        return out(K::Consumed);
      }
      if (!enter(b)) return out(K::Refused);
      if (w.kind == AccountKind::ClaudeIsolated) {
        // A default the operator can edit or accept: id "iso" gives "~/.claude-iso". The tilde
        // stays visible in the form and is expanded in finish_login.
        w.config_dir = "~/.claude-" + w.id;
        w.step = WizardStep::EnterConfigDir;
        return out(K::Consumed);
      }
      if (w.kind == AccountKind::GlmApiKey) {
        w.step = WizardStep::EnterApiKey;
        return out(K::Consumed);
      }
      // Reached by ClaudeShared and CodexLogin, which need no further input. The call destroys the
      // wizard, so w must not be used after it.
      return finish_login(v, env);
    case WizardStep::EnterConfigDir:
      if (!enter(b)) return field_key(w.config_dir, b);
      if (w.config_dir.empty()) {
        v.notice = "config dir cannot be empty";
        return out(K::Consumed);
      }
      return finish_login(v, env);
    case WizardStep::EnterApiKey:
      if (!enter(b)) return field_key(w.api_key, b);
      if (w.api_key.empty()) {
        v.notice = "api key cannot be empty";
        return out(K::Consumed);
      }
      return finish_api_key(v, env);
  }
  return out(K::Refused);
}

// Drives the new-combo form: Enter on a non-empty name moves to the members, and Enter there
// builds the add verb. The same field_key edits whichever of the two fields is current.
KeyOutcome combo_input_key(ConnectionsView& v, unsigned char b) {
  ComboInput& c = *v.combo_input;
  if (!enter(b)) return field_key(c.on_members ? c.members : c.name, b);
  if (!c.on_members) {
    if (c.name.empty()) {
      v.notice = "combo name cannot be empty";
      return out(K::Consumed);
    }
    c.on_members = true;
    return out(K::Consumed);
  }
  if (text::trim(c.members).empty()) {
    v.notice = "members cannot be empty";
    return out(K::Consumed);
  }
  // c refers into v.combo_input, so its contents are taken before the reset and only done is used
  // from here on.
  ComboInput done = std::move(c);
  v.combo_input.reset();
  std::string joined, piece;
  // Appends the collected piece to joined and starts a new one. An empty piece is skipped, so
  // repeated or trailing separators add no empty member: "work,,home" becomes "work,home".
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ',';
    joined += piece;
    piece.clear();
  };
  for (char ch : done.members) {
    // The cast matters: std::isspace is undefined for a negative char other than EOF.
    if (ch == ',' || std::isspace(static_cast<unsigned char>(ch)))
      flush();
    else
      piece.push_back(ch);
  }
  // The last member has no separator after it, so it is still in piece when the loop ends.
  flush();
  v.busy = true;
  v.notice.reset();
  return run({"config", "accounts", "combos", "add", done.name, "--providers", joined});
}

// The member list that drawing and cursor moves share: the uncommitted order if there is one,
// otherwise the saved members of the selected combo. The static empty vector gives the reference
// something to point to when no combo is selected. The result may refer into edited_order, so it
// does not survive a reset of that.
const std::vector<std::string>& shown_members(const ConnectionsView& v) {
  static const std::vector<std::string> none;
  if (v.edited_order) return *v.edited_order;
  if (v.combo_cursor < v.combos.size()) return v.combos[v.combo_cursor].members;
  return none;
}

// Swaps the selected member with its neighbour and lets the cursor follow it. Works on a copy, so
// the saved combo stays as read until the commit: J on the first of work, home, gone gives home,
// work, gone with the cursor at 1.
KeyOutcome reorder_member(ConnectionsView& v, int step) {
  std::vector<std::string> list = shown_members(v);
  if (list.size() < 2) return out(K::Refused);
  // Signed, so a step up from 0 gives -1 and is refused instead of wrapping to a huge index.
  const long t = static_cast<long>(v.member_cursor) + step;
  if (t < 0 || t >= static_cast<long>(list.size())) return out(K::Refused);
  std::swap(list[v.member_cursor], list[static_cast<size_t>(t)]);
  v.member_cursor = static_cast<size_t>(t);
  v.edited_order = std::move(list);
  return out(K::Consumed);
}

// True when no listed account has the member's id; with an empty account list that holds for every
// member.
bool dangling(const ConnectionsView& v, const std::string& member) {
  return std::none_of(v.accounts.begin(), v.accounts.end(), [&](const Account& a) { return a.id == member; });
}

// Handles the Order tab once forms, prompts and overlay-wide keys have been ruled out. Enter
// commits an edited order, the other keys move, reorder, or prepare a verb on the selected combo.
// combo is null when the cursor is past the list, so each verb checks it before use.
KeyOutcome order_key(ConnectionsView& v, unsigned char b) {
  const ComboRow* combo = v.combo_cursor < v.combos.size() ? &v.combos[v.combo_cursor] : nullptr;
  if (enter(b)) {
    if (!v.edited_order) return out(K::Refused);
    // The combo being edited is gone, so the edit has nothing left to apply to and is dropped.
    if (!combo) {
      v.edited_order.reset();
      return out(K::Refused);
    }
    // Checked before the edit is cleared, so a commit refused while busy keeps the new order and
    // Enter can be pressed again later.
    if (v.busy) {
      v.notice = kBusy;
      return out(K::Consumed);
    }
    std::string joined;
    // The verb receives the complete list in its new order, not the single move that was made.
    for (const auto& m : *v.edited_order) joined += (joined.empty() ? "" : ",") + m;
    v.edited_order.reset();
    v.busy = true;
    v.notice.reset();
    return run({"config", "accounts", "combos", "update", combo->name, "--providers", joined});
  }
  switch (b) {
    case ' ':
      if (!combo) return out(K::Refused);
      if (v.busy) {
        v.notice = kBusy;
        return out(K::Consumed);
      }
      // Reads the saved members; a pending reorder has the same names, so the answer would not
      // differ. The first unknown member stops the verb and is named in the notice.
      for (const auto& m : combo->members)
        if (dangling(v, m)) {
          v.notice = "combo " + combo->name + " has a dangling member " + m + " - fix the order first";
          return out(K::Consumed);
        }
      v.busy = true;
      v.notice.reset();
      return run({"config", "accounts", "combos", "use", combo->name});
    case 'J': return reorder_member(v, 1);
    case 'K': return reorder_member(v, -1);
    case 'd':
      if (!combo) return out(K::Refused);
      if (v.busy) {
        v.notice = kBusy;
        return out(K::Consumed);
      }
      // Only parks the verb. busy stays false until on_key sees Enter and returns the stored argv.
      v.confirm = PendingConfirm{"remove combo " + combo->name + "? (Enter=yes, any key=no)",
                                 {"config", "accounts", "combos", "remove", combo->name}};
      return out(K::Consumed);
    case 'h':
    case 'l': {
      const bool back = b == 'h';
      // Adding 1 to the cursor instead of subtracting 1 from size() keeps the test right for an
      // empty list, where size() - 1 would wrap.
      if (back ? v.combo_cursor == 0 : v.combo_cursor + 1 >= v.combos.size()) return out(K::Refused);
      v.combo_cursor = back ? v.combo_cursor - 1 : v.combo_cursor + 1;
      v.member_cursor = 0;
      // edited_order does not say which combo it belongs to; kept across a move, it would be
      // committed to the newly selected one.
      v.edited_order.reset();
      return out(K::Consumed);
    }
    case 'j':
    case 'k': {
      const size_t n = shown_members(v).size();
      // Same form of bound as for combos: with no members j is refused, as 0 + 1 >= 0.
      if (b == 'j' ? v.member_cursor + 1 >= n : v.member_cursor == 0) return out(K::Refused);
      v.member_cursor = b == 'j' ? v.member_cursor + 1 : v.member_cursor - 1;
      return out(K::Consumed);
    }
    case 'n':
      v.combo_input = ComboInput{};
      v.notice.reset();
      return out(K::Consumed);
    default: return out(K::Refused);
  }
}

// Handles the Accounts tab. One cursor runs over two lists drawn as one, first the registered
// accounts, then the pending logins. With two accounts and one pending login, cursor 2 is
// pending_logins[0]. At most one of account and pending is set, and both are null when the cursor
// is past the last row.
KeyOutcome accounts_key(ConnectionsView& v, unsigned char b) {
  const size_t rows = v.accounts.size() + v.pending_logins.size();
  const Account* account = v.account_cursor < v.accounts.size() ? &v.accounts[v.account_cursor] : nullptr;
  const PendingLogin* pending = !account && v.account_cursor < rows
                                    ? &v.pending_logins[v.account_cursor - v.accounts.size()]
                                    : nullptr;
  auto busy_notice = [&] {
    v.notice = kBusy;
    return out(K::Consumed);
  };
  switch (b) {
    case 'a':
      v.wizard = Wizard{};
      v.notice.reset();
      return out(K::Consumed);
    case 'd':
      // Busy is tested before the row, so the operator sees the busy notice even on a row that has
      // nothing to remove. A pending login is not an account and is refused.
      if (v.busy) return busy_notice();
      if (!account) return out(K::Refused);
      v.confirm = PendingConfirm{"remove account " + account->id + "? (Enter=yes, any key=no)",
                                 {"config", "accounts", "remove", account->id}};
      return out(K::Consumed);
    case 'j':
      if (v.account_cursor + 1 >= rows) return out(K::Refused);
      ++v.account_cursor;
      return out(K::Consumed);
    case 'k':
      if (v.account_cursor == 0 || rows == 0) return out(K::Refused);
      --v.account_cursor;
      return out(K::Consumed);
    case 'r':
      if (v.busy) return busy_notice();
      if (account) {
        // Registering again is offered only to accounts whose auth is "managed"; others get a
        // notice and no verb.
        if (account->auth != "managed") {
          v.notice = account->id + " is not a managed account";
          return out(K::Consumed);
        }
        v.busy = true;
        v.notice.reset();
        return run({"config", "accounts", "register", account->id, "--harness", account->harness});
      }
      if (pending) {
        v.busy = true;
        v.notice.reset();
        KeyOutcome o = run({"config", "accounts", "register", pending->id, "--harness", pending->harness});
        // A claude login made in its own directory must be registered with the same
        // CLAUDE_CONFIG_DIR, so the outcome becomes RunEnv. Other pending logins stay a plain Run.
        // The row is not removed here.
        if (pending->harness == "claude" && !pending->config_dir.empty()) {
          o.kind = K::RunEnv;
          o.env = {{"CLAUDE_CONFIG_DIR", pending->config_dir}};
        }
        return o;
      }
      return out(K::Refused);
    case 's': {
      // No busy test: changing the spawn account starts no verb, so it also works while one is
      // running.
      if (!account) return out(K::Refused);
      if (account->harness != "claude") {
        v.notice = account->id + " is not a claude account";
        return out(K::Consumed);
      }
      KeyOutcome o = out(K::SetSpawnAccount);
      // Pressing s on the current spawn account turns it off again. The outcome then has no
      // account, which is how the client tells a return to the default from a new choice.
      if (v.spawn_account == account->id) {
        v.spawn_account.reset();
        v.notice = "spawns back to default account";
      } else {
        v.spawn_account = account->id;
        v.notice = "spawns now bill " + account->id;
        o.account = account->id;
      }
      return o;
    }
    case 'u':
      if (v.busy) return busy_notice();
      if (!account) return out(K::Refused);
      if (account->active) {
        v.notice = account->id + " is already active";
        return out(K::Consumed);
      }
      v.busy = true;
      v.notice.reset();
      return run({"config", "accounts", "use", account->id});
    default: return out(K::Refused);
  }
}

// Counts code points, neither bytes nor terminal cells: "…" is three bytes and counts as one.
size_t chars(std::string_view s) { return chrome::code_points(s).size(); }

// Padded with spaces to `width` characters (not cells).
std::string pad(std::string s, size_t width) {
  // A string already at or over the width is returned whole; this never cuts.
  const size_t n = chars(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// Cut or padded to exactly `width` terminal cells.
std::string pad_cells(std::string_view s, size_t width) { return chrome::pad_to(chrome::clip(s, width), width); }

// Draws the account table: a heading, the accounts, then the pending logins in the order the
// cursor walks them. Column widths are measured over the rows first, so the whole table must be
// known before a line is built.
std::vector<std::string> render_accounts(const ConnectionsView& v) {
  std::vector<std::string> out;
  if (v.accounts.empty() && v.pending_logins.empty()) return {"no accounts registered - press a to add"};
  // The starting widths are the lengths of the headings, ACCOUNT 7, CLI 3, AUTH 4, HEADROOM 8 and
  // SNAP 4, so a column is never narrower than its title.
  size_t wa = 7, wc = 3, wu = 4, wh = 8, ws = 4;
  for (const auto& a : v.accounts) {
    wa = std::max(wa, chrome::str_cols(a.id));
    wc = std::max(wc, chars(a.harness));
    wu = std::max(wu, chars(a.auth));
    wh = std::max(wh, chars(a.headroom));
    ws = std::max(ws, chars(a.snapshot.value_or("")));
  }
  // Pending rows widen just the first two columns, since after those they print one fixed text
  // across the rest.
  for (const auto& p : v.pending_logins) {
    wa = std::max(wa, chrome::str_cols(p.id));
    wc = std::max(wc, chars(p.harness));
  }
  out.push_back("    " + pad("ACCOUNT", wa) + "  " + pad("CLI", wc) + "  " + pad("AUTH", wu) + "  " +
                pad("HEADROOM", wh) + "  " + pad("SNAP", ws) + "  IDENTITY");
  for (size_t i = 0; i < v.accounts.size(); ++i) {
    const Account& a = v.accounts[i];
    std::string line = i == v.account_cursor ? ">" : " ";
    line += a.active ? "●" : " ";
    // Three one-character marks lead the row: cursor, active account, spawn account. The heading's
    // four spaces cover them and the blank that follows.
    line += v.spawn_account == a.id ? "$" : " ";
    line += " " + pad(pad_cells(a.id, wa), wa) + "  " + pad(a.harness, wc) + "  " + pad(a.auth, wu) + "  " +
            pad(a.headroom, wh) + "  " + pad(a.snapshot.value_or(""), ws) + "  " + identity_cell(v, a);
    out.push_back(std::move(line));
  }
  for (size_t k = 0; k < v.pending_logins.size(); ++k) {
    const PendingLogin& p = v.pending_logins[k];
    // The row number continues after the accounts, matching how accounts_key maps the cursor.
    std::string line = v.accounts.size() + k == v.account_cursor ? ">" : " ";
    line += "   " + pad(pad_cells(p.id, wa), wa) + "  " + pad(p.harness, wc) + "  …login pending  (r: register)";
    out.push_back(std::move(line));
  }
  return out;
}

// Lists the combos and unfolds only the selected one. Its members come from shown_members, so an
// uncommitted reorder is visible at once.
std::vector<std::string> render_order(const ConnectionsView& v) {
  if (v.combos.empty()) return {"no combos - press n to add"};
  std::vector<std::string> out;
  for (size_t i = 0; i < v.combos.size(); ++i) {
    const ComboRow& c = v.combos[i];
    out.push_back(std::string(i == v.combo_cursor ? ">" : " ") + (c.active ? "●" : " ") + " " + c.name + "  [" +
                  c.strategy + "]");
    if (i != v.combo_cursor) continue;
    const auto& members = shown_members(v);
    for (size_t m = 0; m < members.size(); ++m)
      out.push_back(std::string("    ") + (m == v.member_cursor ? "»" : " ") + " " + std::to_string(m + 1) + ". " +
                    members[m] + (dangling(v, members[m]) ? "  (dangling)" : ""));
  }
  return out;
}

// Shows the steps reached so far, with ">" before the current one and "_" as the caret. Earlier
// answers stay visible but have no caret, as they can no longer be edited.
std::vector<std::string> render_wizard(const Wizard& w) {
  std::vector<std::string> out{"add account"};
  const bool on_id = w.step == WizardStep::EnterId;
  out.push_back(on_id ? "> name: " + w.id + "_  (lowercase, a-z0-9-)" : "  name: " + w.id);
  if (!on_id)
    out.push_back(std::string(w.step == WizardStep::ChooseKind ? ">" : " ") + " kind: " +
                  std::string(kind_label(w.kind)) + "  (Tab/Space to change)");
  if (w.step == WizardStep::EnterConfigDir) out.push_back("> config dir: " + w.config_dir + "_");
  // One star for each typed byte, so the operator sees that keys arrive without the key itself
  // reaching the screen.
  if (w.step == WizardStep::EnterApiKey) out.push_back("> api key: " + std::string(w.api_key.size(), '*') + "_");
  out.emplace_back();
  out.emplace_back("Enter: next   Esc: cancel");
  return out;
}

std::vector<std::string> render_combo_input(const ComboInput& c) {
  std::vector<std::string> out{"new combo"};
  out.push_back(c.on_members ? "  name: " + c.name : "> name: " + c.name + "_");
  if (c.on_members) out.push_back("> members (comma/space): " + c.members + "_");
  out.emplace_back();
  out.emplace_back("Enter: next   Esc: cancel");
  return out;
}

}  // namespace

// The order of the tests is the rule here. Forms come first, so letters can be typed into them;
// then the confirmation, which uses up any key; then Tab, Esc and R, which work on both tabs; last
// the tab handlers. A new overlay-wide key placed above the forms could no longer be typed into a
// field.
KeyOutcome on_key(ConnectionsView& v, unsigned char b, const KeyEnv& env) {
  if (v.wizard) {
    if (b == kEsc) {
      v.wizard.reset();
      v.notice = "add cancelled";
      return out(K::Consumed);
    }
    return wizard_key(v, b, env);
  }
  if (v.combo_input) {
    if (b == kEsc) {
      v.combo_input.reset();
      v.notice = "new combo cancelled";
      return out(K::Consumed);
    }
    return combo_input_key(v, b);
  }
  // One key settles the prompt. It is cleared before the byte is looked at, and any byte but
  // Enter, Esc included, cancels without also acting as a command.
  if (v.confirm) {
    PendingConfirm c = std::move(*v.confirm);
    v.confirm.reset();
    if (enter(b)) {
      v.busy = true;
      v.notice.reset();
      return run(std::move(c.argv));
    }
    v.notice = "cancelled";
    return out(K::Consumed);
  }
  if (b == kTab) {
    v.order_tab = !v.order_tab;
    v.edited_order.reset();
    v.notice.reset();
    return out(K::Consumed);
  }
  // With an uncommitted order Esc only discards it; a second Esc then closes the overlay.
  if (b == kEsc) {
    if (v.edited_order) {
      v.edited_order.reset();
      v.notice = "reorder discarded";
      return out(K::Consumed);
    }
    return out(K::Close);
  }
  if (b == 'R') return out(K::Refresh);
  // After a failed read the tab commands are refused; Tab, Esc and R were handled above and still
  // work.
  if (v.load_state.kind == LoadState::Kind::Failed) return out(K::Refused);
  return v.order_tab ? order_key(v, b) : accounts_key(v, b);
}

std::string_view kind_label(AccountKind k) {
  switch (k) {
    case AccountKind::ClaudeShared: return "claude (shared ~/.claude)";
    case AccountKind::ClaudeIsolated: return "claude (isolated config dir)";
    case AccountKind::CodexLogin: return "codex (oauth login)";
    case AccountKind::GlmApiKey: return "api-key: GLM/Z.ai";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// Walks backwards from the end, cutting off one line at a time until a line is left that is not
// blank. "bad id\n\n" gives "bad id". The views point into the local text, so the result is copied
// before returning.
std::string stderr_tail(std::string_view err) {
  const std::string text = text::utf8_lossy(err);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    const std::string_view trimmed = text::trim(line, text::Blanks::Unicode);
    if (!trimmed.empty()) return std::string(trimmed);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return "(no error output)";
}

// Hides the value only in an argument that starts with "ANTHROPIC_API_KEY="; the bare name, as
// finish_api_key passes it, is shown unchanged.
std::string verb_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a.starts_with("ANTHROPIC_API_KEY=") ? std::string("ANTHROPIC_API_KEY=***") : a;
  }
  return out;
}

// Builds title, body, footer and an optional notice, with blank lines around the body. The view is
// only read.
std::vector<std::string> render(const ConnectionsView& v) {
  std::vector<std::string> out;
  out.push_back(v.order_tab ? "connections    Accounts [Order]" : "connections   [Accounts] Order ");
  out.emplace_back();
  switch (v.load_state.kind) {
    case LoadState::Kind::Loading: out.emplace_back("loading…"); break;
    case LoadState::Kind::Failed:
      out.push_back("jiv unreachable: " + v.load_state.message);
      out.emplace_back("actions disabled - press R to retry");
      break;
    case LoadState::Kind::Ready: {
      // Forms replace the tab's body, in the same precedence as on_key, so what is drawn is what
      // receives the keys.
      const auto body = v.wizard        ? render_wizard(*v.wizard)
                        : v.combo_input ? render_combo_input(*v.combo_input)
                        : v.order_tab   ? render_order(v)
                                        : render_accounts(v);
      out.insert(out.end(), body.begin(), body.end());
      break;
    }
  }
  out.emplace_back();
  // The prompt outranks the running mark, and both replace the help line, so the footer stays one
  // line.
  if (v.confirm)
    out.push_back("? " + v.confirm->prompt);
  else if (v.busy)
    out.emplace_back("running…");
  else
    out.emplace_back(v.order_tab ? kOrderHelp : kAccountsHelp);
  if (v.notice) out.push_back("! " + *v.notice);
  // Padding comes last because the widest line, the notice included, sets the width for the rest.
  size_t width = 0;
  for (const auto& line : out) width = std::max(width, chars(line));
  for (auto& line : out) line = pad(std::move(line), width);
  return out;
}

}  // namespace jiv::connections_view
