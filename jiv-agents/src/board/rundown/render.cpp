/*
 * Turns the org JSON and its side inputs into one HTML string, appended to from top to bottom.
 * After the masthead and verdict, render writes holder lines, team cards and the sections for
 * graph rows only when the org has a teams array; the footer and scripts close the page in either
 * case. Operator questions are gathered once, tied to scopes through the registry, and handed to
 * each card as finished HTML. Unusable input travels as "?", "unknown" or an error string that the
 * helpers print in place.
 */
#include "board/rundown/render.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <variant>

#include "base/text/text.h"
#include "board/fold/org_fold.h"
#include "board/rundown/page_assets.h"
#include "board/rundown/sections.h"
#include "board/scope/scope.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "teams/territory/territory.h"

namespace jiv::rundown {

namespace {

namespace fs = std::filesystem;
using org_fold::esc;

/// Questions by the scope they are filed under, or the queue's read error.
using Questions = std::variant<std::map<std::string, std::vector<std::string>>, std::string>;

// A missing or non-integer value counts as 0, so it cannot by itself make the org disagree, while
// fact shows that same value as "?".
std::int64_t count(const Json& obj, std::string_view key) { return int_of(obj, key).value_or(0); }

const char* flag(const Json& v) {
  if (!v.is_boolean()) return "unknown";
  return v.get<bool>() ? "true" : "false";
}

// A team without a readable level matches no level, so render treats it as an ordinary grid card.
bool is_level(const Json& team, std::int64_t level) { return int_of(team, "level") == level; }

std::string verdict(const Json& org, const SplitsRead& splits) {
  const Json& summary_in = member(org, "summary");
  static const Json kEmpty = Json::object();
  const Json& summary = summary_in.is_object() ? summary_in : kEmpty;
  const Json& teams = member(org, "teams");
  std::string cls;
  std::string body;
  // A missing or malformed array must not pass for an org with zero teams, so it gets its own bad
  // verdict before empty() is asked.
  if (!teams.is_array()) {
    cls = "verdict bad";
    body = "<div class=\"vmain\"><span class=\"mark\">!</span><span>The org cannot be read.</span></div><p class=\"vnote\">" +
           esc(text_or(summary, "reason", "reason unavailable")) +
           "</p><p class=\"vnote\">This is not an empty org; nothing was checked.</p>";
  } else if (teams.empty()) {
    cls = "verdict empty";
    body = "<div class=\"vmain\"><span>The org holds no live teams.</span></div>";
  } else {
    const std::int64_t disagreements = count(summary, "disagreements");
    const std::int64_t unknowns = count(summary, "unknowns");
    const std::int64_t split_count = count(summary, "splits");
    std::string split_facts;
    std::string note;
    bool doubly_ruled = false;
    if (splits) {
      const Json ruled = static_cast<std::int64_t>(splits->splits.size());
      const Json stale = static_cast<std::int64_t>(splits->stale.size());
      doubly_ruled = !splits->splits.empty();
      split_facts = fact(&ruled, "double ruled", doubly_ruled) + fact(&stale, "stale teams", !splits->stale.empty());
    } else {
      // A dash marks a read that failed, apart from the "?" that fact prints for an unusable
      // value. doubly_ruled stays false here, so a failed read adds a note without turning the
      // verdict bad.
      split_facts = "<div class=\"fact\"><span class=\"fv\">-</span><span class=\"fl\">double ruled</span></div>"
                    "<div class=\"fact\"><span class=\"fv\">-</span><span class=\"fl\">stale teams</span></div>";
      note = "<p class=\"vnote\">team split read failed: " + esc(splits.error()) + "</p>";
    }
    // A nonzero count breaks agreement, yet a fact is marked bad only above zero: disagreements of
    // -1 gives the bad verdict with no marked fact. Stale teams and manifest-only entries can be
    // marked but do not weigh here.
    const bool agrees = disagreements == 0 && unknowns == 0 && split_count == 0 && !doubly_ruled;
    cls = agrees ? "verdict" : "verdict bad";
    body = std::string("<div class=\"vmain\"><span class=\"mark\">") + (agrees ? "✓" : "!") + "</span><span>" +
           (agrees ? "The org agrees with itself." : "The org disagrees with itself.") + "</span></div><div class=\"facts\">";
    body += fact(&member(summary, "total"), "teams", false);
    body += fact(&member(summary, "splits"), "splits", split_count > 0);
    body += fact(&member(summary, "disagreements"), "disagreements", disagreements > 0);
    body += fact(&member(summary, "unknowns"), "unknowns", unknowns > 0);
    body += fact(&member(summary, "manifest_only"), "manifest only", count(summary, "manifest_only") > 0);
    body += split_facts + "</div>" + note;
    // Only an explicit false earns the note; a missing flag just reads "unknown" in the readers
    // line.
    const Json& sweep = member(summary, "sweep_ran");
    if (sweep.is_boolean() && !sweep.get<bool>())
      body += "<p class=\"vnote\">vacancy sweep did not run (stale or missing binary): zero manifest-only entries is an "
              "absence, not a finding</p>";
  }
  body += std::string("<div class=\"readers\">graph_readable ") + flag(member(org, "graph_readable")) +
          " · registry_readable " + flag(member(org, "registry_readable")) + " · sweep_ran " +
          flag(member(summary, "sweep_ran")) + "</div>";
  return "<section class=\"" + cls + "\">" + body + "</section>";
}

/// Each registry session's canonical role scope; empty when the registry cannot be read.
std::map<std::string, std::string> session_scopes() {
  std::map<std::string, std::string> scopes;
  const auto home = paths::AgentsHome::from_env_opt();
  // No home and a failed read both give the empty map, so the caller files every question under
  // the empty scope rather than dropping it.
  if (!home) return scopes;
  auto decoded = state::read_decoded(home->registry_json());
  if (!decoded) return scopes;
  for (const auto& row : decoded->registry.agents) {
    if (!row.harness_session_id || !row.role_scope) continue;
    // Keys are session ids and values canonical spellings: " Beta, Alpha ," becomes "Alpha,Beta".
    // When two rows share a session id, the later one wins.
    scopes.insert_or_assign(*row.harness_session_id, territory::canonical_scope(text::trim(*row.role_scope)));
  }
  return scopes;
}

Questions operator_questions(const Json& board) {
  static const Json kNoQueue = Json::object();
  // An absent queue behaves like one with no status and no rows, which yields an empty map and not
  // an error.
  const Json* queue = &kNoQueue;
  const Json& queues = member(board, "queues");
  if (queues.is_array()) {
    for (const Json& q : queues) {
      if (text_of(q, "name") == "operator_question") {
        queue = &q;
        // The first queue of this name decides; a later one is ignored even if it reports an
        // error.
        break;
      }
    }
  }
  const auto status = text_of(*queue, "status");
  if (status == "unreadable") return "operator_question is unreadable: " + text_or(*queue, "error", "");
  if (status == "over_budget") return "operator_question not read: " + text_or(*queue, "error", "");
  std::map<std::string, std::vector<std::string>> filed;
  const Json& rows = member(*queue, "rows");
  if (!rows.is_array()) return filed;
  const auto scopes = session_scopes();
  for (const Json& row : rows) {
    // Stays empty for a row with no session or one without a known scope; such questions show on a
    // card whose team scope is the empty string.
    std::string scope;
    if (auto session = text_of(row, "session_id")) {
      auto it = scopes.find(*session);
      if (it != scopes.end()) scope = it->second;
    }
    filed[scope].push_back(text_or(row, "question", "a question is waiting"));
  }
  return filed;
}

std::string needs_block(const Json& team, const Questions& questions) {
  std::string items;
  if (const auto* error = std::get_if<std::string>(&questions)) {
    items = "<li class=\"nr\">not read: " + esc(*error) + "</li>";
  } else {
    const auto& filed = std::get<0>(questions);
    // The team's scope is matched as written, not made canonical, so a team spelled "Beta,Alpha"
    // gets nothing filed under "Alpha,Beta". A team with no scope looks under "-".
    auto it = filed.find(text_or(team, "scope", "-"));
    if (it != filed.end())
      for (const std::string& q : it->second) items += "<li>" + esc(q) + "</li>";
  }
  if (items.empty()) return {};
  return "<div class=\"needs\"><h3>needs the user</h3><ul>" + items + "</ul></div>";
}

std::string footer(const Json& org) {
  const Json& teams = member(org, "teams");
  std::string parts;
  if (teams.is_array()) {
    const std::int64_t n = count(member(org, "summary"), "total");
    parts = std::to_string(n) + (n == 1 ? " role" : " roles");
    for (const Json& team : teams) {
      if (!is_level(team, 1)) continue;
      static const Json kEmpty = Json::object();
      const Json& sn_in = member(team, "scope_nodes");
      const Json& sn = sn_in.is_object() ? sn_in : kEmpty;
      if (text_of(sn, "status") != "unresolved") {
        parts += " · " + std::to_string(count(sn, "total")) + " nodes in the root scope · " +
                 std::to_string(active_sum(sn, "counts").value_or(0)) + " active · ";
        // An absent sum over all nodes prints as 0 above, but an absent owned sum is named as
        // unmeasured, so it cannot be taken for zero.
        const auto owned = active_sum(sn, "owned_counts");
        parts += owned ? std::to_string(*owned) + " owned active" : std::string("owned unmeasured");
      }
      // This stands outside the status test, so the first level-1 team ends the search even when
      // its nodes are unresolved.
      break;
    }
  }
  return "<footer><span>generated from jiv agents org</span>" + (parts.empty() ? std::string() : "<span>" + parts + "</span>") +
         "</footer>";
}

}  // namespace

std::string fact(const Json* value, std::string_view label, bool bad) {
  std::string shown = "?";
  // Unsigned is tested first because is_number_integer is also true for unsigned values. One above
  // INT64_MAX, such as 9223372036854775808, keeps the "?" instead of reaching the signed read,
  // where it would turn negative.
  if (value && value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) shown = std::to_string(value->get<std::uint64_t>());
  } else if (value && value->is_number_integer()) {
    shown = std::to_string(value->get<std::int64_t>());
  }
  return std::string("<div class=\"") + (bad ? "fact bad" : "fact") + "\"><span class=\"fv\">" + shown +
         "</span><span class=\"fl\">" + std::string(label) + "</span></div>";
}

