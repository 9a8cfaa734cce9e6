/*
 * Records which agent sessions worked on a backlog node, and holds or releases the planning claim
 * on it. Control enters at `run`, which checks the tracker backend and passes the words on to one
 * verb. A verb parses its words, settles a harness and session id, resolves the node against a
 * snapshot of the graph, and then writes through `mutate_single_row`, whose callback looks the
 * node up again. Closing a plan writes the session row before it releases the claim, so a failed
 * write leaves the claim held. Exit codes are 0 for done or skipped, 1 for a refusal, 2 for bad
 * input or a failed write, and 3 for an unreadable graph or a claim error.
 */
#include "backlog/session/session_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/verbs/session_witness.h"
#include "graph/keeper/session_reap.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/claude_transcript_paths.h"
#include "drivers/codex/codex_store.h"
#include "graph/keeper/graph_keeper.h"
#include "graph/keeper/graph_keeper_links.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "session/backfill/backfill.h"

namespace jiv::backlog::session_cli {

namespace fs = std::filesystem;

namespace {

// 256 KiB. It sets where a transcript read starts and also decides whether the first line read is
// a fragment, so both uses in `read_transcript_model` must keep the same value.
constexpr std::size_t kWindow = 262144;
// Counted in code points. A 36-character UUID passes, while an 8-character prefix of one is
// refused before any lookup.
constexpr std::size_t kMinSessionChars = 32;
constexpr std::uint64_t kGitSecs = 10;
constexpr std::size_t kPlanCap = 1024 * 1024;

void err_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }
// Results, receipts and help go to standard output, and notes and refusals go through `err_out`,
// so a caller using `--json` can parse standard output alone.
void std_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void print_json(const Json& v) { std_out(json_text::compact_dumps(v, false) + "\n"); }

std::string usage_text() {
  return "Usage: jiv backlog session [OPTIONS] COMMAND [ARGS]...\n"
         "\n"
         "  Append-only lifecycle session provenance ().\n"
         "\n"
         "Commands:\n"
         "  add        Stamp a node with a lifecycle phase record (idempotent, append-only).\n"
         "  open       Hold node:<id> under blueprint-session:<id> for this session's planner.\n"
         "  close      Close the blueprint phase with one identity-guarded completion receipt.\n"
         "  backfill   Fill missing session starts and ends from transcripts and merge commits.\n"
         "  reap-open  Reap one exact open session row after the observer proves session death.\n";
}

// A non-object, a missing key and a value of another type all read as none. Callers compare the
// result with an engaged optional, so a malformed row simply fails to match instead of throwing.
std::optional<std::string> str_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json kind_only(const char* kind) { return Json{{"kind", kind}}; }
Json unreadable(std::string reason) { return Json{{"kind", "unreadable"}, {"reason", std::move(reason)}}; }

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, and every other byte starts a character. A
  // two-byte letter therefore adds 1 and not 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// An id that could walk out of the harness's store is never looked up.
bool unsafe_lookup_id(std::string_view id) {
  // The two dots are refused anywhere in the id, so `a..b` is turned away as well as `../b`.
  // `observe_model` reports such an id as having no transcript.
  return id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
         id.find('\0') != std::string_view::npos || id.find("..") != std::string_view::npos;
}

// The model a transcript line names, per harness; none for every other line.
std::optional<std::string> line_model(std::string_view harness, const Json& line) {
  // Both harnesses tag a line by its top-level `type`, but the model sits under `payload` for
  // codex and under `message` for claude. A nested value of the wrong shape gives none through
  // `str_member`.
  auto type = str_member(line, "type");
  if (!type) return std::nullopt;
  std::optional<std::string> model;
  if (harness == "codex" && *type == "turn_context") {
    if (auto p = line.find("payload"); p != line.end()) model = str_member(*p, "model");
  } else if (harness == "claude" && *type == "assistant") {
    if (auto m = line.find("message"); m != line.end()) model = str_member(*m, "model");
    // This marker is not a model name. Since the last model in the window wins, keeping it would
    // hide the real model named on an earlier line.
    if (model == std::optional<std::string>("<synthetic>")) model.reset();
  }
  if (model && model->empty()) model.reset();
  return model;
}

// ---- add ------------------------------------------------------------------------

struct AddArgs {
  // An unset field means the flag was not given, which differs from an empty value. `node` and
  // `pr_number` exclude each other, but that is checked in `run_add` and not while parsing.
  std::optional<std::string> node, phase, harness, session_id, effort, started_at, ended_at, repo, guard_plan,
      require_session;
  std::optional<std::int64_t> pr_number;
  bool json = false;
};

constexpr const char* kAddUsage = "Usage: jiv backlog session add [OPTIONS] [NODE]\n";

// The exit code when the words end the verb here (help, usage faults).
std::optional<int> parse_add(const std::vector<std::string>& words, AddArgs& a) {
  struct ValueOpt {
    const char* flag;
    std::optional<std::string> AddArgs::*field;
  };
  // Two pairs of flags share a field: `--claimed-at` sets the same start as `--started-at`, and
  // `--at` the same end as `--ended-at`. When both of a pair are given, the later word wins.
  static const ValueOpt kValues[] = {
      {"--phase", &AddArgs::phase},           {"--harness", &AddArgs::harness},
      {"--session-id", &AddArgs::session_id}, {"--effort", &AddArgs::effort},
      {"--started-at", &AddArgs::started_at}, {"--claimed-at", &AddArgs::started_at},
      {"--ended-at", &AddArgs::ended_at},     {"--at", &AddArgs::ended_at},
      {"--repo", &AddArgs::repo},             {"--guard-plan", &AddArgs::guard_plan},
      {"--require-session", &AddArgs::require_session},
  };
  // The word after a value option is taken as its value whatever it looks like, because the index
  // moves past it before it could be tested as a flag.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool matched = false;
    for (const auto& v : kValues) {
      if (w != v.flag) continue;
      matched = true;
      // A value option as the last word counts as not given.
      if (i + 1 < words.size()) a.*(v.field) = words[++i];
      break;
    }
    if (matched) continue;
    if (w == "--pr-number") {
      if (i + 1 >= words.size()) return 2;
      std::string_view v = words[++i];
      // The sign is taken off by hand so that the digits can be read as an unsigned 64-bit
      // magnitude. That type can hold 9223372036854775808, the magnitude of the lowest signed
      // value, which a signed parse of the digits alone could not.
      bool neg = !v.empty() && v.front() == '-';
      if (!v.empty() && (v.front() == '+' || neg)) v.remove_prefix(1);
      auto n = v.empty() ? std::nullopt : text::parse_decimal<std::uint64_t>(v, {.plus = false});
      constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
      // A negative number may be one larger in magnitude than a positive one. So
      // 9223372036854775808 is refused, while the same digits after a minus sign are accepted.
      if (!n || *n > kMax + (neg ? 1 : 0)) return 2;
      // Unsigned subtraction wraps, so for "-5" the magnitude 5 becomes 2^64 - 5, which converts
      // to -5. Negating after a signed cast would overflow at the lowest value.
      a.pr_number = neg ? static_cast<std::int64_t>(0 - *n) : static_cast<std::int64_t>(*n);
      continue;
    }
    if (w == "--json" || w == "-J") {
      a.json = true;
      continue;
    }
    if (w == "--help" || w == "-h") {
      std_out(kAddUsage);
      return 0;
    }
    // A lone dash is also refused here, since only the first character is tested.
    if (!w.empty() && w.front() == '-') {
      err_out(fmt::format("jiv backlog session add: unknown flag {}\n", w));
      return 2;
    }
    a.node = w;
  }
  return std::nullopt;
}

