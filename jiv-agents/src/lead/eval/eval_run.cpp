#include "lead/eval/eval_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "base/time_text/time_text.h"
#include "evidence/provenance/bus_index.h"
#include "evidence/provenance/turns.h"
#include "feed/operator_witness/operator_witness.h"
#include "home/paths/paths.h"
#include "lead/eval/eval_pages.h"
#include "lead/eval/fold.h"
#include "lead/termination/history_scan.h"
#include "lead/verdict/compaction_ceiling.h"
#include "mail/control_drain/mail_control_drain.h"
#include "plans/plans_path/plans_path.h"

namespace jiv::lead_eval {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPrefix = "jiv-agents intel --windows: ";

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> number_of(std::string_view s) {
  if (!is_digits(s) || s.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// "YYYY-MM-DD" (month and day of one or two digits) as its midnight UTC.
std::optional<std::string> day_midnight(std::string_view text) {
  const auto a = text.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = text.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view ys = text.substr(0, a), ms = text.substr(a + 1, b - a - 1), ds = text.substr(b + 1);
  if (ys.size() != 4 || ms.size() > 2 || ds.size() > 2) return std::nullopt;
  const auto y = number_of(ys), m = number_of(ms), d = number_of(ds);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*d > kDays[*m - 1] + (*m == 2 && leap ? 1 : 0)) return std::nullopt;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT00:00:00+00:00", *y, *m, *d);
  return std::string(buf);
}

// The offset minutes of an RFC 3339 text's tail ("Z" or "±HH:MM").
std::optional<int> offset_minutes(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.back() == 'Z' || text.back() == 'z') return 0;
  if (text.size() < 6) return std::nullopt;
  const std::string_view tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return std::nullopt;
  const auto h = number_of(tail.substr(1, 2)), m = number_of(tail.substr(4, 2));
  if (!h || !m) return std::nullopt;
  return (tail[0] == '-' ? -1 : 1) * (*h * 60 + *m);
}

std::string offset_text(int minutes) {
  char buf[24];
  const int a = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

std::optional<std::string> event_string(const json& row, const char* pointer) {
  const auto p = json::json_pointer(pointer);
  if (!row.is_object() || !row.contains(p) || !row[p].is_string()) return std::nullopt;
  return row[p].get<std::string>();
}

std::string plain_member(const json_text::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string record_text(const json_text::Json& j) { return json_text::compact_dumps(j, false); }

const json_text::Json& field_of(const json_text::Json& j, const char* key) {
  static const json_text::Json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

void print_text(const json_text::Json& record, std::ostream& out) {
  out << "session " << plain_member(record, "session") << "\n";
  out << "harness " << plain_member(record, "harness") << "\n";
  out << "# start end hours tools errors typed machine\n";
  if (const auto& windows = field_of(record, "windows"); windows.is_array())
    for (const auto& w : windows) {
      const auto& hours = field_of(w, "hours");
      char h[64];
      std::snprintf(h, sizeof h, "%.1f", hours.is_number() ? hours.get<double>() : 0.0);
      out << record_text(field_of(w, "n")) << " " << record_text(field_of(w, "start")) << " " << record_text(field_of(w, "end")) << " " << h << " "
          << record_text(field_of(w, "tool_calls")) << " " << record_text(field_of(w, "errors")) << " "
          << record_text(field_of(field_of(w, "wakes"), "typed")) << " " << record_text(field_of(field_of(w, "wakes"), "machine")) << "\n";
    }
  const auto count = [&](const char* key) {
    const auto& list = field_of(record, key);
    return list.is_array() ? list.size() : std::size_t{0};
  };
  out << "totals " << record_text(field_of(record, "totals")) << "\n";
  out << "bound ceiling=" << record_text(field_of(record, "compaction_ceiling")) << " inside=" << count("inside_bound")
      << " after=" << count("after_bound") << "\n";
}

}  // namespace

Result<std::string, std::string> parse_date(std::string_view text) {
  if (auto t = time_text::parse_rfc3339(text)) {
    if (auto off = offset_minutes(text)) {
      const auto local = *t + std::chrono::minutes(*off);
      std::string s = time_text::rfc3339_shortest(local);
      // The rendering ends in "+00:00"; the text's own offset takes its place.
      s.resize(s.size() - 6);
      return s + offset_text(*off);
    }
  }
  if (auto day = day_midnight(text)) return *day;
  return Err("invalid date: " + std::string(text));
}

Result<Args, std::string> parse_args(const std::vector<std::string>& args) {
  Args a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> Result<std::string, std::string> {
      if (i + 1 >= args.size()) return Err(arg + " requires a value");
      return args[++i];
    };
    if (arg == "--session" || arg == "--team" || arg == "--promote" || arg == "--since" || arg == "--until") {
      auto v = value();
      if (!v) return Err(v.error());
      if (arg == "--session") {
        a.session = *v;
      } else if (arg == "--team" || arg == "--promote") {
        a.team = *v;
      } else {
        auto d = parse_date(*v);
        if (!d) return Err(d.error());
        (arg == "--since" ? a.since : a.until) = *d;
      }
    } else if (arg == "--json" || arg == "-J") {
      a.json = true;
    } else if (arg == "--write") {
      a.write = true;
      a.write_dir.reset();
      if (i + 1 < args.size() && !(args[i + 1].size() >= 2 && args[i + 1].rfind("--", 0) == 0))
        a.write_dir = args[++i];
    } else if (arg == "--windows") {
    } else {
      return Err("unknown flag " + arg);
    }
  }
  return a;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunDeps& deps) {
  const auto fail = [&](int code, const std::string& message) {
    err << kPrefix << message << "\n";
    return code;
  };
  if (args.empty()) return fail(2, "exactly one of --session or --team is required");
  if (std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; }) !=
      args.end()) {
    out << kWindowsUsage << "\n";
    return 0;
  }
  auto parsed = parse_args(args);
  if (!parsed) return fail(2, parsed.error());
  const Args& a = *parsed;
  if (a.session.has_value() == a.team.has_value()) return fail(2, "exactly one of --session or --team is required");
  if (a.team && a.write) return fail(2, "--write requires --session");

