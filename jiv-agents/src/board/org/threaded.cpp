/*
 * Runs the sources of one board read side by side and gathers their results into one
 * `ThreadedReads`. The worked and pull request threads start first; the calling thread then waits
 * for the worked rows, because their node ids and tokens feed the ready selection and the truth
 * probe, and starts the rest afterwards. A source without time left gets the shared not-read
 * result, and a reader that fails yields an error text instead of ending the read. The threads
 * share `in` by reference while the caller adds probe tokens to it. The needs collection and the
 * default probe are process-wide function pointers, to be set before a read that uses them.
 */
#include "board/org/threaded.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backlog/ready/config_int.h"
#include "backlog/ready/select.h"
#include "backlog/worked/worked.h"
#include "board/budget/run.h"
#include "board/org/held.h"
#include "board/org/worked.h"
#include "board/pr_reads/pr_reads.h"
#include "claims/store/lease.h"
#include "home/paths/paths.h"

namespace jiv::org_board {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

// One reader on a thread of its own. A reader whose thread could not be started
// or that ended by an exception has no result, which its caller reads as the
// reader's failure; the board read goes on either way.
template <class T>
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Joining here keeps references captured by the reader's function valid on every way out of the
  // caller, provided what they refer to is declared before the reader.
  ~Reader() { join(); }

