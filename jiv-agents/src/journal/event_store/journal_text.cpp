#include "journal/event_store/journal_text.h"
#include "base/json_text/equal.h"
#include "journal/event_store/internal/process_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/import.h"
#include "journal/event_store/internal/read_snapshot.h"
#include "journal/event_store/observation.h"

namespace jiv::event_store {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

std::string text_shown(const fs::path& p) { return p.string(); }

std::string text_lossy(std::string_view s) { return text::valid_utf8(s) ? std::string(s) : text::utf8_lossy(s); }

std::string text_compact(const Json& v) { return json_text::compact_dumps(v, /*ensure_ascii=*/false); }

const std::string* str_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool true_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

const Json* data_of(const Json& v) {
  if (!v.is_object()) return nullptr;
  auto it = v.find("data");
  return it != v.end() ? &*it : nullptr;
}

// Every quoted value following a "type" key in the raw line, escapes left as
// they are: cheap enough to run on every tail line before hashing it.
std::vector<std::string_view> type_values(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view kKey = "\"type\"";
  for (std::size_t at = s.find(kKey); at != std::string_view::npos; at = s.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    auto blanks = [&] {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    blanks();
    if (i >= s.size() || s[i] != ':') continue;
    ++i;
    blanks();
    if (i >= s.size() || s[i] != '"') continue;
    std::size_t begin = ++i;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    if (i >= s.size()) continue;
    out.push_back(s.substr(begin, i - begin));
  }
  return out;
}

// Where the part of the live journal the store has not seen begins.
std::uint64_t tail_start(store_conn::Conn& c, const fs::path& live) {
  struct stat st {};
  if (::stat(live.c_str(), &st) != 0) return 0;
  auto look = c.prepare("SELECT head_hash, \"offset\" FROM ingest_cursor WHERE dev = ?1 AND ino = ?2");
  if (!look) return 0;
  look->bind(1, static_cast<std::int64_t>(st.st_dev)).bind(2, static_cast<std::int64_t>(st.st_ino));
  auto row = look->step();
  if (!row || !*row) return 0;
  auto stored = look->col_blob(0);
  std::int64_t offset = look->col_int(1);
  auto head = read_head_hash(live);
  if (!head || stored.size() != head->size() || !std::equal(head->begin(), head->end(), stored.begin())) return 0;
  if (offset < 0 || offset > static_cast<std::int64_t>(st.st_size)) return 0;
  return static_cast<std::uint64_t>(offset);
}

}  // namespace

void set_journal_text_hook(std::function<void()> hook) { internal::journal_text_hook() = std::move(hook); }

Result<std::string, safe_read::ReadError> read_range(const fs::path& path, std::uint64_t offset) {
  return safe_read::read_regular_span(path, offset, safe_read::kStoreDocCap);
}

std::string row_line(const EventRow& row, bool annotate) {
  if (!annotate) return row.line;
  auto v = json_text::parse(row.line);
  if (!v) return row.line;
  if (v->is_object()) {
    (*v)["_store_seq"] = row.seq;
    (*v)["_history_only"] = row.history_only;
    if (row.recovery_batch) (*v)["_recovery_batch"] = *row.recovery_batch;
  }
  return text_compact(*v);
}

Result<std::string, StoreError> journal_text_checked(const fs::path& journal, const EventQuery& q, ThenWrite then) {
  const fs::path live = live_journal(journal);
  JIV_ASSIGN_OR_RETURN(const fs::path store, try_store_path(live));

  std::error_code ec;
  if (!fs::is_regular_file(store, ec)) {
    // No store yet: the raw file is all there is, every type of it.
    const fs::path file = fs::is_regular_file(journal, ec) ? journal : live;
    auto r = safe_read::read_regular(file, safe_read::kStoreDocCap);
    if (!r) {
      if (r.error().kind == safe_read::ReadError::Kind::missing) return std::string();
      return Err(StoreError{r.error().message()});
    }
    return text_lossy(*r);
  }

  JIV_ASSIGN_OR_RETURN(auto c, open_read(store, then));
  // One read snapshot for the rows, the cursor and every tail check: an
  // import committing between them would otherwise move the cursor past
  // lines the rows did not hold yet, and they would be in neither part.
  if (auto r = c.exec("BEGIN"); !r) return Err(StoreError{text_shown(store) + ": " + r.error().message()});
  const internal::EndRead end_read{c};
  auto history = has_recovery_history(c);
  if (!history) return Err(StoreError{history.error().message()});

  std::string out;
  // The store's size bounds the stored lines' bytes closely enough that the
  // text seldom grows by copying; pages of it never written are never touched.
  // A large store with few rows wanted reserves no more than kReserveCap.
  constexpr std::uintmax_t kReserveCap = 64u << 20;
  if (auto size = fs::file_size(store, ec); !ec) out.reserve(static_cast<std::size_t>(std::min(size, kReserveCap)));
  {
    BuiltSql built = q.build_sql(*history);
    auto st = c.prepare(built.sql);
    if (!st) return Err(StoreError{text_shown(store) + ": " + st.error().message()});
    bind_params(*st, built.params);
    while (true) {
      auto more = st->step();
      if (!more) return Err(StoreError{text_shown(store) + ": " + more.error().message(), more.error().busy()});
      if (!*more) break;
      if (!*history) {
        // Without a recovery history a row's line is all the text holds, so it
        // is the only column copied (every column is still checked, so a
        // damaged row fails the read as the decoding would).
        if (auto ok = check_event_row(*st); !ok)
          return Err(StoreError{text_shown(store) + ": " + ok.error().message()});
        out += st->col_view(8);
        out += '\n';
        continue;
      }
      auto row = decode_event_row(*st);
      if (!row) return Err(StoreError{text_shown(store) + ": " + row.error().message()});
      out += row_line(*row, *history);
      out += '\n';
    }
  }

  if (const auto& hook = internal::journal_text_hook()) hook();

  auto check = c.prepare(
      "SELECT EXISTS(SELECT 1 FROM events WHERE row_hash = ?1)\n"
      "    OR EXISTS(SELECT 1 FROM event_observation_pending WHERE row_hash = ?1)");
  if (!check) return Err(StoreError{text_shown(store) + ": " + check.error().message()});

  auto tail = read_range(live, tail_start(c, live));
  if (!tail) {
    if (tail.error().kind != safe_read::ReadError::Kind::missing) return Err(StoreError{tail.error().message()});
    return out;
  }
  const std::string& bytes = *tail;
  const std::size_t last_nl = bytes.rfind('\n');
  if (last_nl == std::string::npos) return out;

  const std::vector<std::string> types =
      q.types.empty() ? std::vector<std::string>{} : query_types_with_aliases(q.types);
  const bool wants_untyped = std::find(q.types.begin(), q.types.end(), std::string()) != q.types.end();
  // The stored rows answer a session through its column (the data's
  // "session_id" text). A tail line without an escape writes every string as
  // its bytes, so one missing the quoted session id cannot be that session's;
  // it is passed over before the hash and the checks every other line costs.
  const std::optional<std::string> quoted_session =
      q.session_id ? std::optional<std::string>("\"" + *q.session_id + "\"") : std::nullopt;

  for (std::size_t pos = 0; pos <= last_nl;) {
    std::size_t eol = bytes.find('\n', pos);
    std::string_view line(bytes.data() + pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (quoted_session && line.find('\\') == std::string_view::npos &&
        line.find(*quoted_session) == std::string_view::npos)
      continue;
    if (!types.empty()) {
      auto found = type_values(line);
      bool pass = found.empty() ? wants_untyped : std::any_of(found.begin(), found.end(), [&](std::string_view v) {
        return std::find(types.begin(), types.end(), v) != types.end();
      });
      if (!pass) continue;
    }
    // The import never stores another writer's lines; the tail leaves them
    // out too, so they do not show up only until the next import.
    if (foreign_line(line)) continue;
    const auto digest = sha256(line);
    check->reset();
    check->bind_blob(1, digest.data(), digest.size());
    auto known = check->step();
    // A line the check cannot place is left out rather than risk a duplicate.
    if (!known || !*known || check->col_int(0) != 0) continue;
    std::string text_line = text_lossy(line);
    if (observation::tail_line_flushed(c, text_line)) continue;
    out += text_line;
    out += '\n';
  }
  return out;
}

std::string journal_text(const fs::path& journal, const std::vector<std::string>& types) {
  if (auto r = journal_text_checked(journal, EventQuery::of_types(types))) return std::move(*r);
  auto raw = safe_read::read_regular(live_journal(journal), safe_read::kStoreDocCap);
  return raw ? text_lossy(*raw) : std::string();
}

Result<std::string, StoreError> raw_stored_line(const fs::path& journal, std::string_view line) {
  auto v = json_text::parse(line);
  static constexpr const char* kNotes[] = {"_store_seq", "_history_only", "_recovery_batch"};
  if (!v || !v->is_object() ||
      std::none_of(std::begin(kNotes), std::end(kNotes), [&](const char* k) { return v->contains(k); }))
    return std::string(line);

  // Each removal moves the last member into the removed member's place, the
  // order the annotating writer's map produces when it strips them.
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = v->begin(); it != v->end(); ++it) members.emplace_back(it.key(), it.value());
  for (const char* k : kNotes) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
    if (it == members.end()) continue;
    if (&*it != &members.back()) *it = std::move(members.back());
    members.pop_back();
  }
  Json stripped = Json::object();
  for (auto& [k, val] : members) stripped[k] = std::move(val);
  std::string stripped_text = text_compact(stripped);

