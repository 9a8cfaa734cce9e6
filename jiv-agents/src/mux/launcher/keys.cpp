/*
 * Turns terminal bytes into changes of the launcher and, on Enter, into a launch or a shell run.
 * The bytes are folded into keys, and each key goes to the picker if one is open, otherwise to the
 * composer, which acts by focus. A handler can tell the loop to drop the remaining keys, and a
 * failed launch ends the batch with its error text. Opening and closing move the same launcher
 * between app.open and app.stash, so a draft outlives the composer. References into app.open are
 * therefore valid only until something closes it.
 */
#include "mux/launcher/keys.h"

#include <algorithm>

#include "base/text/text.h"
#include "mux/input/prompt_keys.h"
#include "mux/launcher/draft.h"
#include "mux/launcher/pickers.h"
#include "mux/launcher/sheet.h"

namespace jiv::client::agent_launcher {

namespace {

using K = LKey::Kind;

// Limits of what the keys type into the composer.
constexpr size_t kPasteLimit = 400;
// Counted in characters, not bytes, like the limit below.
constexpr size_t kModeLimit = 64;
constexpr size_t kPillInputLimit = 1024;

bool busy(const Launcher& l) { return l.phase.busy(); }

// Settles a pending value and launches; the error when the send failed.
Result<void, std::string> launch(LauncherApp& app, const KeysIo& io, bool settle) {
  // Text typed for a flag but not yet ended by a space is taken over first, so "--name" with "x"
  // still in entry is sent with its value.
  if (settle) finalize_pill_value(*app.open);
  if (auto notice = submit(app, io.submit)) return Err(std::move(*notice));
  return {};
}

// DropRest discards the keys still left in the batch, so bytes that follow an Esc do not act on
// what lies beneath.
enum class Flow { Next, DropRest };

// The pair holds the column first and the anchor the row first, hence the swap.
popup::PopupAnchor at(std::pair<uint16_t, uint16_t> col_row) {
  return popup::PopupAnchor{popup::PopupAnchor::At{col_row.second, col_row.first}};
}

std::optional<popup::PopupAnchor> anchor_of(std::optional<std::pair<uint16_t, uint16_t>> col_row) {
  if (!col_row) return std::nullopt;
  return at(*col_row);
}

// Handles one key while a picker is open. The picker is moved out of the launcher, so any path
// that does not put it back closes it. Committing an action may open a further picker, which a
// late put-back would overwrite.
Flow picker_key(LauncherApp& app, const LKey& key, const KeysIo& io) {
  Launcher& l = *app.open;
  // Taken out while the key is handled; put back unless the key closes or replaces it.
  Picker p = std::move(*l.picker);
  l.picker.reset();
  auto put_back = [&] { l.picker = std::move(p); };
  switch (key.kind) {
    case K::Esc:
      if (p.level == PickerLevel::Help) return Flow::DropRest;
      // The inner levels go back one level instead of closing.
      if (p.level == PickerLevel::More || p.level == PickerLevel::Connect) {
        picker_step_down(l, app.catalog, io.cards, p);
        put_back();
      }
      return Flow::Next;
    case K::Tab:
    // Tab closes the picker without choosing and does not move the focus.
    case K::BackTab: return Flow::Next;
    case K::Enter:
      // With no row selected, Enter just closes the picker.
      if (auto action = selected_action(p))
        commit_picker_action(l, app.catalog, *action, next_free_portal(io.seats), p.kind, p.anchor);
      return Flow::Next;
    case K::Up:
    case K::Down:
      p.popup.nav(key.kind == K::Up ? popup::NavDir::Up : popup::NavDir::Down);
      // Scrolls so that the newly selected row is inside the visible part.
      p.popup.follow_sel(io.rows, io.cols);
      put_back();
      return Flow::Next;
    case K::Left:
    case K::Right:
      // In the model picker the sideways arrows step the effort, and the rows of the top and
      // "more" levels are then built anew from the changed draft. In other pickers the arrows do
      // nothing.
      if (p.kind == Focus::Model) {
        cycle_effort(l, key.kind == K::Left ? -1 : 1, app.catalog);
        p.all = p.level == PickerLevel::More ? more_rows(l, app.catalog)
                : p.level == PickerLevel::Top ? picker_rows(l, app.catalog, p.kind, io.cards)
                                              : p.all;
        rebuild_picker(p);
      }
      put_back();
      return Flow::Next;
    case K::Backspace:
      if (!p.query.empty()) {
        overlay_keys::drop_last_char(p.query);
        rebuild_picker(p);
      }
      put_back();
      return Flow::Next;
    case K::Char:
      // Space accepts a flag typed by hand: the query "name" becomes the pill "--name" and value
      // entry begins. With an empty query it only closes the picker.
      if (key.ch == U' ' && p.kind == Focus::Flags) {
        if (!p.query.empty()) {
          // Cutting the dash that led to this picker is part of adding the pill, so the revision
          // is put back and the cut does not count as an edit of its own.
          const uint64_t rev = l.draft.revision();
          cut_trailing_word(l.draft.text);
          l.draft.text.revision = rev;
          add_pill(l, "--" + p.query, true);
        }
        return Flow::Next;
      }
      text::append_utf8(p.query, key.ch);
      rebuild_picker(p);
      put_back();
      return Flow::Next;
    default: put_back(); return Flow::Next;
  }
}

// The order of the checks decides what a character means: help, shell text, space, shell switch,
// flag picker, project picker, flag value, and last plain text.
void prompt_char(LauncherApp& app, char32_t c, const KeysIo& io) {
  Launcher& l = *app.open;
  auto& d = l.draft;
  const bool entry = d.pill_value_pending;
  if (c == U'?' && d.prompt().empty() && !entry)
    return open_help(l, anchor_of(picker_anchor(l, app.catalog, io.rows, io.cols)));
  // Shell text is taken literally, so "--", "@" and "!" lose their special meaning here.
  if (l.shell_mode && !entry) return insert_char(d.text, c);
  if (c == U' ') {
    // A typed space ends the value, whereas pasted spaces stay part of it.
    if (entry) return finalize_pill_value(l);
    const auto word = trailing_word(d.prompt());
    // "--verbose" becomes a pill, but a bare "--" is only two characters and gets an ordinary
    // space.
    if (word && word->size() > 2 && word->substr(0, 2) == "--") return commit_verbatim_pill(l);
    return insert_char(d.text, c);
  }
  // The "!" itself is not inserted; it only switches the mode, and only on an empty draft without
  // pills.
  if (c == U'!' && !l.shell_mode && d.prompt().empty() && d.pills.empty() && !entry) {
    l.shell_mode = true;
    d.bump();
    return;
  }
  // At "fix -" a second dash opens the flag picker and is not inserted; the first stays in the
  // prompt for now.
  if (c == U'-' && !entry && trailing_word(d.prompt()) == std::optional<std::string_view>("-")) {
    open_picker_at(l, app.catalog, io.cards, anchor_of(pills_anchor(l, app.catalog, io.rows, io.cols)), Focus::Flags);
    return;
  }
  if (c == U'@' && !entry) {
    open_picker_at(l, app.catalog, io.cards, anchor_of(picker_anchor(l, app.catalog, io.rows, io.cols)), Focus::Prompt);
    return;
  }
  if (entry) {
    // At 1024 characters further input is ignored without a bump.
    if (char_count(d.pill_input) <= kPillInputLimit - 1) {
      text::append_utf8(d.pill_input, c);
      d.bump();
    }
    return;
  }
  insert_char(d.text, c);
}

void prompt_paste(LaunchDraft& d, const std::string& text) {
  if (d.pill_value_pending) {
    auto input = to_chars(d.pill_input);
    if (input.size() <= kPillInputLimit - 1)
      for (char32_t c : to_chars(text)) {
        if (input.size() >= kPillInputLimit) break;
        // Line breaks and tabs become spaces, so a pasted value stays on one line.
        input.push_back(is_space(c) ? U' ' : c);
      }
    d.pill_input = to_utf8(input);
    d.bump();
    return;
  }
  // Counted once: each insert adds one character.
  size_t count = char_count(d.prompt());
  for (char32_t c : to_chars(text)) {
    // The limit covers the whole prompt, not the paste: with 390 characters present only 10 more
    // fit, and a prompt already at 400 takes none.
    if (count >= kPasteLimit) break;
    insert_char(d.text, c);
    ++count;
  }
}

// Undoes one layer at a time: shell mode on an empty prompt, then the flag value, then prompt
// text, then the last pill.
void prompt_backspace(Launcher& l) {
  auto& d = l.draft;
  if (l.shell_mode && d.prompt().empty()) {
    l.shell_mode = false;
    d.bump();
    return;
  }
  if (d.pill_value_pending) {
    if (d.pill_input.empty()) {
      // Backspace on an empty value only ends the entry; the pill itself stays.
      d.pill_value_pending = false;
    } else {
      overlay_keys::drop_last_char(d.pill_input);
    }
    return;
  }
  if (!d.prompt().empty()) return backspace(d.text);
  if (!d.pills.empty()) d.pills.pop_back();
  d.bump();
}

// Handles one key with no picker open. While a flag value is being typed, the line and word
// commands are ignored, because they would edit the prompt instead of the value.
Result<Flow, std::string> composer_key(LauncherApp& app, const LKey& key, const KeysIo& io) {
  Launcher& l = *app.open;
  auto& d = l.draft;
  const bool on_prompt = l.focus == Focus::Prompt;
  const bool entry = d.pill_value_pending;
  switch (key.kind) {
    case K::Tab: l.focus = next_focus(l.focus, l, app.catalog); break;
    case K::BackTab: l.focus = prev_focus(l.focus, l, app.catalog); break;
    case K::Esc:
      // While busy, Esc stops waiting and forgets the request id but keeps the composer open.
      // Nothing here recalls a request already sent.
      if (busy(l)) {
        l.phase = Phase{};
        l.pending_request.reset();
        break;
      }
      close(app);
      return Flow::DropRest;
    case K::Enter:
      // Prevents a second launch while one is under way.
      if (busy(l)) break;
      if (on_prompt) {
        if (l.shell_mode) {
          JIV_TRY(bang::run(app, io.shell));
          // The shell run may close the composer, after which l and d refer to nothing, so the
          // function must leave at once.
          if (!app.open) return Flow::DropRest;
          break;
        }
        JIV_TRY(launch(app, io, true));
      } else if (l.focus == Focus::Worktree) {
        toggle_worktree(l, app.catalog);
      } else if (l.focus != Focus::Branch || !d.policy_never(app.catalog)) {
        open_picker_at(l, app.catalog, io.cards, anchor_of(chip_anchor(l, app.catalog, io.rows, io.cols, l.focus)),
                       l.focus);
      }
      break;
    case K::CtrlJ:
      // On the prompt this key adds a line; on any other focus it launches, without settling a
      // flag value first.
      if (on_prompt) insert_char(d.text, U'\n');
      else if (!busy(l)) JIV_TRY(launch(app, io, false));
      break;
    case K::ShiftEnter:
      if (!on_prompt || busy(l) || l.shell_mode) break;
      // Checked first so that repeated presses do not stack the same pill.
      if (!has_force_pill(d.pills)) {
        d.pills.push_back(Pill{"--force", std::nullopt});
        d.bump();
      }
      JIV_TRY(launch(app, io, true));
      break;
    case K::CtrlO:
      // The raw detail can be toggled only for a refused or unknown outcome.
      if (l.phase.kind == Phase::Kind::Refused || l.phase.kind == Phase::Kind::Unknown) l.raw_detail = !l.raw_detail;
      break;
    case K::Backspace:
      // The mode chip is edited as free text in place, so it takes characters and backspace
      // directly.
      if (l.focus == Focus::Mode && !d.permission_mode.empty()) {
        overlay_keys::drop_last_char(d.permission_mode);
        d.bump();
      } else if (on_prompt) {
        prompt_backspace(l);
      }
      break;
    case K::KillLine:
      if (on_prompt && !entry) kill_to_line_start(d.text);
      break;
    case K::KillWord:
      if (on_prompt && !entry) kill_to_word_start(d.text);
      break;
    case K::Left:
    case K::Right:
    case K::Up:
    case K::Down: {
      const int step = key.kind == K::Left || key.kind == K::Up ? -1 : 1;
      if (!on_prompt) {
        break;  // a chip's values are in its picker
      } else if (key.kind == K::Left) {
        move_left(d.text);
      } else if (key.kind == K::Right) {
        move_right(d.text);
      } else {
        move_up_down(d.text, step);
      }
      break;
    }
    case K::Home:
      if (on_prompt && !entry) move_line_start(d.text);
      break;
    case K::End:
      if (on_prompt && !entry) move_line_end(d.text);
      break;
    case K::WordLeft:
      if (on_prompt && !entry) move_word_left(d.text);
      break;
    case K::WordRight:
      if (on_prompt && !entry) move_word_right(d.text);
      break;
    case K::Char:
      if (l.focus == Focus::Mode) {
        if (char_count(d.permission_mode) <= kModeLimit - 1) {
          text::append_utf8(d.permission_mode, key.ch);
          d.bump();
        }
      } else if (l.focus == Focus::Worktree) {
        if (key.ch == U' ') toggle_worktree(l, app.catalog);
      } else if (on_prompt) {
        prompt_char(app, key.ch, io);
      }
      break;
    case K::Paste:
      // With the focus anywhere but the prompt, a paste is dropped.
      if (on_prompt) prompt_paste(d, key.text);
      break;
  }
  return Flow::Next;
}

}  // namespace

// Candidates fill only a fresh draft; a stashed one keeps its own project list.
void open(LauncherApp& app, const std::vector<std::string>& candidates) {
  Launcher l;
  if (app.stash) {
    l = std::move(*app.stash);
    app.stash.reset();
  } else {
    l.draft.projects = candidates;
  }
  // Resumes the waiting display only if the receipt is still starting and belongs to this
  // launcher's request, not to some other launch.
  if (l.pending_request && app.receipt && app.receipt->kind == AgentAttempt::Kind::starting &&
      app.receipt->request_id == *l.pending_request)
    l.phase = Phase::waiting(*l.pending_request);
  app.open = std::move(l);
  // A fresh decoder, so half an escape sequence left from an earlier session cannot join the first
  // key.
  app.esc = LauncherEsc{};
  sync_harness_names(*app.open, app.catalog, app.mux_dir);
  const auto* cat = app.catalog.loaded();
  // A new catalog is asked for when none is loaded, the chosen project has no facts, or a note
  // hangs on the accounts or on some harness's models.
  bool enough = cat && app.open->draft.facts(app.catalog) && !cat->accounts_note;
  if (cat)
    for (const auto& h : cat->harnesses) enough = enough && !h.models_note;
  if (!enough) app.catalog_wanted = true;
}

void close(LauncherApp& app) {
  if (!app.open) return;
  app.open->picker.reset();
  app.stash = std::move(app.open);
  // Moving out of an optional leaves it engaged, so without this reset the composer would still
  // count as open.
  app.open.reset();
}

// Returns nothing on success and the text to show on refusal. The composer is opened before the
// check, so it stays open after a refusal, with its draft untouched.
std::optional<std::string> open_with(LauncherApp& app, const std::vector<std::string>& candidates, std::string prompt,
                                     std::optional<std::string> project, std::optional<std::string> node) {
  if (!app.open) open(app, candidates);
  auto& l = *app.open;
  auto& d = l.draft;
  const auto kind = app.receipt ? std::optional(app.receipt->kind) : std::nullopt;
  // A starting launch always refuses. A prompt with text refuses too, unless the last launch
  // succeeded, in which case the leftover text may be replaced; having no receipt counts as not
  // launched.
  const bool refuse = kind == AgentAttempt::Kind::starting || (kind != AgentAttempt::Kind::launched && !d.prompt().empty());
  if (refuse) return "the launcher holds a draft; empty it and press t again";
  d.text.prompt = std::move(prompt);
  d.text.cursor = char_count(d.prompt());
  d.node = std::move(node);
  if (project) {
    auto it = std::find(d.projects.begin(), d.projects.end(), *project);
    if (it == d.projects.end()) {
      d.projects.push_back(*project);
      // push_back may reallocate the list, so the iterator is taken anew before the index is
      // computed.
      it = d.projects.end() - 1;
    }
    d.project = static_cast<size_t>(it - d.projects.begin());
  }
  l.phase = Phase{};
  l.focus = Focus::Prompt;
  d.bump();
  return std::nullopt;
}

// The order depends on the draft: branch and worktree, and effort, appear only when they apply.
// The flag picker is no stop here.
std::vector<Focus> tab_order(const Launcher& l, const CatalogSlot& slot) {
  std::vector<Focus> out{Focus::Placement, Focus::Project};
  if (l.draft.shows_branch(slot)) out.insert(out.end(), {Focus::Branch, Focus::Worktree});
  out.insert(out.end(), {Focus::Prompt, Focus::Mode, Focus::Harness, Focus::Model});
  if (l.draft.offers_effort(slot)) out.push_back(Focus::Effort);
  return out;
}

Focus next_focus(Focus f, const Launcher& l, const CatalogSlot& slot) {
  const auto order = tab_order(l, slot);
  const auto it = std::find(order.begin(), order.end(), f);
  // The focused chip may have left the order, for example Branch after a project change; moving on
  // then starts at Project.
  if (it == order.end()) return order[1];
  return it + 1 == order.end() ? order.front() : *(it + 1);
}

Focus prev_focus(Focus f, const Launcher& l, const CatalogSlot& slot) {
  const auto order = tab_order(l, slot);
  const auto it = std::find(order.begin(), order.end(), f);
  // The first stop and a chip no longer in the order both wrap to the last one.
  if (it == order.end() || it == order.begin()) return order.back();
  return *(it - 1);
}

// Entry point for one chunk of input. The decoder lives in app.esc between calls, so its state
// carries over to the next chunk.
Result<void, std::string> launcher_keys(LauncherApp& app, std::string_view bytes, const KeysIo& io) {
  const auto keys = app.esc.fold_carry(bytes, true);
  if (app.open) refresh_stale_picker(*app.open, app.catalog, io.cards);
  for (const auto& key : keys) {
    // Checked for every key, since an earlier one in the same chunk may have closed the composer.
    if (!app.open) return {};
    if (app.open->picker) {
      if (picker_key(app, key, io) == Flow::DropRest) return {};
      continue;
    }
    auto flow = composer_key(app, key, io);
    // An error also abandons the remaining keys of the chunk.
    if (!flow) return Err(std::move(flow.error()));
    if (*flow == Flow::DropRest) return {};
  }
  return {};
}

}  // namespace jiv::client::agent_launcher
