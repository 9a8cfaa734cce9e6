/*
 * Finds the session that a harness recorded for one workdir within a time window, and reports its
 * id, last named model and token totals. The three readers share one pattern: the newest candidate
 * in the window whose recorded directory equals the workdir wins. The Claude and jivane readers
 * walk files two levels below a root and go by modification time, while the OpenCode reader
 * queries SQLite stores and goes by the session's update time. The Claude reader adds up tokens
 * while it chooses; the other two choose first and then read the winner. No candidate gives
 * nullopt, whereas a session without countable usage gives an observation with usage left unset.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "base/text/text.h"
#include "drivers/jivane/transcript.h"
#include "drivers/opencode/opencode_transcript.h"
#include "evals/eval_attempt/eval_attempt.h"
#include "evals/eval_attempt/internal/reads.h"
#include "os/safe_read/safe_read.h"
#include "session/context_window/context_window.h"

namespace jiv::eval_attempt {

namespace fs = std::filesystem;

using internal::member;
using internal::string_of;

namespace {

constexpr double kSlack = 300.0;
// A transcript line longer than this is passed over rather than held.
constexpr std::size_t kLineCap = 64 * safe_read::kMiB;

// Both bounds are inclusive and widened by the slack: a start of 1000 and an end of 2000 accept
// times from 700 to 2300.
bool in_window(double t, double start, double end) { return t <= end + kSlack && t + kSlack >= start; }

// Keeps the fraction of a second, so two files written within the same second can still be
// ordered. A file that is gone by now gives nullopt and is skipped.
std::optional<double> mtime_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Accepts integers of zero or more. Negative numbers, fractions, strings and a missing member give
// nullopt, so a caller can tell an unusable count from a real 0.
std::optional<std::uint64_t> count(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t count_or_zero(const Json* v) { return count(v).value_or(0); }

// The files one level inside each directory of `root`: the two-level walk both
// file readers make. Unlistable directories are passed over.
template <class Fn>
void walk_two_levels(const fs::path& root, Fn&& fn) {
  std::error_code ec;
  fs::directory_iterator top(root, ec);
  if (ec) return;
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) return;
    // Separate from the outer error code, so a directory that cannot be listed does not end the
    // whole walk.
    std::error_code de;
    fs::directory_iterator inner(top->path(), de);
    // A plain file directly under the root ends up here too, since it cannot be opened as a
    // directory.
    if (de) continue;
    for (; inner != fs::directory_iterator(); inner.increment(de)) {
      if (de) break;
      // Entries are handed over unfiltered and in no particular order, subdirectories included.
      // The callback must check the name and compare times itself.
      fn(inner->path());
    }
  }
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, SqliteCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Each row of `sql` with ?1 bound to `arg`; a store or statement that fails is passed over.
template <class Fn>
void each_row(const fs::path& store, const char* sql, const std::string& arg, Fn&& fn) {
  auto opened = opencode_transcript::open_read_only(store);
  if (!opened) return;
  // Takes ownership of the handle, so each return below closes it.
  Db db(*opened);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return;
  }
  // Declared after the connection and therefore destroyed before it; SQLite refuses to close a
  // connection that still has an open statement.
  Stmt stmt(raw);
  sqlite3_bind_text(stmt.get(), 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) fn(stmt.get());
}

// The text is fetched before its byte count, because fetching may convert the value and change its
// length. SQL NULL becomes an empty string.
std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

}  // namespace

// The keys are added in the order in which the tests compare them as text.
Json usage_json(const UsageTotals& usage) {
  Json j = Json::object();
  j["input"] = usage.input;
  j["output"] = usage.output;
  j["cache_read"] = usage.cache_read;
  j["cache_write"] = usage.cache_write;
  return j;
}

// The directory may appear on a later line than the first usage, so a candidate is read to its end
// and its tokens are gathered before it is known to match.
std::optional<AttemptObservation> observe_claude(const fs::path& projects_root, const std::string& workdir,
                                                 double start, double end) {
  // A candidate with its running results, so the winner need not be read a second time.
  struct Kept {
    fs::path path;
    double mtime = 0;
    std::optional<std::string> model;
    std::optional<UsageTotals> usage;
  };
  std::optional<Kept> best;
  walk_two_levels(projects_root, [&](const fs::path& file) {
    const std::string name = file.filename().string();
    if (!text::valid_utf8(name) || !name.ends_with(".jsonl")) return;
    // The 6 is the length of ".jsonl". "s.two.jsonl" leaves "s.two", which has a dot and is
    // refused.
    if (name.substr(0, name.size() - 6).find('.') != std::string::npos) return;
    const auto mtime = mtime_of(file);
    if (!mtime || !in_window(*mtime, start, end)) return;
    // Comes before the file is opened, so a file no newer than the present best costs no read. Of
    // two equal times the first one met stays.
    if (best && *mtime <= best->mtime) return;
    Kept k{file, *mtime, std::nullopt, std::nullopt};
    bool matched = false;
    (void)safe_read::each_line(file, kLineCap, [&](std::string_view raw) {
      // Returning true moves on to the next line, so a damaged line costs no more than itself.
      if (!text::valid_utf8(raw)) return true;
      auto line = json_text::parse(text::trim(raw));
      if (!line) return true;
      // One matching line is enough for the file; later lines with another directory do not undo
      // it.
      if (!matched) matched = string_of(member(*line, "cwd")) == workdir;
      auto record = context_window::parse_usage_record(*line);
      if (!record) return true;
      if (!record->model.empty() && record->model != "<synthetic>") k.model = record->model;
      // Both dereferences rely on parse_usage_record having accepted the line, which must mean
      // that message and usage are present.
      const Json* usage = member(*member(*line, "message"), "usage");
      // Without a usable output count the whole record is left out of the totals, its input tokens
      // too.
      if (auto out = count(member(*usage, "output_tokens"))) {
        if (!k.usage) k.usage = UsageTotals{};
        k.usage->input += record->input_tokens;
        k.usage->output += *out;
        k.usage->cache_read += record->cache_read_input_tokens;
        k.usage->cache_write += record->cache_creation_input_tokens;
      }
      return true;
    });
    // A newer file that does not match must leave the earlier best in place.
    if (matched) best = std::move(k);
  });
  if (!best) return std::nullopt;
  const std::string name = best->path.filename().string();
  AttemptObservation o;
  o.session_id = name.substr(0, name.size() - 6);
  o.model = best->model;
  if (best->usage) o.usage = usage_json(*best->usage);
  o.harness = "claude";
  o.usage_source = "claude-transcript";
  return o;
}

std::optional<AttemptObservation> observe_opencode(const std::vector<fs::path>& stores, const std::string& workdir,
                                                   double start, double end) {
  if (stores.empty()) return std::nullopt;
  std::optional<std::pair<std::string, std::int64_t>> chosen;
  for (const auto& store : stores)
    each_row(store, "SELECT id, time_updated FROM session WHERE directory = ?1 AND parent_id IS NULL", workdir,
             [&](sqlite3_stmt* s) {
               // A negative time counts as 0, and so does SQL NULL, which SQLite reads as the
               // integer 0.
               const std::int64_t t = std::max<std::int64_t>(0, sqlite3_column_int64(s, 1));
               if (!in_window(static_cast<double>(t) / 1000.0, start, end)) return;
               // Strictly later, so on a tie the session met first stays, and with it the store
               // listed first.
               if (!chosen || t > chosen->second) chosen = std::pair{column_text(s, 0), t};
             });
  if (!chosen) return std::nullopt;
  std::optional<std::string> model;
  std::optional<UsageTotals> usage;
  // Messages are ordered by time within a store, not across stores: the last model named in the
  // last store that names one is kept.
  for (const auto& store : stores)
    each_row(store, "SELECT data FROM message WHERE session_id = ?1 ORDER BY time_created", chosen->first,
             [&](sqlite3_stmt* s) {
               auto data = json_text::parse(column_text(s, 0));
               if (!data || string_of(member(*data, "role")) != "assistant") return;
               if (auto id = string_of(member(*data, "modelID"))) {
                 auto provider = string_of(member(*data, "providerID"));
                 // Provider "openrouter" and id "qwen3-coder" give "openrouter/qwen3-coder";
                 // without a provider the bare id stands.
                 model = provider ? *provider + "/" + *id : *id;
               }
               const Json* tokens = member(*data, "tokens");
               if (tokens == nullptr) return;
               auto in = count(member(*tokens, "input"));
               auto out = count(member(*tokens, "output"));
               // Input and output must both be usable; reasoning and the cache counts may be
               // absent and then count as 0.
               if (!in || !out) return;
               if (!usage) usage = UsageTotals{};
               usage->input += *in;
               usage->output += *out + count_or_zero(member(*tokens, "reasoning"));
               if (const Json* cache = member(*tokens, "cache")) {
                 usage->cache_read += count_or_zero(member(*cache, "read"));
                 usage->cache_write += count_or_zero(member(*cache, "write"));
               }
             });
  AttemptObservation o;
  o.session_id = chosen->first;
  o.model = model;
  if (usage) o.usage = usage_json(*usage);
  o.harness = "opencode";
  o.usage_source = "opencode-store";
  return o;
}

std::optional<AttemptObservation> observe_jivane(const fs::path& sessions_root, const std::string& workdir,
                                                 double start, double end) {
  std::optional<std::pair<fs::path, double>> best;
  walk_two_levels(sessions_root, [&](const fs::path& file) {
    // Looks at the last extension alone, so unlike in the Claude reader a name such as "a.b.jsonl"
    // is accepted.
    if (file.extension() != ".jsonl") return;
    const auto mtime = mtime_of(file);
    if (!mtime || !in_window(*mtime, start, end)) return;
    if (best && *mtime <= best->second) return;
    std::ifstream in(file, std::ios::binary);
    std::string first;
    if (!in || !std::getline(in, first)) return;
    // A line ending of CR LF leaves the CR behind after getline.
    if (!first.empty() && first.back() == '\r') first.pop_back();
    auto header = json_text::parse(first);
    if (!header) return;
    const Json* data = member(*header, "data");
    if (data != nullptr && string_of(member(*data, "cwd")) == workdir) best = std::pair{file, *mtime};
  });
  if (!best) return std::nullopt;
  auto records = jivane_transcript::read_records(best->first);
  // The chosen file is final: if it cannot be read, no older one is tried. The check for empty
  // also guards front() below.
  if (!records || records->empty()) return std::nullopt;
  AttemptObservation o;
  if (const Json* data = member(records->front(), "data"))
    o.session_id = string_of(member(*data, "session_id")).value_or("");
  std::optional<UsageTotals> usage;
  for (const auto& r : *records) {
    const auto type = string_of(member(r, "type"));
    const Json* data = member(r, "data");
    if (type == "usage") {
      // Set before the data is checked, so a usage record without data still gives totals of zero
      // instead of no usage.
      if (!usage) usage = UsageTotals{};
      if (data == nullptr) continue;
      usage->input += count_or_zero(member(*data, "input_tokens"));
      usage->output += count_or_zero(member(*data, "output_tokens"));
      usage->cache_read += count_or_zero(member(*data, "cache_read_tokens"));
      usage->cache_write += count_or_zero(member(*data, "cache_write_tokens"));
    } else if (type == "model_response" && data != nullptr) {
      if (auto m = string_of(member(*data, "reported_model"))) o.model = *m;
    }
  }
  if (usage) o.usage = usage_json(*usage);
  o.harness = "jivane";
  o.usage_source = "jivane-transcript";
  return o;
}

}  // namespace jiv::eval_attempt
