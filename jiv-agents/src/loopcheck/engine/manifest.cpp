/*
 * Turns manifest text into typed values along two paths. parse_manifest reads only the front
 * matter between the "---" markers and fills a Manifest, while scan_manifest_field and
 * manifest_node search the lines of whatever text they are given. Both paths share each_line and
 * strip_quotes, so trimming and quoting behave alike. A budget cap that will not parse is kept as
 * malformed raw text, so that it cannot pass for an absent one.
 */
#include "loopcheck/engine/manifest.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/text/text.h"

namespace jiv::loopcheck::settings {

namespace {

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Hands f each line trimmed, without its newline or carriage return, blank lines included. A final
// newline yields no extra empty line, because the loop stops once nothing is left.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(text::trim(line));
  }
}

void malformed_cap(std::string_view key, std::string_view raw) {
  std::fprintf(stderr, "loop-check: malformed budget cap '%.*s: %.*s' - failing closed; fix the config\n",
               static_cast<int>(key.size()), key.data(), static_cast<int>(raw.size()), raw.data());
}

// Lets a cap carry a trailing note: "25 # per run" becomes "25", and a value that is only a note
// becomes empty, which parse_f64 refuses.
std::string_view comment_cut(std::string_view v) {
  auto hash = v.find('#');
  return text::trim(hash == std::string_view::npos ? v : v.substr(0, hash));
}

std::optional<double> parse_f64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string s(t);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "12usd" gives none rather than 12.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

std::optional<Manifest> parse_manifest(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.substr(0, 3) != "---") return std::nullopt;
  t.remove_prefix(3);
  auto close = t.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  Manifest m;
  bool identity_set = false;
  each_line(t.substr(0, close), [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = text::trim(line.substr(0, colon));
    std::string_view value = strip_quotes(text::trim(line.substr(colon + 1)));
    std::string v(value);
    if (key == "jiv_id") {
      m.session_identity = v;
      identity_set = true;
    } else if (key == "session_id") {
      // A jiv_id wins wherever it stands: it overwrites unconditionally, while a session_id counts
      // only if no identity has been set yet.
      if (!identity_set) m.session_identity = v;
      identity_set = true;
    } else if (key == "harness_session_id") {
      if (!v.empty() && v != "null") m.harness_session_id = v;
    } else if (key == "created_at") {
      m.created_at = v;
    } else if (key == "plan_path") {
      if (!v.empty()) m.plan_path = v;
    } else if (key == "status") {
      std::string up = v;
      for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      if (up == "BLOCKED" || up == "ABORTED" || up == "COMPLETE") m.legacy_status = up;
    } else if (key == "attended") {
      // Only the exact word true sets a flag. As attended starts out true, any other value here
      // turns it off.
      m.attended = v == "true";
    } else if (key == "advisory") {
      m.advisory = v == "true";
    } else if (key == "no_ship") {
      m.no_ship = v == "true";
    } else if (key == "no_external") {
      m.no_external = v == "true";
    } else if (key == "batched") {
      m.batched = v == "true";
    } else if (key == "planned") {
      m.planned = v == "true";
    } else if (key == "budget_cost_cap_usd") {
      // Clearing the cap first lets the last line of a repeated key decide alone, so value and
      // malformed are never both set.
      m.budget_cost_cap_usd = {};
      if (auto d = parse_f64(comment_cut(value))) {
        m.budget_cost_cap_usd.value = *d;
      } else {
        malformed_cap(key, value);
        m.budget_cost_cap_usd.malformed = v;
      }
    } else if (key == "budget_wall_clock_cap_minutes") {
      m.budget_wall_clock_cap_minutes = {};
      if (auto n = text::parse_decimal<std::uint64_t>(comment_cut(value))) {
        m.budget_wall_clock_cap_minutes.value = *n;
      } else {
        malformed_cap(key, value);
        m.budget_wall_clock_cap_minutes.malformed = v;
      }
    }
  });
  return m;
}

std::optional<std::string> scan_manifest_field(std::string_view manifest, std::string_view key) {
  std::string prefix = std::string(key) + ":";
  std::optional<std::string> found;
  each_line(manifest, [&](std::string_view line) {
    // Once a value is found the remaining lines are visited but ignored. An empty value leaves
    // found unset, so a later line with the same key can still fill it.
    if (found || line.substr(0, prefix.size()) != prefix) return;
    std::string_view v = strip_quotes(text::trim(line.substr(prefix.size())));
    if (!v.empty()) found = std::string(v);
  });
  return found;
}

std::optional<std::string> manifest_node(std::string_view manifest) {
  if (auto n = scan_manifest_field(manifest, "graph_node_id")) return n;
  // Searching backwards from position 0 is a prefix test: "node:ab12" yields "ab12", and a claim
  // key of another form gives none.
  if (auto key = scan_manifest_field(manifest, "target_claim_key"); key && key->rfind("node:", 0) == 0)
    return key->substr(5);
  return std::nullopt;
}

}  // namespace jiv::loopcheck::settings