// A null `node_id` means that the skip came before the node was resolved, as with a session
// mismatch. A plan mismatch is found later and carries the id.
Json skipped_receipt(const std::optional<std::string>& node_id, std::string_view reason, std::string_view phase,
                     std::string_view harness, std::string_view session_id) {
  Json r = Json::object();
  r["node_id"] = node_id ? Json(*node_id) : Json(nullptr);
  r["status"] = "skipped";
  r["reason"] = std::string(reason);
  r["phase"] = std::string(phase);
  r["harness"] = std::string(harness);
  r["session_id"] = std::string(session_id);
  r["added"] = false;
  return r;
}

// The reason is printed on standard error in either mode, and the JSON receipt is an addition to
// it. Callers return 0 after this, because a skip is an answer and not a failure.
void skip_receipt(std::string_view target, std::string_view phase, std::string_view reason,
                  const std::optional<std::string>& node_id, std::string_view harness, std::string_view session_id,
                  bool json) {
  err_out(fmt::format("session add: {} (target={} phase={}). Skipped.\n", reason, target, phase));
  if (json) print_json(skipped_receipt(node_id, reason, phase, harness, session_id));
}

// The rows' candidates for pull request `number`, in row order.
std::vector<std::string> pr_candidates(const Rows& rows, std::int64_t number, const std::optional<std::string>& slug) {
  if (number < 0) return {};  // no row can carry a negative number
  return graph_keeper::carrier_ids(rows, static_cast<std::uint64_t>(number), slug);
}

// Finds the row that this stamp is about to end, so that `run_add` can report "ended". A pull
// request with no candidate or with several gives none, in line with the rule that a number must
// map to exactly one node.
std::optional<Json> find_open_row_for_stamp(const Rows& rows, const std::optional<std::string>& node,
                                            std::optional<std::int64_t> pr, const std::optional<std::string>& slug,
                                            std::string_view phase, std::string_view session_id) {
  std::optional<std::string> id;
  if (node) {
    id = resolve_exact(rows, *node);
  } else if (pr) {
    auto c = pr_candidates(rows, *pr, slug);
    if (c.size() == 1) id = c.front();
  }
  if (!id) return std::nullopt;
  return open_row_to_end(rows, *id, phase, session_id);
}

// True means that the refusal has been printed and the caller must stop. With no ambient session
// the comparison with the named session also fails, so an open row cannot be ended from a plain
// shell through this check.
bool refuse_foreign_row(const Rows& rows, std::string_view node_id, std::string_view phase,
                        std::string_view session_id, const std::optional<std::string>& ambient,
                        std::string_view harness) {
  auto open = open_row_to_end(rows, node_id, phase, session_id);
  if (!open || std::optional<std::string>(std::string(session_id)) == ambient) return false;
  // The open row was matched on phase and session id only, so its own harness is the one to print
  // in the suggested command. The caller's harness stands in only when the row has none.
  std::string h = str_member(*open, "harness").value_or(std::string(harness));
  err_out(fmt::format(
      "session add: {0}:{1} owns an open {2} row on {3}; only that session ends it here. A dead session's row closes "
      "with: jiv backlog session reap-open {3} --phase {2} --harness {0} --session-id {1} (after proving death).\n",
      h, session_id, phase, node_id));
  return true;
}

// `found` is false when the node is absent from the rows being written, even if it was resolved
// earlier. `appended` is false when no new row was added, which `run_add` reports as a duplicate
// unless an open row was ended.
struct Stamped {
  bool found = false;
  bool appended = false;
};

// The one write of `add`; a failure has printed its line.
Result<Stamped, std::monostate> stamp_row(const fs::path& graph, std::string_view phase, std::string_view harness,
                                          std::string_view session_id, const std::optional<std::string>& effort,
                                          const std::optional<std::string>& ended_at,
                                          const std::optional<std::string>& started_at, std::string_view node_id) {
  // The transcript is read before the mutation starts, so the callback below works on rows alone
  // and does no transcript reading.
  Json observed = observe_model(harness, session_id);
  // The views borrow from this function's parameters, which outlive the `session_row` call.
  // Passing a temporary string through this helper would leave a dangling view.
  auto opt = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  auto row = graph_keeper::session_row(phase, harness, session_id, opt(effort), opt(started_at), opt(ended_at),
                                       observed, std::nullopt);
  if (!row) {
    err_out(fmt::format("session add: {} (target={} phase={})\n", row.error().message(), node_id, phase));
    return Err(std::monostate{});
  }
  Stamped out;
  auto wrote = backlog::mutate_single_row(graph, "session_append", [&](Rows& rows) -> Result<bool, DbError> {
    const Json* before = graph_store::find_row(rows, node_id);
    // A copy is needed because `before` points into `rows`, which `session_append` may change in
    // place; comparing through the pointer could then compare the row with itself.
    Json kept = before ? *before : Json();
    auto [found, appended] = graph_keeper::session_append(rows, node_id, *row);
    out = {found, appended};
    const Json* after = graph_store::find_row(rows, node_id);
    // The answer is whether the node's row really differs, not whether a row was appended. Ending
    // an open row counts as a change although nothing was added, and an exact duplicate counts as
    // none.
    return found && after && *after != kept;
  });
  if (!wrote) {
    err_out(fmt::format("session add: {}\n", wrote.error().message()));
    return Err(std::monostate{});
  }
  return out;
}

}  // namespace

// ---- shared steps ---------------------------------------------------------------

Result<Rows, std::string> read_graph(const fs::path& graph_path) {
  // The store's error is reduced to its message here. The verbs print it and exit with 3, which
  // lets a caller tell an unreadable graph from a node that does not exist.
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) return Err(rows.error().message());
  return std::move(*rows);
}

std::optional<std::string> resolve_exact(const Rows& rows, std::string_view reference) {
  const Json* row = node_ref::resolve_tiers(rows, reference);
  if (!row) return std::nullopt;
  // A matched row whose `id` is missing or not a string counts as no match, so callers that get a
  // value can build claim keys and receipts from it.
  return str_member(*row, "id");
}

// `do` and `execute` name one phase. Both `add` and `reap-open` pass through here; if one stopped
// doing so, a row stored as `execute` would not be found when asked for as `do`.
std::string normalize_phase(std::string_view phase) { return phase == "do" ? "execute" : std::string(phase); }

