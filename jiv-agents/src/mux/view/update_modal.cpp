/*
 * Turns the latest update probe into popup rows and a list of actions the key code can run.
 * `build_update_modal` first decides whether everything is up to date, then has a Builder append
 * rows from top to bottom: the release, then either the failed check or the readiness report with
 * its notes and running components. Rows and actions pair up by order alone, the nth action
 * belonging to the nth item row, so items must go through `Builder::item`. Nothing here runs an
 * action or keeps state between calls.
 */
#include "mux/view/update_modal.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/ansi.h"
#include "base/text/visible.h"

namespace jiv::client::update_menu {

namespace {

using popup::PopupRow;
namespace rc = release_check;

// Every text here came from another program or a release page: its escape
// sequences go and the controls left are shown, never sent to the terminal.
std::string clean(std::string_view s) { return text::visible_controls(text::strip_ansi(s)); }

// A revision shorter than 10 characters comes back whole, and an empty one stays empty.
std::string short_rev(const std::string& rev) { return rev.substr(0, 10); }

// Zero takes the plural too.
const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

const char* installer(bool via_brew) { return via_brew ? "brew" : "uv"; }

struct Builder {
  std::vector<PopupRow> rows;
  std::vector<AuxAction> actions;

  void header(std::string t) { rows.emplace_back(popup::Header{std::move(t)}); }
  void text(std::string t) { rows.emplace_back(popup::Text{std::move(t)}); }
  void separator() { rows.emplace_back(popup::Separator{}); }
  // Pushes the row and its action together. An item row added without an action would shift every
  // later action onto the wrong row.
  void item(const char* glyph, std::string label, AuxAction a) {
    rows.emplace_back(popup::Item{true, glyph, std::move(label), ""});
    actions.push_back(std::move(a));
  }

  // A line with a link becomes an item that opens it, a line without one is plain text. Text "fix
  // x" with pull request 42 reads "fix x (#42)" either way.
  void note(const ReleaseNoteLine& line) {
    std::string label = line.pr ? fmt::format("{} (#{})", clean(line.text), *line.pr) : clean(line.text);
    if (!line.url) return text(std::move(label));
    AuxAction open = AuxAction::of(AuxAction::Kind::OpenPr);
    open.text = *line.url;
    item("•", std::move(label), std::move(open));
  }

  // An outcome that matches none of the branches, such as `rc::Unknown`, adds no row. Each branch
  // that does add rows ends with a separator, so the next block can start with its header.
  void release(const rc::ReleaseOutcome& r) {
    if (const auto* cur = std::get_if<rc::Current>(&r)) {
      header(fmt::format("release: current ({})", installer(cur->via_brew)));
      separator();
    } else if (const auto* av = std::get_if<rc::Available>(&r)) {
      header(fmt::format("release {} -> {} ({})", clean(av->installed), clean(av->latest), installer(av->via_brew)));
      if (!av->notes.empty()) {
        separator();
        for (const auto& section : av->notes) {
          if (!section.title.empty()) header(clean(section.title));
          for (const auto& line : section.lines) text("- " + clean(line));
          // An empty header serves as the gap after each section. The list is known to be
          // non-empty here, so the last row after the loop is this gap, and `pop_back` cannot take
          // the separator instead.
          header("");
        }
        rows.pop_back();  // no gap after the last section
      }
      text("the upgrade replaces the wheel. restart afterwards to run it.");
      AuxAction up = AuxAction::of(AuxAction::Kind::UpdateAction);
      // The byte tells the key code which installer to use. It and the command in the label both
      // come from `via_brew`, so the operator runs what the row shows.
      up.byte = av->via_brew ? kUpgradeViaBrew : kUpgradeViaUv;
      item("⬆", fmt::format("upgrade now: {}", upgrade_command(av->via_brew)), std::move(up));
      separator();
    } else if (const auto* failed = std::get_if<rc::Failed>(&r)) {
      header(fmt::format("release check failed: {}", clean(failed->message)));
      separator();
    }
  }

  void notes(const UpdateReadiness& rep) {
    const auto& rn = rep.release_notes;
    // Release notes count only if a highlight has text or a group has lines. A hidden line alone
    // does not count, so such a report falls back to the changelog.
    bool any = false;
    if (rn) {
      for (const auto& h : rn->highlights) any = any || !h.text.empty();
      for (const auto& g : rn->groups) any = any || !g.lines.empty();
    }
    if (any) {
      separator();
      // Once any note counts, all highlights are drawn, and one with empty text becomes a blank
      // row. Groups without lines are skipped together with their header.
      for (const auto& h : rn->highlights) note(h);
      for (const auto& g : rn->groups) {
        if (g.lines.empty()) continue;
        header(clean(g.area));
        for (const auto& line : g.lines) note(line);
      }
      if (rn->hidden_line) text(clean(*rn->hidden_line));
    } else if (!rep.changelog.empty()) {
      separator();
      for (const auto& line : rep.changelog) text(clean(line));
    }
  }