  template <class F>
  void start(F f) {
    // Set before the thread is created, so a thread that could not start still counts as started
    // with an empty slot. The caller then reports a failure rather than a source that was not
    // read.
    started_ = true;
    slot_ = std::make_shared<std::optional<T>>();
    try {
      thread_ = std::thread([slot = slot_, f = std::move(f)]() mutable {
        try {
          *slot = f();
        } catch (...) {
        }
      });
    } catch (...) {
    }
  }
  bool started() const { return started_; }
  /// The reader's result; none when it failed.
  std::optional<T> wait() {
    join();
    // The join has already ordered the thread's write before this read, so the slot needs no lock.
    // The result is moved out, so call this once per reader.
    return slot_ ? std::move(*slot_) : std::nullopt;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool started_ = false;
  std::shared_ptr<std::optional<T>> slot_;
  std::thread thread_;
};

using WorkedResult = Result<std::vector<Json>, std::string>;

// The worked read's one-way channel. The side thread holds its own share, so
// an answer that comes after the board returned lands here and goes nowhere.
struct WorkedChannel {
  std::mutex m;
  std::condition_variable cv;
  std::optional<WorkedResult> value;
  // Tells that the side thread is finished, with or without a value; waiting on `value` alone
  // would sleep until the deadline when the read threw.
  bool closed = false;
};

// An unset deadline counts as no time left, so a true result also means that the optional may be
// dereferenced.
bool time_left(const std::optional<BoardClock::time_point>& deadline) {
  return deadline && BoardClock::now() < *deadline;
}

// Gives the worked rows until their deadline on a detached thread, since the call cannot be
// interrupted from here. At the deadline the wait ends and the thread is left to finish by itself.
SourceRead worked_read(const ThreadedInputs& in, const SourceRead& not_read) {
  if (!time_left(in.worked)) return not_read;
  const auto left = *in.worked - BoardClock::now();
  auto ch = std::make_shared<WorkedChannel>();
  try {
    // Everything is captured by value because this thread may outlive `in` and the whole board
    // read.
    std::thread([ch, rows = in.worked_rows]() {
      std::optional<WorkedResult> got;
      try {
        got = rows ? rows() : backlog::worked::json_rows();
      } catch (...) {
      }
      std::lock_guard lock(ch->m);
      ch->value = std::move(got);
      ch->closed = true;
      ch->cv.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(ch->m);
    // No thread will ever signal, so the channel is closed here and the wait below returns at
    // once.
    ch->closed = true;
  }
  std::unique_lock lock(ch->m);
  // The predicate covers spurious wakeups and an answer that landed before the wait began.
  ch->cv.wait_until(lock, *in.worked, [&] { return ch->closed; });
  if (ch->value) {
    if (*ch->value) return SourceRead::read(Json(**ch->value));
    return SourceRead::failed("worked: " + ch->value->error());
  }
  return SourceRead::failed(
      fmt::format("worked: killed at its {:.1f}s slice of the board budget; the source did not fail",
                  std::chrono::duration<double>(left).count()));
}

struct WorkedOut {
  SourceRead worked, undispatched;
};

struct PrOut {
  SourceRead prs, pr_nodes, pr_gates;
  std::vector<std::string> notes;
  bool capped = false;
};

// Lists the pull requests first, then reads the merge gates of just the numbers found in that
// listing. Rows without a usable integer `number` get no gate read but stay in the listing.
PrOut pr_read(const ThreadedInputs& in, const SourceRead& not_read) {
  PrOut out;
  if (!time_left(in.prs)) {
    out.prs = out.pr_nodes = out.pr_gates = not_read;
    // Nothing was listed, so the listing must not pass for a complete one.
    out.capped = true;
    return out;
  }
  auto listed = pr_reads::read_prs(in.project, *in.prs, in.max_pr_reads, *in.graph_rows);
  std::vector<std::int64_t> numbers;
  if (listed.mergeable.value && listed.mergeable.value->is_array())
    for (const auto& row : *listed.mergeable.value) {
      if (!row.is_object()) continue;
      auto n = row.find("number");
      if (n == row.end() || !n->is_number_integer()) continue;
      // A larger unsigned number would turn negative in the signed list.
      if (n->is_number_unsigned() && n->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
      numbers.push_back(n->get<std::int64_t>());
    }
  auto gates = pr_reads::read_pr_gates(in.project, numbers, in.pr_gates);
  out.prs = std::move(listed.mergeable);
  out.pr_nodes = std::move(listed.bound_nodes);
  out.pr_gates = std::move(gates.gates);
  out.notes = std::move(listed.notes);
  out.notes.insert(out.notes.end(), gates.notes.begin(), gates.notes.end());
  // The cap is recognised by the words "hit its" in a note, from the listing or the gates alike;
  // rewording those notes changes this flag.
  out.capped = std::any_of(out.notes.begin(), out.notes.end(),
                           [](const std::string& n) { return n.find("hit its") != std::string::npos; });
  return out;
}

// Selects ready nodes from the graph rows, treating as live both the claimed nodes and those in
// `worked_ids`. Unreadable claims fail the source, because selecting without them could offer a
// node that is already held.
SourceRead ready_read(const ThreadedInputs& in, const std::set<std::string>& worked_ids, const SourceRead& not_read) {
  if (!time_left(in.ready)) return not_read;
  // `graph_rows` points to an optional: the pointer is set by `read_threaded_sources`, while the
  // optional is empty when there are no rows.
  if (!*in.graph_rows) return SourceRead::failed("graph unreadable: no entries for ready selection");
  auto listed = jiv::claims::list_strict("node:");
  if (!listed) return SourceRead::failed("claims unreadable: " + listed.error());
  backlog_ready::ReadyOpts opts;
  for (const auto& r : *listed)
    if (r.key.starts_with("node:")) opts.live_claims.insert(r.key.substr(5));
  opts.live_claims.insert(worked_ids.begin(), worked_ids.end());
  if (auto root = paths::canonical_repo_root(in.project)) opts.cwd = root->string();
  // A missing, zero or negative setting leaves the default of `ReadyOpts` in place.
  if (auto days = backlog_ready::backlog_config_int(in.project / ".jiv", "staleness_days"); days && *days > 0)
    opts.staleness_days = *days;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  opts.now_ms = ms > 0 ? ms : 0;
  opts.all_projects = true;
  auto reply = backlog_ready::select(**in.graph_rows, opts);
  if (!reply) return SourceRead::failed("ready: parent scope did not resolve");
  return SourceRead::read(Json(std::move(reply->rows)));
}

SourceRead outstanding_read(const ThreadedInputs& in, const SourceRead& not_read) {
  if (!time_left(in.outstanding)) return not_read;
  auto argv = budget::jiv_py_cmd();
  argv.insert(argv.end(), {"inbox", "outstanding", "--json"});
  // The time left is computed again here, so the command gets only what remains of its slice.
  return budget::run_json(std::move(argv), in.project, *in.outstanding - BoardClock::now());
}

std::atomic<NeedsCollect> g_needs_collect{nullptr};

SourceRead needs_read(const ThreadedInputs& in, const SourceRead& not_read) {
  if (!time_left(in.needs)) return not_read;
  const NeedsCollect collect = g_needs_collect.load();
  if (collect == nullptr) return SourceRead::failed("needs: no needs collection is wired into this program");
  const auto home = paths::AgentsHome::from_env();
  auto defaults = default_needs_sources(home.path());
  const fs::path own = in.project / ".jiv" / "events.jsonl";
  // The first default is relative to the working directory; it is replaced so that the project's
  // own journal is read wherever the program was started. This relies on the order in
  // `default_needs_sources`.
  defaults.journals[0] = own;
  if (auto root = paths::canonical_repo_root(in.project)) {
    const fs::path theirs = *root / ".jiv" / "events.jsonl";
    // Adds the canonical root's journal only when its path is new, so that in a checkout that is
    // itself the root the journal is not listed twice.
    if (theirs != own && std::find(defaults.journals.begin(), defaults.journals.end(), theirs) == defaults.journals.end())
      defaults.journals.push_back(theirs);
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Looks back 86400 seconds, one day; a clock earlier than that gives 0 instead of wrapping.
  const std::uint64_t since = now > 86400 ? static_cast<std::uint64_t>(now - 86400) : 0;
  Json rows = collect(home.path(), defaults.journals, defaults.ledger, since, 2, in.project);
  return SourceRead::read(rows.is_array() ? std::move(rows) : Json::array());
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The program's batch probe of session truth, installed once at start.
std::atomic<truth_record::BatchProbe> g_truth_probe{nullptr};

}  // namespace

void set_truth_probe(truth_record::BatchProbe probe) { g_truth_probe.store(probe); }

void set_needs_collect(NeedsCollect collect) { g_needs_collect.store(collect); }

// Only the parent directory of `journal` matters: "a/b/x.jsonl" gives "a/b/events.jsonl",
// "a/b/questions.jsonl" and "a/b/ledger.json". A bare file name has no parent and falls back to
// ".jiv".
NeedsSources default_needs_sources(const fs::path& journal) {
  fs::path dir = journal.parent_path();
  if (dir.empty()) dir = ".jiv";
  return NeedsSources{{fs::path(".jiv") / "events.jsonl", dir / "events.jsonl", dir / "questions.jsonl"},
                      dir / "ledger.json"};
}

// Cuts at the first colon only, so "a:b:c" becomes "b:c"; a token without a colon is returned
// whole.
std::string probe_id(const std::string& token) {
  const auto colon = token.find(':');
  return colon == std::string::npos ? token : token.substr(colon + 1);
}

ThreadedReads read_threaded_sources(ThreadedInputs& in, Json& sources) {
  // Static because `in` keeps pointing at these fallbacks after the call returns.
  static const std::optional<std::vector<Json>> kNoRows;
  static const SourceRead kNoClaims = SourceRead::failed("claims not read");
  if (!in.graph_rows) in.graph_rows = &kNoRows;
  if (!in.claims) in.claims = &kNoClaims;
  // Declared before the readers, which capture it by reference: their destructors join before it
  // is destroyed.
  const SourceRead not_read = SourceRead::failed(in.not_read_text, true);
  const auto panicked = [](const char* text) { return SourceRead::failed(text); };
  ThreadedReads out;

  // 1-2. The worked rows (with the undispatched nodes that rest on them) and the pull requests.
  Reader<WorkedOut> worked_reader;
  if (in.worked)
    worked_reader.start([&in, &not_read] {
      WorkedOut w{worked_read(in, not_read), not_read};
      // The time is checked after the worked read, which may have used it up; `undispatched` then
      // stays not-read.
      if (time_left(in.undispatched)) w.undispatched = undispatched_from_board(*in.graph_rows, *in.claims, w.worked);
      return w;
    });
  Reader<PrOut> pr_reader;
  if (in.prs) pr_reader.start([&in, &not_read] { return pr_read(in, not_read); });

  // 3-6. Wait for the worked rows: the ready reader and the probe need them.
  SourceRead undispatched = not_read;
  out.worked = not_read;
  if (worked_reader.started()) {
    if (auto w = worked_reader.wait()) {
      out.worked = std::move(w->worked);
      undispatched = std::move(w->undispatched);
    } else {
      out.worked = panicked("worked: reader panicked");
      undispatched = panicked("undispatched: reader panicked");
    }
  }
  sources["worked"] = source_entry(out.worked, false);
  const auto worked_ids = worked_node_ids(out.worked);
  if (out.worked.value && out.worked.value->is_array())
    for (const auto& t : enrich_worked_rows(*out.worked.value, in.driver_tokens)) add_once(in.probe_tokens, t);

  // 7-10. The readers that need nothing of the others.
  Reader<SourceRead> ready_reader, outstanding_reader, needs_reader;
  Reader<truth_record::ProbeResult> probe_reader;
  if (in.ready) ready_reader.start([&in, worked_ids, &not_read] { return ready_read(in, worked_ids, not_read); });
  if (in.outstanding) outstanding_reader.start([&in, &not_read] { return outstanding_read(in, not_read); });
  std::vector<std::string> ids;
  for (const auto& t : in.probe_tokens) ids.push_back(probe_id(t));
  // Loaded once, so the test for a wired probe and the later call see the same pointer. A probe
  // given in `in` takes precedence over it.
  const auto installed = g_truth_probe.load();
  const bool probe_wired = in.truth_probe || installed != nullptr;
  if (in.probe && !ids.empty() && probe_wired)
    probe_reader.start([&in, ids, installed] {
      const truth_record::Deadline d = in.probe;
      return in.truth_probe ? in.truth_probe(ids, d) : installed(ids, d);
    });
  if (in.needs) needs_reader.start([&in, &not_read] { return needs_read(in, not_read); });

  // 11-12. The pull requests.
  if (pr_reader.started()) {
    if (auto p = pr_reader.wait()) {
      out.prs = std::move(p->prs);
      out.pr_nodes = std::move(p->pr_nodes);
      out.pr_gates = std::move(p->pr_gates);
      out.pr_notes = std::move(p->notes);
      out.pr_listing_capped = p->capped;
    } else {
      out.prs = panicked("prs: reader panicked");
      out.pr_nodes = panicked("undriven_pr: reader panicked");
      out.pr_gates = panicked("merge gate: reader panicked");
    }
  } else {
    out.prs = out.pr_nodes = out.pr_gates = not_read;
    out.pr_listing_capped = true;
  }
  sources["pr_gate"] = source_entry(out.pr_gates, false);

  // 13-15.
  auto joined = [&](Reader<SourceRead>& r, const char* failure) {
    if (!r.started()) return not_read;
    auto got = r.wait();
    return got ? std::move(*got) : panicked(failure);
  };
  out.ready = joined(ready_reader, "ready: reader panicked");
  out.outstanding = joined(outstanding_reader, "outstanding: reader panicked");
  // A successful read that carries no document counts as an empty object, so later code need not
  // tell the two apart.
  if (!out.outstanding.error && (!out.outstanding.value || out.outstanding.value->is_null()))
    out.outstanding = SourceRead::read(Json::object());
  out.needs = joined(needs_reader, "needs: reader panicked");

  // 16. The holders' session truth.
  if (in.probe && !ids.empty() && !probe_wired) {
    out.holder_activity_error = "truth probe: no session truth probe is wired into this program";
  } else if (!probe_reader.started()) {
    // With no ids there was nothing to probe, so no error is set; with ids, the probe had no
    // deadline and is reported as over budget.
    if (!ids.empty()) {
      out.holder_activity_error = in.not_read_text;
      out.holder_activity_over_budget = true;
    }
  } else if (auto p = probe_reader.wait()) {
    // Only a timeout without a single answer is an error; a truncated batch with some answers
    // keeps those and reports nothing.
    if (p->truncated && p->truth.empty()) {
      out.holder_activity_error = fmt::format("truth probe: batch of {} handles timed out", in.probe_tokens.size());
      out.holder_activity_over_budget = true;
    } else {
      for (auto& [id, probe] : p->truth) out.holder_activity.emplace(id, std::move(probe));
    }
  } else {
    out.holder_activity_error = "truth probe: reader panicked";
  }

  // 17-18. The undispatched rows, then the rows a hold keeps back.
  sources["undispatched"] = source_entry(undispatched, false);
  auto [ready, question_held] = partition_question_held(out.ready, in.held);
  auto [kept, dispatch_held] = partition_dispatch_held(undispatched, *in.graph_rows);
  out.ready = std::move(ready);
  out.undispatched_rows = std::move(kept);
  // Joins both kinds of held rows, those from ready first; the `held` entry appears only when
  // there is at least one.
  question_held.insert(question_held.end(), dispatch_held.begin(), dispatch_held.end());
  if (!question_held.empty()) sources["held"] = held_entry(question_held);
  return out;
}

}  // namespace jiv::org_board