// Harness and session id are chosen separately, each from its flag first and the ambient identity
// second. With an ambient claude session S, `--harness " codex "` alone gives codex with S. A flag
// of only blanks counts as absent, and none is returned unless both parts end up non-empty.
std::optional<std::pair<std::string, std::string>> eff_identity(const std::optional<std::string>& harness,
                                                                const std::optional<std::string>& session_id) {
  claims::Identity ambient = claims::resolve_identity();
  auto pick = [](const std::optional<std::string>& flag, const std::optional<std::string>& fallback) {
    if (flag) {
      std::string t(text::trim(*flag, text::Blanks::Unicode));
      if (!t.empty()) return std::optional<std::string>(t);
    }
    return fallback;
  };
  auto h = pick(harness, ambient.harness);
  auto s = pick(session_id, ambient.session_id);
  if (!h || h->empty() || !s || s->empty()) return std::nullopt;
  return std::make_pair(*h, *s);
}

// UTC in whole seconds. The text is 20 characters long, so it fits the 32-byte buffer with its
// terminator.
std::string now_utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Harness is deliberately not part of the match, so a caller that cares must compare it, as
// `run_add` does. The row is returned as a copy and stays valid after `rows` changes or goes away.
std::optional<Json> open_row_to_end(const Rows& rows, std::string_view node_id, std::string_view phase,
                                    std::string_view session_id) {
  std::optional<Json> last;
  for (const auto& r : rows) {
    if (str_member(r, "id") != std::optional<std::string>(std::string(node_id))) continue;
    auto s = r.find("sessions");
    if (s == r.end() || !s->is_array()) continue;
    for (const auto& row : *s) {
      if (str_member(row, "phase") != std::optional<std::string>(std::string(phase))) continue;
      if (str_member(row, "session_id") != std::optional<std::string>(std::string(session_id))) continue;
      // The scan keeps going after a hit, so when a session has several open rows for the phase,
      // the one latest in row order is returned.
      if (graph_store::is_open_phase_row(row, phase)) last = row;
    }
  }
  return last;
}

// Takes the last two path pieces, which serves both remote styles. `host:owner/repo.git` loses its
// suffix, is cut after the colon and gives `owner/repo`. With a scheme, the cut after the last
// colon leaves `//host/owner/repo`, whose last two pieces are the same.
std::optional<std::string> slug_of_remote(std::string_view url) {
  std::string_view t = text::trim(url, text::Blanks::Unicode);
  if (t.size() >= 4 && t.ends_with(".git")) t.remove_suffix(4);
  // The last colon is used, so a port also falls away: `host:22/owner/repo` leaves
  // `22/owner/repo`, and the port becomes an earlier piece that is ignored.
  if (auto colon = t.rfind(':'); colon != std::string_view::npos) t.remove_prefix(colon + 1);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    std::size_t slash = t.find('/', at);
    pieces.push_back(t.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // A single piece has no owner, so no slug is made up from it. `run_add` then matches on the bare
  // number.
  if (pieces.size() < 2) return std::nullopt;
  return fmt::format("{}/{}", pieces[pieces.size() - 2], pieces.back());
}

std::optional<std::string> resolve_current_repo_slug() {
  auto run = bounded_cmd::output_with_timeout(bounded_cmd::Command("git", {"remote", "get-url", "origin"}), kGitSecs);
  // A git that is missing, fails or outlives its bound gives no slug.
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  // Decoding replaces invalid bytes instead of failing, and the trim in `slug_of_remote` removes
  // the line feed that git prints after the address.
  return slug_of_remote(text::utf8_lossy(run->out));
}

// ---- model observation ----------------------------------------------------------

Json read_transcript_model(std::string_view harness, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kind_only("no-transcript");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // For a file of 300000 bytes the read starts at 37856, leaving exactly the window. A file of
  // 262144 bytes or fewer is read from its start, and the comparison also keeps the unsigned
  // subtraction from wrapping.
  const std::uint64_t from = size > kWindow ? size - kWindow : 0;
  // Only the window is read: from the inspected size less the window to the
  // end, bytes appended after the inspection included.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable("read failed");
  std::string bytes;
  bool failed = false;
  char buf[65536];
  // The offset is advanced by what was actually read, so short reads are handled, and an
  // interrupted call is repeated at the same place. After any other error the bytes gathered so
  // far are discarded, because a partial window could name an outdated model.
  for (off_t at = static_cast<off_t>(from);;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  if (failed) return unreadable("read failed");
  // A file cut shorter since the inspection reads as an empty window.
  if (bytes.empty()) return kind_only("no-model-yet");
  // A last byte other than a line feed means that a writer may be in the middle of a line. The
  // whole window is reported as unreadable, since the unfinished line could be the one naming the
  // newest model.
  if (bytes.back() != '\n') return unreadable("torn final line (mid-write)");
  // The window can begin inside a multi-byte character. Decoding replaces the broken bytes, and
  // they lie in the first line, which is dropped below.
  std::string window = text::utf8_lossy(bytes);
  std::string_view rest(window);
  // The first line is dropped even when the window happens to start exactly on a line boundary,
  // because that cannot be seen from the window itself. The cost is at most one older line.
  bool drop_first = size > kWindow;  // the window began inside a line
  std::optional<std::string> model;
  std::uint64_t samples = 0;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // `substr` accepts `npos` as a length and then takes the rest of the text, so a piece without
    // a line feed needs no separate case.
    std::string_view piece = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (drop_first) {
      drop_first = false;
      continue;
    }
    piece = text::trim(piece, text::Blanks::Unicode);
    if (piece.empty()) continue;
    auto line = json_text::parse(piece);
    if (!line) continue;
    // The last model named wins, and `samples` counts the lines that named one. Lines naming a, a
    // and b give model b with 3 samples. Blank lines and lines that do not parse are passed over
    // without spoiling the result.
    if (auto m = line_model(harness, *line)) {
      model = std::move(m);
      ++samples;
    }
  }
  if (!model) return kind_only("no-model-yet");
  Json out = Json::object();
  out["kind"] = "observed";
  out["model"] = *model;
  out["samples"] = samples;
  return out;
}

Json observe_model(std::string_view harness, std::string_view session_id) {
  // The harness is tested first, so one without transcripts here gets `not-file-backed` whatever
  // its id looks like. Only codex and claude ids go on to the length and path checks.
  if (harness != "codex" && harness != "claude") return kind_only("not-file-backed");
  if (code_points(session_id) < kMinSessionChars)
    return unreadable(fmt::format("session id {} is prefix-shaped; a glob match cannot be proven to be this session",
                                  text::debug_quoted(session_id, text::QuoteReach::NonPrintable)));
  // This must come before both lookups below, which receive the id as it was given.
  if (unsafe_lookup_id(session_id)) return kind_only("no-transcript");
  const std::string id(session_id);
  std::optional<fs::path> path = harness == "codex"
                                     ? codex_store::codex_rollout_path(std::nullopt, id)
                                     : claude_transcript_paths::resolve_transcript(claude_drive::claude_projects_dir(), id);
  if (!path) return kind_only("no-transcript");
  return read_transcript_model(harness, *path);
}

// ---- plan claims ----------------------------------------------------------------

std::optional<std::set<std::string>> plan_claims(const fs::path& path) {
  auto text = safe_read::read_regular(path, kPlanCap);
  if (!text) return std::nullopt;
  std::set<std::string> claims;
  std::optional<std::string> own;
  bool inside = false;
  // The bound includes the end so that a last line without a line feed is still handled. A missing
  // line feed clamps `nl` to the size, and `at` then becomes size + 1, which ends the loop.
  for (std::size_t at = 0; at <= text->size();) {
    std::size_t nl = std::min(text->find('\n', at), text->size());
    std::string_view line(text->data() + at, nl - at);
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first marker opens the front matter and the second ends the scan, so text before or
    // after the block is never read for claims. The marker may have blanks around it, but the keys
    // below must start at the first column.
    if (text::trim(line, text::Blanks::Unicode) == "---") {
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside) continue;
    // Only a list on the same line is understood: `claims: [ab-1, ab-2]` loses its brackets and
    // gives the two ids. An empty value is skipped and leaves an earlier list in place.
    if (line.starts_with("claims:")) {
      std::string_view rest = text::trim(line.substr(7), text::Blanks::Unicode);
      if (rest.empty()) continue;
      while (rest.starts_with('[')) rest.remove_prefix(1);
      while (rest.ends_with(']')) rest.remove_suffix(1);
      // A later non-empty `claims:` line replaces the earlier one. The `node:` value is kept apart
      // in `own` until the end, because otherwise this clear would erase it whenever it came
      // first.
      claims.clear();
      for (std::size_t p = 0; p <= rest.size();) {
        std::size_t comma = std::min(rest.find(',', p), rest.size());
        std::string_view piece = text::trim(rest.substr(p, comma - p), text::Blanks::Unicode);
        if (!piece.empty()) claims.insert(std::string(piece));
        // Moving past the comma also ends the loop at the last piece, where `comma` equals the
        // size. Empty pieces, as in `a,,b`, are dropped.
        p = comma + 1;
      }
    } else if (line.starts_with("node:")) {
      std::string_view rest = text::trim(line.substr(5), text::Blanks::Unicode);
      if (!rest.empty()) own = std::string(rest);
    }
  }
  if (own) claims.insert(*own);
  if (claims.empty()) return std::nullopt;
  return claims;
}

// ---- the verb -------------------------------------------------------------------

int run(const std::vector<std::string>& words) {
  // Help is answered before the backend is looked at, so it works under any tracker backend. The
  // unknown-subcommand message, in contrast, appears only under the graph backend.
  if (words.empty() || words[0] == "--help" || words[0] == "-h") {
    std_out(usage_text());
    return 0;
  }
  const std::string& sub = words[0];
  // Compared as set, untrimmed: only exactly "graph" lets the verb run.
  std::string backend = settings::tracker_backend();
  if (backend != "graph") {
    err_out(fmt::format(
        "jiv backlog session {}: this verb owns graph state; under the {} tracker backend it is refused. Track the "
        "item in the tracker by its id.\n",
        sub, backend));
    return 1;
  }
  if (sub == "add") return run_add(std::vector<std::string>(words.begin() + 1, words.end()));
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "open") return run_open(rest);
  if (sub == "close") return run_close(rest);
  if (sub == "reap-open") return run_reap_open(rest);
  if (sub == "backfill") {
    // The graph path is put in front of the caller's own words, so the backfill code receives the
    // same graph that the other verbs use.
    std::vector<std::string> args{"--graph", settings::graph_path().string()};
    args.insert(args.end(), rest.begin(), rest.end());
    return session_backfill::run(args);
  }
  err_out(fmt::format("jiv backlog session: unknown subcommand '{}'\n", sub));
  return 2;
}