std::string render(const Json& org, const std::vector<Json>& rows, std::string_view generated, std::int64_t reload_s,
                   const SplitsRead& splits, const Json& board, const WorkersRead& workers) {
  std::error_code ec;
  // The error_code overload does not throw when the directory cannot be read; an empty path is
  // then passed on.
  const fs::path cwd = fs::current_path(ec);
  const ProjectMap projects = org_board::scope::project_map(ec ? fs::path() : cwd);
  const RowIndex index = index_rows(rows);
  // Escaped because it lands in an attribute as well as in text; team_card below receives the raw
  // value.
  const std::string gen = esc(generated);

  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                     "content=\"width=device-width, initial-scale=1\"><title>Rundown</title>";
  page += font_link(font_base());
  page += "<style>";
  page += kStylesheet;
  page += "</style></head><body><div class=\"wrap\"><header class=\"masthead\"><span class=\"eyebrow\">jiv agents org · " +
          gen + " · <span class=\"age\" data-generated=\"" + gen +
          "\"></span></span><h1>Rundown</h1><p class=\"dek\">Who leads which team, what each team still owes, and whether "
          "the manifest and the registry tell the same story about any of it.</p></header>";
  page += verdict(org, splits);

  const Json& teams = member(org, "teams");
  if (teams.is_array()) {
    const Questions questions = operator_questions(board);
    std::vector<const Json*> cards;
    for (const Json& team : teams) {
      if (is_level(team, 0)) {
        page += "<p class=\"holder\"><b>" + esc(section_title(team)) + "</b> · held by " +
                esc(text_or(team, "holder", "-")) + " over " + esc(text_or(team, "scope", "-")) + "</p>";
      } else {
        cards.push_back(&team);
      }
    }
    std::vector<std::pair<std::string, const Json*>> titled;
    for (const Json* team : cards) titled.emplace_back(section_title(*team), team);
    // Only titles are compared, so equal titles keep their org order; comparing whole pairs would
    // fall back on pointer values.
    std::stable_sort(titled.begin(), titled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // True while a grid div is open. Level-1 cards stand outside the grids: titles A (level 2), B
    // (level 1), C (level 2) give a grid around A, then B alone, then a new grid around C, which
    // is closed after the loop.
    bool grid = false;
    for (const auto& [title, team] : titled) {
      if (is_level(*team, 1)) {
        if (grid) page += "</div>";
        grid = false;
      } else if (!grid) {
        page += "<div class=\"grid\">";
        grid = true;
      }
      page += team_card(*team, index, needs_block(*team, questions), workers, generated);
    }
    if (grid) page += "</div>";

    std::vector<std::optional<std::set<std::string>>> members;
    for (const Json& team : teams) members.push_back(members_of(team, rows, projects));
    if (!rows.empty()) {
      page += unpromoted_section(rows, members);
      page += unassigned_section(rows);
    }
  }

  page += footer(org);
  page += "</div><script>";
  page += kAgeScript;
  page += "</script><script data-jiv-reload=\"" + std::to_string(reload_s) + "\">";
  page += kPageReloadScript;
  page += "</script></body></html>";
  return page;
}

}  // namespace jiv::rundown