  const paths::AgentsHome home = paths::AgentsHome::from_env();
  const std::vector<fs::path> journals = checkin_journals(home.path());
  // The scan keeps its report's key order; the evaluation reads its events only.
  auto scanned = deps.scan ? deps.scan(journals, a.team)
                           : Result<nlohmann::json, std::string>(lead_history::scan_scopes(journals, a.team));
  if (!scanned) return fail(3, scanned.error());
  if (!scanned->is_object() || !scanned->contains("events") || !(*scanned)["events"].is_array())
    return fail(3, "lead check-in scan returned no event list");

  std::map<std::string, std::vector<json>> by_holder;
  std::vector<std::string> holders;
  for (const auto& event : (*scanned)["events"]) {
    if (!event.is_object() || event.value("type", json()) != "lead_checkin") continue;
    const auto holder = event_string(event, "/data/holder_session");
    if (!holder) continue;
    auto [it, fresh] = by_holder.try_emplace(*holder);
    if (fresh) holders.push_back(*holder);
    it->second.push_back(event);
  }
  const std::vector<std::string> sessions = a.session ? std::vector<std::string>{*a.session} : holders;

  const fs::path state_root = home.path().has_parent_path() ? home.path().parent_path() : fs::path(".jiv");
  const provenance::BusIndex bus = provenance::BusIndex::load(mail_control_drain::bus_log_path(state_root));
  operator_witness::SubmitIndex submits = operator_witness::SubmitIndex::load(home.path() / "events.jsonl");

  json_text::Json records = json_text::Json::array();
  for (const std::string& session : sessions) {
    std::string harness = "claude";
    auto transcript = lead_history::hygiene_transcript_for_holder("claude", session);
    if (!transcript) {
      harness = "codex";
      transcript = lead_history::hygiene_transcript_for_holder("codex", session);
    }
    if (!transcript) return fail(3, "transcript not found for session " + session + " (claude or codex)");
    const auto cwd = provenance::first_cwd_row(*transcript);
    if (!cwd) return fail(3, "transcript has no first cwd row");
    const auto ceiling = lead_verdict_inputs::compaction_ceiling_for(*cwd, harness);
    if (!ceiling) return fail(2, ceiling.error());
    const auto found = by_holder.find(session);
    const std::vector<json> rows = found == by_holder.end() ? std::vector<json>{} : found->second;

    std::optional<fs::path> dir;
    if (a.write && a.write_dir) {
      dir = fs::path(*a.write_dir);
    } else if (a.write) {
      auto d = default_eval_dir_for(session, rows, *cwd, deps.plans_dir);
      if (!d) return fail(2, d.error());
      dir = *d;
    }

    FoldRequest request;
    request.session = session;
    request.harness = harness;
    request.transcript = *transcript;
    request.since = a.since;
    request.until = a.until;
    request.compaction_ceiling =
        static_cast<std::int64_t>(std::min<std::uint64_t>(*ceiling, std::numeric_limits<std::int64_t>::max()));
    auto fold = fold_transcript(request, bus, submits);
    if (!fold) {
      if (dir)
        if (auto index = write_fold_failed_index(*dir, session, *transcript, fold.error(), out); !index)
          fail(3, index.error());
      return fail(3, fold.error());
    }
    for (const auto& row : rows) fold->checkins.push_back(json_text::Json::parse(row.dump()));
    json_text::Json record = fold_json(*fold);
    if (dir)
      if (auto wrote = write_eval(*fold, record, *dir, out); !wrote) {
        if (auto index = write_fold_failed_index(*dir, session, *transcript, wrote.error(), out); !index)
          fail(1, index.error());
        return fail(1, wrote.error());
      }
    records.push_back(std::move(record));
  }

  if (a.json) {
    if (records.size() == 1) {
      out << record_text(records.front()) << "\n";
    } else {
      json_text::Json all = json_text::Json::object();
      all["sessions"] = std::move(records);
      out << record_text(all) << "\n";
    }
  } else {
    for (const auto& record : records) print_text(record, out);
  }
  return 0;
}

int run(const std::vector<std::string>& args) { return run(args, std_streams::out(), std_streams::err()); }

}  // namespace jiv::lead_eval