int run_add(const std::vector<std::string>& words) {
  AddArgs a;
  if (auto done = parse_add(words, a)) return *done;
  if (!a.phase) {
    err_out(std::string(kAddUsage) + "\nError: Missing option '--phase'.\n");
    return 2;
  }
  const std::string phase = normalize_phase(*a.phase);
  // Equal answers mean that both or neither were given, and either way the target would be
  // unclear.
  if (a.node.has_value() == a.pr_number.has_value()) {
    err_out("session add: pass exactly one of NODE or --pr-number.\n");
    return 2;
  }
  if (a.pr_number && a.guard_plan) {
    err_out("session add: --guard-plan requires NODE, not --pr-number.\n");
    return 2;
  }
  // The target as the caller wrote it, used in messages. It is not the resolved id, which may not
  // be known yet or may never be.
  const std::string target = a.node ? *a.node : fmt::format("pr#{}", *a.pr_number);
  auto identity = eff_identity(a.harness, a.session_id);
  if (!identity) {
    err_out(fmt::format(
        "session add: no ambient identity for {} phase={}; pass --harness/--session-id or run inside a session. "
        "Skipped.\n",
        target, phase));
    return 2;
  }
  const auto& [harness, session_id] = *identity;
  // The ambient session is kept apart from `session_id`, which may come from a flag. It says which
  // session the command is running in, and that is what the `--require-session` and foreign-row
  // checks need.
  const std::optional<std::string> ambient = claims::resolve_identity().session_id;
  // Both identity flags are refused with this option, so past that point the identity being
  // recorded is the ambient one, the same one that is compared here.
  if (a.require_session) {
    if (a.harness || a.session_id) {
      err_out(
          "session add: --require-session cannot be combined with --session-id/--harness (it would verify one "
          "identity and record another).\n");
      return 2;
    }
    std::string required(text::trim(*a.require_session, text::Blanks::Unicode));
    std::string have = ambient.value_or("");
    if (have != required) {
      skip_receipt(target, phase,
                   fmt::format("ambient session {} != required {}", text::debug_quoted(have, text::QuoteReach::NonPrintable),
                               text::debug_quoted(required, text::QuoteReach::NonPrintable)),
                   std::nullopt, harness, session_id, a.json);
      return 0;
    }
  }
  // An explicit `--repo` is used as it is and spares the git call. Failing to find a slug is only
  // a warning, because a bare number that matches a single node is still exact enough.
  std::optional<std::string> slug = a.repo;
  if (a.pr_number && !a.repo) {
    slug = resolve_current_repo_slug();
    if (!slug)
      err_out(fmt::format(
          "session add: could not resolve this checkout's repo slug for pr#{}; matching on the bare PR number (skips "
          "on cross-repo ambiguity).\n",
          *a.pr_number));
  }
  const fs::path graph = settings::graph_path();
  // This snapshot serves node resolution and the checks before the write. The node can still
  // vanish before the mutation, which is why `stamped->found` is tested afterwards.
  auto rows = read_graph(graph);
  if (!rows) {
    err_out(fmt::format("session add: could not read the graph cleanly: {}\n", rows.error()));
    return 3;
  }
  std::optional<Json> ending;
  // Must run before `stamp_row`, and against this snapshot: once the stamp has given the row its
  // end, it would no longer be found as open. The result shapes the receipt only and does not
  // steer the write.
  if (a.ended_at) ending = find_open_row_for_stamp(*rows, a.node, a.pr_number, slug, phase, session_id);

  std::string node_id;
  if (a.pr_number) {
    auto candidates = pr_candidates(*rows, *a.pr_number, slug);
    // Zero candidates are reported as `no-node` and two or more as `ambiguous`. Nothing is stamped
    // in either case, yet the exit code is 0, so a script must read the status to learn that no
    // row was added.
    if (candidates.size() != 1) {
      bool none = candidates.empty();
      std::string detail = none ? "" : fmt::format(" (candidates: {})", fmt::join(candidates, ", "));
      std::string hint =
          none ? fmt::format(" A node whose PR was never stamped is invisible here. Link it with `jiv backlog update "
                             "<node-id> --pr-number {}`, or pass the node id directly: `jiv backlog session add "
                             "<node-id> --phase {}`.",
                             *a.pr_number, phase)
               : "";
      err_out(fmt::format("session add: PR {} maps to {}{} (phase={}); resolution is exact and never fans out.{} "
                          "Skipped.\n",
                          *a.pr_number, none ? "no-node" : "ambiguous", detail, phase, hint));
      if (a.json) {
        Json r = Json::object();
        r["node_id"] = nullptr;
        r["status"] = none ? "no-node" : "ambiguous";
        r["phase"] = phase;
        r["harness"] = harness;
        r["session_id"] = session_id;
        r["added"] = false;
        r["candidates"] = candidates;
        print_json(r);
      }
      return 0;
    }
    node_id = candidates.front();
  } else {
    auto resolved = resolve_exact(*rows, *a.node);
    if (!resolved) {
      err_out(fmt::format("session add: no node matches '{}' (phase={}).\n", *a.node, phase));
      return 2;
    }
    node_id = *resolved;
    // The plan can only veto. If it cannot be read or declares nothing, a warning is printed and
    // the stamp goes ahead; the stamp is skipped only when a readable set of claims lacks this
    // node.
    if (a.guard_plan) {
      auto claims = plan_claims(*a.guard_plan);
      if (!claims) {
        err_out(fmt::format("session add: plan {} is unreadable or declares no claims; agreement not evaluated for {}.\n",
                            *a.guard_plan, node_id));
      } else if (!claims->count(node_id)) {
        std::vector<std::string> shown;
        for (const auto& c : *claims) shown.push_back(text::debug_quoted(c, text::QuoteReach::NonPrintable));
        skip_receipt(target, phase,
                     fmt::format("plan {} claims [{}] != node {}", *a.guard_plan, fmt::join(shown, ", "), node_id),
                     node_id, harness, session_id, a.json);
        return 0;
      }
    }
    // Tested only when an end is given, so recording a start for another session is not held back.
    // It follows the plan guard, so a plan mismatch exits as a skip with 0 before this refusal can
    // return 2.
    if (a.ended_at && refuse_foreign_row(*rows, node_id, phase, session_id, ambient, harness)) return 2;
  }

  auto stamped = stamp_row(graph, phase, harness, session_id, a.effort, a.ended_at, a.started_at, node_id);
  if (!stamped) return 2;
  if (!stamped->found) {
    err_out(fmt::format("session add: node not found (phase={}).\n", phase));
    return 2;
  }
  // The harness is compared here because the search for the open row ignored it. An open row with
  // the same session id under another harness therefore does not make this stamp read as "ended".
  bool ended = a.ended_at && ending && str_member(*ending, "harness") == std::optional<std::string>(harness);
  if (a.json) {
    Json r = Json::object();
    r["node_id"] = node_id;
    // "Ended" takes precedence over the other two answers, while the separate `added` flag still
    // tells whether a new row was appended.
    r["status"] = ended ? "ended" : stamped->appended ? "added" : "duplicate";
    r["phase"] = phase;
    r["harness"] = harness;
    r["session_id"] = session_id;
    r["added"] = stamped->appended;
    print_json(r);
  } else if (ended) {
    std_out(fmt::format("ended {} {}:{} on {}\n", phase, harness, session_id, node_id));
  } else {
    std_out(fmt::format("{} {} {}:{} on {}\n", stamped->appended ? "recorded" : "already recorded", phase, harness,
                        session_id, node_id));
  }
  return 0;
}