  auto seq = json_text::i64_member(*v, "_store_seq");
  if (!seq) return stripped_text;
  JIV_ASSIGN_OR_RETURN(const fs::path store, try_store_path(journal));
  std::error_code ec;
  if (!fs::is_regular_file(store, ec)) return stripped_text;
  JIV_ASSIGN_OR_RETURN(auto c, open_read(store));
  auto st = c.prepare("SELECT line FROM events WHERE seq = ?1");
  if (!st) return Err(StoreError{text_shown(store) + ": " + st.error().message()});
  st->bind(1, *seq);
  auto row = st->step();
  if (!row) return Err(StoreError{text_shown(store) + ": " + row.error().message()});
  if (!*row) return stripped_text;
  std::string stored = st->col_text(0);
  auto parsed = json_text::parse(stored);
  if (parsed && json_text::json_equal(*parsed, stripped)) return stored;
  return stripped_text;
}

std::vector<Json> activity_values(std::string_view text) {
  std::vector<Json> values;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto v = json_text::parse(line)) values.push_back(std::move(*v));
  }

  // The last history-only asking of each question, by store sequence.
  std::map<std::string, std::int64_t> asked;
  for (const Json& v : values) {
    const std::string* type = str_member(v, "type");
    if (!type || *type != "operator_question" || !true_member(v, "_history_only")) continue;
    const Json* data = data_of(v);
    const std::string* qid = data ? str_member(*data, "question_id") : nullptr;
    auto seq = json_text::i64_member(v, "_store_seq");
    if (qid && seq) asked[*qid] = *seq;
  }

  std::vector<Json> out;
  out.reserve(values.size());
  for (Json& v : values) {
    const std::string* type = str_member(v, "type");
    bool keep = true;
    if (type && *type == "attention_delivery") {
      keep = true;
    } else if (true_member(v, "_history_only")) {
      keep = false;
    } else if (type && (*type == "operator_question_closed" || *type == "attention_answer")) {
      const Json* data = data_of(v);
      const std::string* key = data ? str_member(*data, "question_id") : nullptr;
      if (!key && data) key = str_member(*data, "item_id");
      if (key) {
        if (auto it = asked.find(*key); it != asked.end()) {
          // An answer restored from history only counts when it was stored
          // after the asking it answers.
          std::int64_t own = json_text::i64_member(v, "_store_seq").value_or(std::numeric_limits<std::int64_t>::max());
          keep = it->second < own;
        }
      }
    }
    if (keep) out.push_back(std::move(v));
  }
  return out;
}

std::string activity_text(std::string_view text) {
  std::string out;
  for (const Json& v : activity_values(text)) {
    out += text_compact(v);
    out += '\n';
  }
  return out;
}

}  // namespace jiv::event_store