  void running(const UpdateReadiness& rep, bool up_to_date) {
    // Points into `rep.running`, which stays unchanged for the whole call.
    std::vector<const RunningRow*> stale;
    for (const auto& r : rep.running)
      if (r.verdict == "stale") stale.push_back(&r);
    if (stale.empty()) {
      // Offered only when nothing is stale; with stale components the full restart block below
      // takes its place.
      if (up_to_date) text("optional: restart the mux server to load new mux code. panes are kept.");
      return;
    }
    separator();
    uint64_t keepers = 0;
    for (const RunningRow* r : stale) {
      // Keepers are counted and not listed, so two of them give one row, "2 pane keepers on the
      // old build". Stale keepers alone still bring up the restart item.
      if (r->component == "pane-keeper") {
        ++keepers;
        continue;
      }
      text(fmt::format("{} {}: {}; keeps {}", clean(r->component), r->name ? clean(*r->name) : "unnamed",
                       clean(r->on_restart), clean(r->survives)));
    }
    if (keepers > 0) text(fmt::format("{} pane keeper{} on the old build", keepers, plural(keepers)));
    text("restart keeps panes. keepers stay on the old build until their pane ends.");
    text("restart detaches, runs `jiv agents restart --mux` in the foreground, reattaches.");
    separator();
    item("↻", "restart now (keeps panes)", AuxAction::of(AuxAction::Kind::Restart));
  }

  void readiness(const UpdateReadiness& rep, bool available, bool up_to_date) {
    if (rep.installed_rev && rep.source_rev) {
      // The count sentence needs a version and at least one pull request ahead. With zero ahead or
      // no version the two short revisions are shown, and without both revisions there is no
      // header.
      if (rep.source_prs_ahead && *rep.source_prs_ahead > 0 && rep.installed_version)
        header(fmt::format("jiv {} at {}, main is {} PR{} ahead", clean(*rep.installed_version),
                           clean(short_rev(*rep.installed_rev)), *rep.source_prs_ahead, plural(*rep.source_prs_ahead)));
      else
        header(fmt::format("{} -> {}", clean(short_rev(*rep.installed_rev)), clean(short_rev(*rep.source_rev))));
    }
    notes(rep);
    // With a release on offer, the upgrade item stands in for the guidance.
    if (!available) {
      separator();
      text(clean(rep.guidance));
    }
    running(rep, up_to_date);
  }
};

// Needs a report that is neither ready to update nor degraded, a pin not known to be behind, and
// no newer release. What is unknown does not count against it: a pin without a number or a failed
// release check still allows "up to date".
bool counts_up_to_date(const UpdateProbe& p) {
  const auto* rep = std::get_if<UpdateReadiness>(&p.update);
  if (!rep || rep->update_ready || rep->degraded) return false;
  if (rep->source_pin && rep->source_pin->behind && *rep->source_pin->behind > 0) return false;
  return !std::holds_alternative<rc::Available>(p.release);
}

}  // namespace

const char* upgrade_command(bool via_brew) { return via_brew ? "brew upgrade jiv" : "uv tool upgrade jiv"; }

AuxPopup build_update_modal(const std::optional<UpdateProbe>& probe) {
  Builder b;
  if (!probe) {
    b.header("update check has not run yet");
  } else {
    // Worked out before any row is added, because it decides both the first header and the
    // optional restart hint near the end.
    const bool up_to_date = counts_up_to_date(*probe);
    if (up_to_date) b.header("up to date");
    b.release(probe->release);
    // Anything other than UpdateFailed must be an UpdateReadiness, or `std::get` throws. The
    // release rows are already in place, so a failed update check does not hide an upgrade.
    if (const auto* failed = std::get_if<UpdateFailed>(&probe->update))
      b.header(fmt::format("update check failed: {}", clean(failed->text)));
    else
      b.readiness(std::get<UpdateReadiness>(probe->update), std::holds_alternative<rc::Available>(probe->release),
                  up_to_date);
  }
  popup::Popup p = popup::Popup(std::move(b.rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}}).footer("esc close");
  p.chrome.title = "update";
  return AuxPopup{std::move(p), std::move(b.actions)};
}

}  // namespace jiv::client::update_menu