// ---- open, close, reap-open -----------------------------------------------------

namespace {

constexpr std::string_view kHandover = "spawn-handover:";
// Two hours in milliseconds, used as the time to live of the claim that `run_open` takes.
constexpr std::int64_t kPlanHoldMs = 7'200'000;

// Shared by open, close and reap-open. The two switches of `parse_frame` decide which of these
// fields a verb can fill.
struct FrameArgs {
  std::optional<std::string> node, harness, session_id, summary, launch, started_at, phase;
  bool json = false;
};

// Value options given as the last word count as not given; `--help` ends the
// verb with `usage`. Any other word is the node.
std::optional<int> parse_frame(const std::vector<std::string>& words, FrameArgs& a, std::string_view usage,
                               bool close_words, bool reap_words) {
  struct ValueOpt {
    const char* flag;
    std::optional<std::string> FrameArgs::*field;
    bool close_only, reap_only;
  };
  static const ValueOpt kValues[] = {
      {"--harness", &FrameArgs::harness, false, false},      {"--session-id", &FrameArgs::session_id, false, false},
      {"--summary", &FrameArgs::summary, true, false},       {"--launch", &FrameArgs::launch, true, false},
      {"--started-at", &FrameArgs::started_at, true, false}, {"--phase", &FrameArgs::phase, false, true},
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool matched = false;
    for (const auto& v : kValues) {
      if (w != v.flag || (v.close_only && !close_words) || (v.reap_only && !reap_words)) continue;
      matched = true;
      // As the last word, `--phase` becomes an empty string instead of none, so `run_reap_open`
      // does not quietly fall back to `execute`. The other options are reset to none, which also
      // discards a value given earlier in the same call.
      if (i + 1 < words.size())
        a.*(v.field) = words[++i];
      else
        a.*(v.field) = v.reap_only ? std::optional<std::string>("") : std::nullopt;
      break;
    }
    if (matched) continue;
    if (w == "--json" || w == "-J") {
      a.json = true;
      continue;
    }
    if (w == "--help" || w == "-h") {
      std_out(usage);
      return 0;
    }
    a.node = w;
  }
  return std::nullopt;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// The variable counts only when its trimmed value has the handover prefix. A holder of another
// kind is treated as no handover, so the callers then look elsewhere.
std::optional<std::string> env_handover() {
  auto v = env::var("JIV_NODE_CLAIM_HOLDER");
  if (!v) return std::nullopt;
  std::string t = trimmed(*v);
  if (!t.starts_with(kHandover)) return std::nullopt;
  return t;
}

// The upper bound keeps the year within the four digits that RFC 3339 allows. Outside the range
// there is no stamp, and a close then records its row without a start.
std::optional<std::string> stamp_of_ms(std::int64_t ms) {
  constexpr std::int64_t kMaxMs = 253402300799999;  // the last millisecond of year 9999
  if (ms < 0 || ms > kMaxMs) return std::nullopt;
  return time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::milliseconds(ms)));
}

