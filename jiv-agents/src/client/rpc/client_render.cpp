/*
 * Turns the daemon's list answer into either a padded text table or an indented JSON document, and
 * asks the `jiv` program for live sessions to show beside it. For the table, each row becomes a
 * vector of strings and render_rows measures and pads them all at once, so a cell must have its
 * final text before it gets there. The JSON path passes stored values on unescaped by the table's
 * rules. Sessions come from a child process, and a failure there gives an empty list rather than
 * an error. Nothing is kept between calls.
 */
#include "client/rpc/client_render.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "attribution/reap_text/reap_text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "evidence/list_row/list_row.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"

namespace jiv::client_render {

namespace {

// Unicode scalar values of a UTF-8 text, as byte offsets of each character start.
std::vector<size_t> char_starts(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// Counts characters, not bytes or terminal columns, so a double-width character still counts as 1
// when cells are padded.
size_t char_count(const std::string& s) { return char_starts(s).size(); }

// A row that is no object, a missing key, a value of another type and an empty string all give the
// fallback, so callers need no type checks of their own.
std::string text_or(const Json& row, const char* key, const std::string& fallback) {
  if (!row.is_object()) return fallback;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return fallback;
  const auto& s = it->get_ref<const std::string&>();
  return s.empty() ? fallback : s;
}

// Cells hold stored text, so any control character in one is shown, not sent to the terminal.
std::string render_rows(std::vector<std::vector<std::string>> rows) {
  // Escaping must come before measuring: a control byte grows to several visible characters, and
  // the widths have to count those. The rows were taken by value, so the caller's data keeps its
  // raw text.
  for (auto& r : rows)
    for (auto& cell : r) cell = text::visible_controls(cell);
  std::vector<size_t> widths;
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) {
      // c rises from 0 in steps of one, so adding a single column is enough, and rows of different
      // lengths are allowed.
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], char_count(r[c]));
    }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string line;
    for (size_t c = 0; c < rows[i].size(); ++c) {
      if (c) line += ' ';
      line += rows[i][c];
      // The subtraction cannot wrap below zero, because widths[c] is the maximum over these same
      // cells. "1" under "ROW" gets two spaces here, plus the separator before the next cell.
      // Padding after the last cell is stripped below.
      line.append(widths[c] - char_count(rows[i][c]), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Newlines go between rows only; the callers add the final one.
    if (i) out += '\n';
    out += line;
  }
  return out;
}

std::optional<uint64_t> as_count(const std::optional<uint64_t>& v) { return v; }

std::string jiv_program() {
  std::error_code ec;
  auto exe = census::own_executable(ec);
  // The bare name is the fallback when the running executable's path is unknown, or when no
  // executable `jiv` lies beside it.
  if (!ec && exe.has_parent_path()) {
    auto beside = exe.parent_path() / "jiv";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "jiv";
}

}  // namespace

std::string truncate_cell(const std::string& text, size_t width) {
  auto starts = char_starts(text);
  if (starts.size() <= width) return text;
  // starts[width - 1] is the byte offset of the first character to drop, so width - 1 characters
  // stay and the ellipsis takes the last place. For 41 letters at width 40, 39 letters and the
  // ellipsis remain.
  if (width > 1) return text.substr(0, starts[width - 1]) + "\u2026";
  // The text has more than `width` characters here, so at width 1 starts[1] exists and the cut
  // falls between characters. No room is left for an ellipsis.
  return text.substr(0, width == 0 ? 0 : starts[1]);
}

std::string render_checked(const std::optional<std::string>& stamp, std::chrono::system_clock::time_point now) {
  if (!stamp) return "never";
  auto t = time_text::parse_rfc3339(*stamp);
  if (!t) return "?";
  // A stamp later than `now` gives a negative count, which format_age_secs shows as "0s".
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  return format_age_secs(secs);
}

std::string format_age_secs(int64_t secs) {
  if (secs < 0) secs = 0;
  // The limits are tested in rising order and the divisions drop the remainder, so an age is
  // rounded down: 3599 gives "59m" and 86399 gives "23h".
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m";
  if (secs < 86400) return std::to_string(secs / 3600) + "h";
  return std::to_string(secs / 86400) + "d";
}

std::string render_list_table(const Json& agents, const std::vector<Json>& discovered,
                              std::optional<uint64_t> probe_asked, std::optional<uint64_t> probe_answered,
                              const Json& retired) {
  // Read once, so that the ages of all rows are measured against the same moment.
  auto now = time_text::now();
  std::vector<std::vector<std::string>> rows = {
      {"ROW", "NAME", "SESSION", "HARNESS", "MODEL", "EFFORT", "PR", "AGE", "LAST MESSAGE", "STATUS"}};
  if (agents.is_array()) {
    size_t n = 0;
    for (const auto& a : agents) {
      ++n;
      std::string harness = text_or(a, "harness", "");
      std::string session = text_or(a, "harness_session_id", "");
      // Without a harness session id, a claude row says "unknown" instead of showing the
      // registry's own session_id; other harnesses fall back to that id, then to "-".
      if (session.empty()) session = harness == "claude" ? "unknown" : text_or(a, "session_id", "-");
      // "unknown" means there is no string stamp at all, while an empty or unparsable stamp shows
      // "?".
      std::string age = "unknown";
      if (a.is_object() && a.contains("last_event_at") && a["last_event_at"].is_string()) {
        const auto& s = a["last_event_at"].get_ref<const std::string&>();
        age = s.empty() ? "?" : render_checked(s, now);
      }
      std::string last = "-";
      // Escape first, then cut, so the 40 characters are counted as displayed and an escape cannot
      // lengthen the cell afterwards.
      if (a.is_object() && a.contains("last_message") && a["last_message"].is_string())
        last = truncate_cell(text::visible_controls(a["last_message"].get<std::string>()), 40);
      rows.push_back({std::to_string(n), text_or(a, "name", "-"), session, harness.empty() ? "-" : harness,
                      list_row::model_cell(a), text_or(a, "effort", "-"), list_row::pr_cell(a), age, last, text_or(a, "status", "-")});
    }
  }
  std::string out;
  // A first count above 0 also proves that probe_asked holds a value, which the dereference below
  // relies on. An absent answered count gives no warning.
  if (as_count(probe_asked).value_or(0) > 0 && probe_answered && *probe_answered == 0)
    out += "truth probe failed: 0 of " + std::to_string(*probe_asked) +
           " rows answered; every STATUS below is unmeasured, not healthy\n";
  out += render_rows(rows) + "\n";
  if (!discovered.empty()) {
    std::vector<std::vector<std::string>> d = {{"ADDRESS", "LABEL", "STATUS", "PROJECT", "CWD"}};
    for (const auto& s : discovered) {
      // Unlike text_or, this keeps an empty string as an empty cell; only a missing or non-string
      // value becomes "-".
      auto cell = [&](const char* k) {
        auto it = s.find(k);
        return it != s.end() && it->is_string() ? it->get<std::string>() : std::string("-");
      };
      d.push_back({cell("address"), cell("handle"), cell("status"), cell("project"), cell("cwd")});
    }
    out +=
        "\nDISCOVERED LIVE SESSIONS (" + std::to_string(discovered.size()) + ", host-local)\n" + render_rows(d) + "\n";
  }
  out += reap_render::retired_section(retired);
  return out;
}

std::string render_list_json(const Json& agents, const Json& filters, const Json& fields_omitted,
                             const std::vector<Json>& discovered, std::optional<uint64_t> probe_asked,
                             std::optional<uint64_t> probe_answered, const std::optional<Json>& codex_loaded,
                             const Json& retired) {
  Json j = Json::object();
  j["agents"] = agents;
  // Agents that are not an array, such as null, are passed through as they are but counted as 0.
  j["count"] = agents.is_array() ? agents.size() : 0;
  Json d = Json::array();
  for (const auto& s : discovered) d.push_back(s);
  j["discovered_sessions"] = d;
  j["discovered_count"] = discovered.size();
  j["fields_omitted"] = fields_omitted;
  j["filters_applied"] = filters;
  // Null keeps "no count given" apart from a real 0.
  j["truth_probe_asked"] = probe_asked ? Json(*probe_asked) : Json(nullptr);
  j["truth_probe_answered"] = probe_answered ? Json(*probe_answered) : Json(nullptr);
  j["schema_version"] = 7;
  // The key is left out altogether when there is no value, whereas the probe counts are always
  // present.
  if (codex_loaded) j["codex_loaded"] = *codex_loaded;
  reap_render::attach_retired(j, retired);
  return json_text::indented_dumps(j, 2);
}

std::vector<Json> fetch_discovered_sessions(const std::optional<std::string>& cwd,
                                            const std::optional<std::string>& provider,
                                            const std::optional<std::string>& status,
                                            const std::optional<std::string>& progress) {
  // The child narrows by cwd and harness through its arguments; status and progress are matched
  // here, on the parsed answer.
  bounded_cmd::Command cmd(jiv_program(), {"agents", "discovered-json"});
  if (cwd) {
    cmd.args.push_back("--cwd");
    cmd.args.push_back(*cwd);
  }
  if (provider && !provider->empty()) {
    cmd.args.push_back("--harness");
    cmd.args.push_back(*provider);
  }
  cmd.env["JIV_AGENTS_RUNTIME"] = "python";
  auto out = bounded_cmd::output_with_timeout(cmd, 10);
  // A child that gives no result, fails, or prints something of the wrong shape ends in the same
  // empty list, so a caller cannot tell failure from no sessions.
  if (!out || !out->success()) return {};
  auto doc = json_text::parse(out->out);
  if (!doc || !doc->is_object()) return {};
  auto arr = doc->find("discovered_sessions");
  if (arr == doc->end() || !arr->is_array()) return {};
  std::vector<Json> kept;
  for (const auto& s : *arr) {
    // An absent filter lets every entry pass. A given one needs an exact string match, so an entry
    // without the key, or with a value of another type, is dropped.
    auto matches = [&](const char* key, const std::optional<std::string>& want) {
      if (!want) return true;
      auto it = s.is_object() ? s.find(key) : s.end();
      return s.is_object() && it != s.end() && it->is_string() && it->get<std::string>() == *want;
    };
    if (matches("status", status) && matches("progress", progress)) kept.push_back(s);
  }
  return kept;
}

}  // namespace jiv::client_render
