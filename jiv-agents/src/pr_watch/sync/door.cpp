// The `sync-canonical` door: one payload in, one of the three actions run with
// the real dependency set, one answer out. Failures of the sync and the
// catch-up travel inside the answer; only a payload it cannot use is refused.

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {
namespace {

using ordered = nlohmann::ordered_json;
using nlohmann::json;

// Starting from an explicit array makes an empty list print as [] and not as null.
ordered lines(const std::vector<std::string>& v) {
  ordered a = ordered::array();
  for (const auto& l : v) a.push_back(l);
  return a;
}

// Captured command output may hold bytes that are not valid UTF-8. The replace handler substitutes
// them, where the default handler would throw and lose the whole answer. The indent of -1 keeps
// the answer on one line.
std::string dump(const ordered& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads to end of input. Nothing means a read failed, and any text gathered so far is dropped; an
// empty input is returned as an empty string, which the door then refuses as bad JSON.
std::optional<std::string> read_stdin() {
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      // A signal can interrupt a read before any data arrives; that is not a failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ordered markerless_json(const Markerless& row) {
  ordered r = ordered::object();
  r["number"] = row.number;
  r["sha"] = row.sha;
  r["merged_at"] = row.merged_at;
  return r;
}

std::string staleness_answer(const Staleness& s) {
  ordered a = ordered::object();
  a["exit"] = 0;
  a["stdout"] = ordered::array();
  a["stderr"] = ordered::array();
  a["state"] = s.state;
  ordered rows = ordered::array();
  for (const auto& m : s.markerless) rows.push_back(markerless_json(m));
  a["markerless"] = std::move(rows);
  // Null says the count is not known, which a reader must be able to tell from 0. Both branches
  // are spelled as ordered because the conditional needs one common type.
  a["behind"] = s.behind ? ordered(*s.behind) : ordered(nullptr);
  a["detail"] = s.detail;
  return dump(a);
}

// The exit here belongs to the sync and is separate from the door's own return code: a command
// failing with 2 gives "exit":2 while the door returns 0.
std::string sync_answer(const SyncOutcome& o) {
  ordered a = ordered::object();
  a["exit"] = o.exit;
  a["stdout"] = lines(o.stdout_lines);
  a["stderr"] = lines(o.stderr_lines);
  return dump(a);
}

std::string catchup_answer(const CatchupOut& o) {
  ordered a = ordered::object();
  a["exit"] = o.exit;
  a["stdout"] = lines(o.stdout_lines);
  a["stderr"] = lines(o.stderr_lines);
  a["outcome"] = o.outcome;
  a["pr_number"] = o.pr_number ? ordered(*o.pr_number) : ordered(nullptr);
  a["swept"] = o.swept;
  a["detail"] = o.detail;
  a["stale"] = o.stale;
  return dump(a);
}

// Returns 2 for a refused payload, with one line on err and nothing on out, and 0 once an action
// has answered.
int sync_canonical_door(const std::optional<std::string>& payload, const Deps& deps, std::FILE* out, std::FILE* err) {
  if (!payload) {
    std::fputs("sync-canonical: cannot read payload\n", err);
    return 2;
  }
  json p;
  try {
    p = json::parse(*payload);
  } catch (const json::parse_error& e) {
    std::fprintf(err, "sync-canonical: bad payload: %s\n", e.what());
    return 2;
  }
  // Valid JSON that is not an object is read as an object without keys, so [1,2] ends as an
  // unknown action "". The named empty object gives the reference o something that lasts for the
  // whole call.
  const json empty = json::object();
  const json& o = p.is_object() ? p : empty;
  // A value of the wrong type counts as absent: {"action":7} is handled like a payload with no
  // action.
  auto text_key = [&](const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // An empty cwd stays empty: the runs treat it as the directory they are in.
  const std::filesystem::path cwd = text_key("cwd").value_or(".");
  const std::string action = text_key("action").value_or("");
  std::string answer;
  if (action == "staleness") {
    bool fetch = false;
    if (auto it = o.find("fetch"); it != o.end() && it->is_boolean()) fetch = it->get<bool>();
    answer = staleness_answer(compute_staleness(deps, cwd, fetch));
  } else if (action == "catchup") {
    answer = catchup_answer(run_catchup(deps, cwd));
  } else if (action == "sync") {
    auto it = o.find("pr");
    std::optional<std::uint64_t> pr;
    // The parser stores 42 as unsigned and -1 as signed, while 1.5 is a float. The second test
    // admits signed values from 0 up, so -1, 1.5 and "42" all leave pr empty and are refused.
    if (it != o.end() && it->is_number_unsigned()) pr = it->get<std::uint64_t>();
    else if (it != o.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) pr = it->get<std::int64_t>();
    if (!pr) {
      std::fputs("sync-canonical: sync requires an integer pr\n", err);
      return 2;
    }
    answer = sync_answer(run_sync_with_shell(deps, cwd, *pr, deps.shell));
  } else {
    // Dumping the action as a JSON string quotes and escapes it, so a newline inside it cannot
    // split the error into two lines.
    std::fprintf(err, "sync-canonical: unknown action %s\n", json(action).dump().c_str());
    return 2;
  }
  std::fprintf(out, "%s\n", answer.c_str());
  std::fflush(out);
  return 0;
}

int run_sync_canonical_verb() { return sync_canonical_door(read_stdin(), Deps::real(), stdout, stderr); }

}  // namespace jiv::sync_canonical