// `run_open` joins a handover claim only in these two states. In any other state it goes on to try
// to acquire the claim under its own holder.
bool live_or_suspect(claims::ClaimState s) {
  return s == claims::ClaimState::Live || s == claims::ClaimState::Suspect;
}

}  // namespace

// The environment is asked first and settles the matter without reading the registry. Otherwise
// the holder is built from the agent whose row carries this session id. A missing home, an
// unreadable registry or an unnamed agent each give none, never an error.
std::optional<std::string> own_handover_holder(std::string_view session_id) {
  if (auto h = env_handover()) return h;
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return std::nullopt;
  const fs::path registry = home->path() / "registry.json";
  auto doc = registry_store::read(registry);
  if (!doc) return std::nullopt;
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return std::nullopt;
  std::optional<std::string> name;
  for (const auto& row : decoded->registry.agents) {
    // Rows without a name are passed over, since a bare prefix would not identify a holder.
    // Repeated rows with the same name are fine: "a" and "a" give a, while "a" and "b" give none.
    if (row.harness_session_id != std::optional<std::string>(std::string(session_id)) || row.name.empty()) continue;
    if (name && *name != row.name) return std::nullopt;  // two agents: the holder would be ambiguous
    name = row.name;
  }
  if (!name) return std::nullopt;
  return std::string(kHandover) + *name;
}

// A failed release is a message and a false flag, not an error for the caller, because the close
// has already been recorded by then. `claim_holder` is added only on success.
void release_into(Json& receipt, std::string_view key, std::string_view holder,
                  const std::optional<fs::path>& root) {
  Result<std::optional<claims::ClaimRecord>, std::string> done =
      key.empty() || holder.empty() ? Result<std::optional<claims::ClaimRecord>, std::string>(
                                          Err(std::string("key and holder must be non-empty")))
                                    : claim_store::release(key, holder, root, std::nullopt);
  if (done) {
    receipt["claim_released"] = true;
    receipt["claim_holder"] = std::string(holder);
    return;
  }
  receipt["claim_released"] = false;
  err_out(fmt::format("session close: {} not released: ClaimError: {}. It stays held until its TTL expires.\n", key,
                      done.error()));
}

int run_open(const std::vector<std::string>& words) {
  constexpr std::string_view kUsage = "Usage: jiv backlog session open [OPTIONS] NODE\n";
  FrameArgs a;
  if (auto done = parse_frame(words, a, kUsage, false, false)) return *done;
  if (!a.node) {
    err_out(std::string(kUsage) + "\nError: a node argument is required.\n");
    return 2;
  }
  auto identity = eff_identity(a.harness, a.session_id);
  if (!identity) {
    err_out(fmt::format("session open: no ambient identity for {}; run inside a session.\n", *a.node));
    return 2;
  }
  const auto& [harness, session_id] = *identity;
  auto rows = read_graph(settings::graph_path());
  if (!rows) {
    err_out(fmt::format("session open: could not read the graph cleanly: {}\n", rows.error()));
    return 3;
  }
  auto node_id = resolve_exact(*rows, *a.node);
  if (!node_id) {
    err_out(fmt::format("session open: no exact node matches '{}'.\n", *a.node));
    return 2;
  }
  const std::string key = "node:" + *node_id;
  const std::string holder = "blueprint-session:" + session_id;
  const auto root = claims_root::global_claims_root();
  // An early look that allows precise answers for the two cases below. It does not reserve
  // anything; `acquire_with_session_witness` makes the decision, and another process may take the
  // claim in between.
  auto [state, record] = claims::status(key, root);
  // A second open by the same session is refused with 1 before any acquire is tried, so the
  // existing hold is left as it stands.
  if (state != claims::ClaimState::Free && record && record->holder == holder) {
    err_out(fmt::format("session open: node:{} is already open for this session ({}).\n", *node_id, holder));
    return 1;
  }
  // The agent that spawned this session's work already holds the node on its behalf, so the
  // session joins that claim. No second claim is written, and the receipt names the handover
  // holder instead of the session's own.
  if (auto handover = own_handover_holder(session_id); handover && record && record->holder == *handover &&
                                                       live_or_suspect(state)) {
    if (a.json) {
      Json r = Json::object();
      r["node_id"] = *node_id;
      r["status"] = "joined";
      r["claim_key"] = key;
      r["holder"] = *handover;
      print_json(r);
    } else {
      std_out(fmt::format("joined {} holder={}\n", *node_id, *handover));
    }
    return 0;
  }
  claims::AcquireOpts opts;
  opts.ttl_ms = kPlanHoldMs;
  // A missing process id is recorded as unavailable instead of being left unsaid, and the session
  // identity set below still goes into the claim.
  if (auto pid = claims::open_session_pid())
    opts.pid = *pid;
  else
    opts.pid_unavailable = true;
  opts.identity = claims::Identity{session_id, harness};
  opts.reason = "blueprint session for " + *node_id;
  opts.root = root;
  auto primed = claim_verbs::default_session_witness();
  // `acquire_with_session_witness` takes the witness by address, so it is kept in a named local
  // that lives through the call.
  const claims::SessionWitness witness = primed.first;
  auto out = claims::acquire_with_session_witness(key, holder, opts, &witness);
  if (auto* got = std::get_if<claims::AcquireOutcome::Acquired>(&out.value)) {
    if (a.json) {
      Json r = Json::object();
      r["node_id"] = *node_id;
      r["status"] = "opened";
      r["claim_key"] = key;
      r["holder"] = holder;
      r["harness"] = harness;
      r["session_id"] = session_id;
      r["acquired_at"] = got->record.acquired_at;
      print_json(r);
    } else {
      std_out(fmt::format("opened {} holder={}\n", *node_id, holder));
    }
    return 0;
  }
  // This can be reached even when the earlier status showed the node as free, if another holder
  // got there first. A holder without a process id is printed as `None`.
  if (auto* other = std::get_if<claims::HeldByOther>(&out.value)) {
    err_out(fmt::format("session open: node:{} held by {} (pid={}); no planner started.\n", *node_id, other->holder,
                        other->pid ? std::to_string(*other->pid) : std::string("None")));
    return 1;
  }
  err_out(fmt::format("session open: node:{} could not be claimed: ClaimError: {}.\n", *node_id,
                      std::get<claims::AcquireOutcome::Error>(out.value).message));
  return 3;
}

