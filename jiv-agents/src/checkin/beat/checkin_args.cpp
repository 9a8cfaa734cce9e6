/*
 * Turns the verb's arguments into options and resolves names given as text against the registry
 * and the graph rows. Parsing maps each value flag through a table to an enum value, which a
 * switch stores in the options or in their nested context. The remaining functions work on what
 * the caller passes in and share no state with the parser. The trend mark writes its two results
 * into the beat's data, where the change line reads the rising one, so it has to be set before
 * that line is derived.
 */
#include "checkin/beat/checkin_args.h"

#include <climits>
#include <cmath>
#include <map>

#include "base/text/text.h"
#include "registry/row/registry_doc.h"
#include "teams/territory/territory.h"

namespace jiv::lead_checkin {

namespace fs = std::filesystem;

namespace {

// A new value flag needs an entry here, one in the table below and a case in `set_value`.
enum class Flag {
  scope, level, events_path, graph, handoffs_dir, faqs_dir, board_state, emit_path, cwd, change, name, theme,
  keep_name_from, queue
};

const std::map<std::string_view, Flag>& value_flags() {
  // Built once on first use; the keys are views of string literals, so they stay valid for the
  // whole run.
  static const std::map<std::string_view, Flag> flags{
      {"--scope", Flag::scope},         {"--level", Flag::level},         {"--events-path", Flag::events_path},
      {"--graph", Flag::graph},         {"--handoffs-dir", Flag::handoffs_dir}, {"--faqs-dir", Flag::faqs_dir},
      {"--board-state", Flag::board_state}, {"--emit-path", Flag::emit_path}, {"--cwd", Flag::cwd},
      {"--change", Flag::change},       {"--name", Flag::name},           {"--theme", Flag::theme},
      {"--keep-name-from", Flag::keep_name_from}, {"--queue", Flag::queue}};
  return flags;
}

void set_value(VerbOptions& o, Flag flag, const std::string& v) {
  Ctx& c = o.ctx;
  switch (flag) {
    case Flag::scope: c.scope = v; break;
    case Flag::level: c.level = text::parse_decimal<std::int64_t>(v, {.plus = true, .minus = true}); break;
    // The one flag that accumulates: each use appends a journal path, where the others overwrite.
    case Flag::events_path: c.events_paths.emplace_back(v); break;
    case Flag::graph: c.graph = v; break;
    case Flag::handoffs_dir: c.handoffs_dir = v; break;
    case Flag::faqs_dir: c.faqs_dir = fs::path(v); break;
    case Flag::board_state: c.board_state = fs::path(v); break;
    case Flag::emit_path: c.emit_path = fs::path(v); break;
    case Flag::cwd: c.cwd = v; break;
    case Flag::change: o.change = v; break;
    case Flag::name: o.name = v; break;
    case Flag::theme: o.theme = v; break;
    case Flag::keep_name_from: o.keep_name_from = v; break;
    case Flag::queue: o.queue = v; break;
  }
}

fs::path process_cwd() {
  // The error code form keeps a failed lookup, as with a deleted working directory, from throwing.
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return ec || here.empty() ? fs::path(".") : here;
}

std::string without_dashes(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-') out.push_back(c);
  return out;
}

bool names_piece(std::string_view id, std::string_view piece) {
  if (id == piece || without_dashes(id) == without_dashes(piece)) return true;
  // The character before the suffix must be a dash: piece `12` names `ab-12` but not `ab-112`. The
  // strict size test keeps the index from wrapping below zero.
  return id.size() > piece.size() && id.ends_with(piece) && id[id.size() - piece.size() - 1] == '-';
}

}  // namespace

std::variant<VerbOptions, UnknownFlag> parse_verb_args(std::span<const std::string> args) {
  VerbOptions o;
  bool cwd_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-emit") {
      o.ctx.emit = false;
    } else if (a == "--json") {
      // The bound check sends a value flag in last place to the unknown-flag branch. Otherwise the
      // next argument is consumed unseen: `--name --json` sets the name to `--json` and leaves
      // JSON output off.
      o.json = true;
    } else if (auto f = value_flags().find(a); f != value_flags().end() && i + 1 < args.size()) {
      set_value(o, f->second, args[++i]);
      cwd_given = cwd_given || f->second == Flag::cwd;
    } else {
      return UnknownFlag{a};
    }
  }
  // Tracked by a separate mark and not by emptiness, so an explicit empty `--cwd` is kept as
  // given.
  if (!cwd_given) o.ctx.cwd = process_cwd();
  return o;
}

std::optional<std::int64_t> registry_level(const state::Registry& registry, const std::string& scope) {
  for (const auto& row : registry.agents) {
    if (!row.role_level || !row.role_scope) continue;
    // Only the row's side is trimmed and made canonical, so the caller must pass `scope` already
    // in canonical form.
    if (territory::canonical_scope(text::trim(*row.role_scope)) == scope) return *row.role_level;
  }
  return std::nullopt;
}

Result<std::vector<std::string>, std::string> resolve_queue_ids(const std::vector<std::string>& pieces,
                                                               const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  for (const std::string& piece : pieces) {
    const Json* found = nullptr;
    // Row order decides between several matches: with rows `a-x` and `x`, piece `x` resolves to
    // `a-x`.
    for (const Json& row : rows) {
      const auto id = row.find("id");
      const std::string text = id != row.end() && id->is_string() ? id->get<std::string>() : std::string();
      if (names_piece(text, piece)) {
        found = &row;
        break;
      }
    }
    // One unmatched piece fails the whole request, and the ids gathered so far are discarded.
    if (!found) return Err(piece);
    const auto id = found->find("id");
    ids.push_back(id != found->end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  return ids;
}

// Rising needs two strict steps: 0.1, 0.2, 0.3 from oldest to now rises, while 0.1, 0.2, 0.2 does
// not. Without a numeric current rate both marks are false.
void mark_refusal_rate_trend(Json& data, const std::optional<refusal_trend::Prior>& newer,
                             const std::optional<refusal_trend::Prior>& older) {
  bool rising = false, unmeasured = false;
  const auto rate = data.find("refusal_rate");
  if (rate != data.end() && rate->is_number()) {
    const double now = rate->get<double>();
    const auto flag = data.find("load_discounted");
    // A missing or non-boolean member counts as not discounted.
    const bool discounted = flag != data.end() && flag->is_boolean() && flag->get<bool>();
    // Rates are compared only when all three beats have the same discount state; a mixed set or a
    // missing prior is marked unmeasured.
    if (!newer || !older || newer->discounted != discounted || older->discounted != discounted)
      unmeasured = true;
    else
      rising = now > newer->rate && newer->rate > older->rate;  // NaN compares false: never rising
  }
  // Both marks are written on every path, replacing any values already in the document.
  data["refusal_rate_rising"] = rising;
  data["refusal_rate_trend_unmeasured"] = unmeasured;
}

}  // namespace jiv::lead_checkin