int run_close(const std::vector<std::string>& words) {
  constexpr std::string_view kHelp = "Usage: jiv backlog session close [OPTIONS] NODE --summary TEXT --launch CMD\n";
  constexpr std::string_view kUsage = "Usage: jiv backlog session close [OPTIONS] NODE\n";
  FrameArgs a;
  if (auto done = parse_frame(words, a, kHelp, true, false)) return *done;
  if (!a.node) {
    err_out(std::string(kUsage) + "\nError: a node argument is required.\n");
    return 2;
  }
  if (!a.summary) {
    err_out(std::string(kUsage) + "\nError: Missing option '--summary'.\n");
    return 2;
  }
  if (!a.launch) {
    err_out(std::string(kUsage) + "\nError: Missing option '--launch'.\n");
    return 2;
  }
  // The summary is only echoed in the output and is not written to the graph. The launch text is
  // echoed too, but its first word also sets the node's dispatch verb further down.
  const std::string summary = trimmed(*a.summary), launch = trimmed(*a.launch);
  if (summary.empty() || launch.empty()) {
    err_out("session close: summary and launch must be non-empty.\n");
    return 2;
  }
  auto identity = eff_identity(a.harness, a.session_id);
  if (!identity) {
    err_out(fmt::format(
        "session close: no ambient identity for {}; pass --harness/--session-id or run inside a session.\n", *a.node));
    return 2;
  }
  const auto& [harness, session_id] = *identity;
  // Naming another live session would end its planning hold: from inside a
  // session, only that session closes its own.
  const std::optional<std::string> ambient = claims::resolve_identity().session_id;
  // Without an ambient session, as in a plain shell, the identity given by flags is accepted.
  if (ambient && !ambient->empty() && *ambient != session_id) {
    err_out(fmt::format(
        "session close: {}:{} is not this session ({}); only that session closes its plan hold here.\n", harness,
        session_id, *ambient));
    return 1;
  }
  const fs::path graph = settings::graph_path();
  auto rows = read_graph(graph);
  if (!rows) {
    err_out(fmt::format("session close: could not read the graph cleanly: {}\n", rows.error()));
    return 3;
  }
  auto node_id = resolve_exact(*rows, *a.node);
  if (!node_id) {
    err_out(fmt::format("session close: no exact node matches '{}'.\n", *a.node));
    return 2;
  }
  const std::string key = "node:" + *node_id;
  const std::string holder = "blueprint-session:" + session_id;
  const auto root = claims_root::claims_root_for(key);
  auto [state, record] = claims::status(key, root);
  const bool free = state == claims::ClaimState::Free;
  // `ours` and `handed` both require that the claim is not free and that a record exists, which is
  // what allows `record->acquired_at` to be read below without another test.
  const bool ours = !free && record && record->holder == holder;
  const std::optional<std::string> handover = own_handover_holder(session_id);
  const bool handed = !free && record && handover && record->holder == *handover;
  std::optional<std::string> started = a.started_at;
  // Without `--started-at`, the start of the plan is taken from the moment the claim was acquired.
  // If someone else holds the node, or nobody does, that time says nothing about this session and
  // the start stays unset.
  if (!started && (ours || handed)) started = stamp_of_ms(record->acquired_at);
  // Taken once so that the stored row and the printed receipt carry the same end.
  const std::string ended = now_utc_stamp();
  Json observed = observe_model(harness, session_id);
  auto opt = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  auto row = graph_keeper::session_row("blueprint", harness, session_id, std::nullopt, opt(started),
                                       std::string_view(ended), observed, std::nullopt);
  if (!row) {
    err_out(fmt::format("session close: {}\n", row.error().message()));
    return 2;
  }
  bool found = false;
  auto wrote = backlog::mutate_single_row(graph, "session_append", [&](Rows& all) -> Result<bool, DbError> {
    const Json* before = graph_store::find_row(all, *node_id);
    Json kept = before ? *before : Json();
    auto [hit, appended] = graph_keeper::session_append(all, *node_id, *row);
    (void)appended;
    found = hit;
    const Json* after = graph_store::find_row(all, *node_id);
    return hit && after && *after != kept;
  });
  if (!wrote) {
    err_out(fmt::format("session close: {}\n", wrote.error().message()));
    return 2;
  }
  // Returning here, or at the failed write above, comes before any release, so the claim is still
  // held and the close can be run again.
  if (!found) {
    err_out(fmt::format("session close: node {} disappeared before close.\n", *node_id));
    return 2;
  }
  Json receipt = Json::object();
  receipt["node_id"] = *node_id;
  receipt["status"] = "closed";
  receipt["phase"] = "blueprint";
  receipt["harness"] = harness;
  receipt["session_id"] = session_id;
  receipt["summary"] = summary;
  receipt["launch"] = launch;
  receipt["ended_at"] = ended;
  // The default for a close that finds no claim to release. `release_into` overwrites it when
  // there is one.
  receipt["claim_released"] = false;
  std::string token;
  // Only the first word matters: `/jiv:x ab-0001` gives the token `/jiv:x`. A launch without
  // blanks is taken whole, and it cannot be empty because that was refused earlier.
  if (auto sp = launch.find_first_of(" \t\n\r\f\v"); sp != std::string::npos)
    token = launch.substr(0, sp);
  else
    token = launch;
  auto verb = provider::parse_verb_token(token);
  // Only a namespaced verb is stored, rebuilt with the `/jiv:` prefix. Any other launch text
  // leaves `dispatch_verb` untouched, with a note, and the close still succeeds.
  if (verb && verb->namespaced) {
    const std::string value = "/jiv:" + std::string(verb->verb);
    // Not reported: the row and the release stand whatever this write does.
    (void)backlog::mutate_single_row(graph, "session_close_verb", [&](Rows& all) -> Result<bool, DbError> {
      for (auto& r : all) {
        if (str_member(r, "id") != node_id) continue;
        // When the value is already in place the callback reports no change.
        if (str_member(r, "dispatch_verb") == std::optional<std::string>(value)) return false;
        r["dispatch_verb"] = value;
        return true;
      }
      return false;
    });
  } else {
    err_out(fmt::format(
        "session close: dispatch_verb not written: launch token '{}' is not a plugin-qualified verb.\n", token));
  }
  // At most one holder is released. The handover from the environment goes first, whatever the
  // status said; next comes the session's own hold, and last the handover found through the
  // registry. If none applies, the claim is left alone.
  if (auto env = env_handover())
    release_into(receipt, key, *env, root);
  else if (ours)
    release_into(receipt, key, holder, root);
  else if (handed)
    release_into(receipt, key, *handover, root);
  if (a.json) {
    print_json(receipt);
  } else {
    std_out(fmt::format("blueprint closed {} ({}:{})\nsummary: {}\nlaunch: {}\n", *node_id, harness, session_id,
                        summary, launch));
  }
  return 0;
}

int run_reap_open(const std::vector<std::string>& words) {
  constexpr std::string_view kHelp =
      "Usage: jiv backlog session reap-open [NODE] --harness NAME --session-id ID [--phase PHASE]\n";
  constexpr std::string_view kUsage = "Usage: jiv backlog session reap-open [NODE]\n";
  FrameArgs a;
  if (auto done = parse_frame(words, a, kHelp, false, true)) return *done;
  // The ambient identity is not used as a fallback here as in the other verbs. The row to reap
  // belongs to some other, dead session, so that session has to be named in full.
  if (!a.harness) {
    err_out(std::string(kUsage) + "\nError: Missing option '--harness'.\n");
    return 2;
  }
  if (!a.session_id) {
    err_out(std::string(kUsage) + "\nError: Missing option '--session-id'.\n");
    return 2;
  }
  const std::string phase = normalize_phase(a.phase.value_or("execute"));
  const std::string harness = trimmed(*a.harness), session_id = trimmed(*a.session_id);
  const fs::path graph = settings::graph_path();
  // Left unset when no node is given. The reap then searches by identity across the nodes, and a
  // successful run returns before the read-back that a named node gets.
  std::optional<std::string> node_id;
  if (a.node) {
    auto rows = read_graph(graph);
    if (!rows) {
      err_out(fmt::format("session reap-open: could not read the graph cleanly: {}\n", rows.error()));
      return 3;
    }
    node_id = resolve_exact(*rows, *a.node);
    if (!node_id) {
      err_out(fmt::format("session reap-open: no exact node matches '{}'.\n", *a.node));
      return 2;
    }
  }
  // Closing a live worker's rows would let its node be dispatched beside it:
  // a session the witness proves live is not reaped.
  if (!harness.empty() && !session_id.empty()) {
    // Not a stored claim: the record exists only to put the question to the witness. It carries no
    // process id, so the answer has to rest on the harness and session id.
    claims::ClaimRecord probe;
    probe.key = "session:" + session_id;
    probe.holder = "session:" + session_id;
    probe.harness = harness;
    probe.session_id = session_id;
    probe.pid_unavailable = true;
    auto primed = claim_verbs::default_session_witness();
    // Only a proven live session stops the reap. Any other answer, including one where nothing
    // could be established, lets it continue on the caller's word that the session is dead.
    if (primed.first(probe).kind == claims::SessionLiveness::Kind::Live) {
      err_out(fmt::format("session reap-open: {}:{} is live; nothing was closed.\n", harness, session_id));
      return 1;
    }
  }
  std::optional<Json> receipt;
  auto wrote = backlog::mutate_single_row(graph, "session_reap_open", [&](Rows& rows) -> Result<bool, DbError> {
    // The whole graph is copied, not one row as in the other verbs, because without a node the
    // reap may touch several.
    Rows before = rows;
    auto got = graph_keeper::session_reap_open(
        rows, node_id ? std::optional<std::string_view>(*node_id) : std::nullopt, phase, harness, session_id,
        std::nullopt);
    if (!got) return Err(DbError::failure(got.error().message()));
    receipt = std::move(*got);
    return rows != before;
  });
  if (!wrote) {
    err_out(fmt::format("session reap-open: {}\n", wrote.error().message()));
    return 2;
  }
  // The receipt is filled only inside the callback, so a mutation that succeeded without a usable
  // answer is caught here before its fields are read.
  if (!receipt || !receipt->is_object()) {
    err_out("session reap-open: the store answered nothing.\n");
    return 2;
  }
  // A missing or non-boolean field reads as false, so an incomplete receipt cannot be reported as
  // a removal or a closing.
  auto flag = [&](const char* k) {
    auto it = receipt->find(k);
    return it != receipt->end() && it->is_boolean() && it->get<bool>();
  };
  const char* removed = flag("row_removed") ? "true" : "false";
  const char* closed = flag("row_closed") ? "true" : "false";
  if (!node_id) {
    if (!flag("found")) {
      err_out("session reap-open: no open row carries that identity on any node.\n");
      return 1;
    }
    if (a.json) {
      print_json(*receipt);
    } else {
      std::vector<std::string> ids;
      if (auto it = receipt->find("node_ids"); it != receipt->end() && it->is_array())
        for (const auto& v : *it)
          if (v.is_string()) ids.push_back(v.get<std::string>());
      std_out(fmt::format("settled {}: row_removed={} row_closed={}\n", fmt::join(ids, ", "), removed, closed));
    }
    return 0;
  }
  // The outcome is judged from the graph as it now stands, not from the receipt. A failure from
  // here on exits with 1 but does not undo the reap that was already written.
  auto back = graph_store::read_rows(graph);
  if (!back) {
    err_out(fmt::format("session reap-open: node {} disappeared on read-back: {}\n", *node_id,
                        back.error().message()));
    return 1;
  }
  const Json* row = graph_store::find_row(*back, *node_id);
  if (!row) {
    err_out(fmt::format("session reap-open: node {} disappeared on read-back.\n", *node_id));
    return 1;
  }
  // The open-row test takes one phase at a time, so `all` has to be spelled out. A phase missing
  // from this list would not be checked after a reap of `all`.
  static const char* kAll[] = {"think", "blueprint", "execute", "review", "ship"};
  std::vector<std::string> phases;
  if (phase == "all")
    phases.assign(std::begin(kAll), std::end(kAll));
  else
    phases.push_back(phase);
  // Only rows with this exact harness and session id count. Open rows of other sessions may
  // remain, and they appear in the `remaining_open_do` figure instead of failing the check.
  bool matching_open = false;
  if (auto s = row->find("sessions"); s != row->end() && s->is_array())
    for (const auto& r : *s)
      for (const auto& p : phases)
        if (graph_store::is_open_phase_row(r, p) && str_member(r, "harness") == std::optional<std::string>(harness) &&
            str_member(r, "session_id") == std::optional<std::string>(session_id))
          matching_open = true;
  auto settlement = graph_keeper::reap_settlement_state(*row);
  std::string status = str_member(*row, "status").value_or("");
  // An open row of this session always means not settled. Beyond that, an unsettled state is
  // accepted if `held` agrees with the status: held with `in_progress` passes, since other work
  // may still hold the node, while not held with `in_progress` fails.
  bool settled = settlement.settled ? !matching_open
                                    : !matching_open && settlement.held == (status == "in_progress");
  if (!settled) {
    err_out(fmt::format(
        "session reap-open: read-back did not settle {} (matching_open={}, status={}, remaining_open_do={}).\n",
        *node_id, matching_open, text::debug_quoted(status, text::QuoteReach::NonPrintable),
        settlement.open_execute));
    return 1;
  }
  if (a.json) {
    (*receipt)["node_id"] = *node_id;
    (*receipt)["settled"] = true;
    // A node without a status gives null in the JSON receipt, whereas the plain text line prints
    // an empty value.
    auto st = row->find("status");
    (*receipt)["status_after"] = st != row->end() ? *st : Json(nullptr);
    (*receipt)["remaining_open_do"] = settlement.open_execute;
    print_json(*receipt);
  } else {
    std_out(fmt::format("settled {}: row_removed={} row_closed={} status={} remaining_open_do={}\n", *node_id,
                        removed, closed, status, settlement.open_execute));
  }
  return 0;
}

}  // namespace jiv::backlog::session_cli
