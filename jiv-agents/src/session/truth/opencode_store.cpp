#include "session/truth/opencode_store.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "harness/provider/provider.h"
#include "session/truth/top_fields.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace jiv::session_truth {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{2000};

// Session ids reach a statement only as bound values, and only in OpenCode's own
// shape: anything else names no session of its.
std::optional<store_conn::Conn> open(const fs::path& db, const std::string& session_id) {
  if (!provider::is_opencode_session_id(session_id)) return std::nullopt;
  store_conn::OpenOptions opts;
  opts.busy_timeout = kBusyTimeout;
  auto conn = store_conn::open_read(db, opts);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

std::optional<std::string> text_column(const store_conn::Stmt& st, int c) {
  if (st.type(c) != SQLITE_TEXT) return std::nullopt;
  return st.col_text(c);
}

const std::string* string_key(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The string members of a document that a reader of it looks at; none for
// one absent or of another kind.
template <std::size_t N>
using Fields = std::array<std::optional<std::string>, N>;

// Sessions run to hundreds of thousands of parts: the members read are picked
// from the text, and only a document outside the plain shape is parsed whole.
template <std::size_t N>
std::optional<Fields<N>> fields_of(std::string_view data, const std::array<std::string_view, N>& keys) {
  Fields<N> out;
  if (auto picked = pick_top_fields(data, keys)) {
    for (std::size_t k = 0; k < N; ++k)
      if ((*picked)[k]) out[k].emplace(*(*picked)[k]);
    return out;
  }
  auto value = json_text::parse(data);
  if (!value) return std::nullopt;
  for (std::size_t k = 0; k < N; ++k)
    if (const std::string* s = string_key(*value, std::string(keys[k]).c_str())) out[k] = *s;
  return out;
}

constexpr std::array<std::string_view, 3> kPartKeys{"type", "text", "tool"};
constexpr std::array<std::string_view, 1> kMessageKeys{"role"};

// The parts of one message in their order; a part whose document does not read
// is left out, and a statement that fails leaves the message without parts.
std::vector<Fields<3>> per_msg_parts(store_conn::Stmt& parts, const std::string& message_id) {
  std::vector<Fields<3>> out;
  parts.reset();
  parts.bind(1, message_id);
  while (true) {
    auto row = parts.step();
    if (!row) return {};
    if (!*row) break;
    // The document is read where the statement holds it, until its next step.
    if (parts.type(0) != SQLITE_TEXT) continue;
    if (auto fields = fields_of(parts.col_view(0), kPartKeys)) out.push_back(std::move(*fields));
  }
  return out;
}

}  // namespace

fs::path ambient_opencode_db() {
  if (auto db = env::var("OPENCODE_DB"); db && !db->empty()) return fs::path(*db);
  fs::path base;
  if (auto xdg = env::var("XDG_DATA_HOME"); xdg && !xdg->empty())
    base = *xdg;
  else if (auto home = env::var("HOME"))
    base = fs::path(*home) / ".local" / "share";
  else
    base = ".";
  return base / "opencode" / "opencode.db";
}

std::vector<TruthRecord> opencode_records_db(const fs::path& db, const std::string& session_id, std::size_t limit) {
  std::vector<TruthRecord> out;
  auto conn = open(db, session_id);
  if (!conn) return out;
  auto messages =
      conn->prepare("SELECT id, data FROM message WHERE session_id = ?1 ORDER BY time_created DESC, id DESC");
  if (!messages) return out;
  auto parts = conn->prepare("SELECT data FROM part WHERE message_id = ?1 ORDER BY time_created, id");
  messages->bind(1, session_id);
  while (out.size() < limit) {
    auto row = messages->step();
    if (!row || !*row) break;
    auto id = text_column(*messages, 0);
    auto data = text_column(*messages, 1);
    if (!id || !data) continue;
    const auto message = fields_of(*data, kMessageKeys);
    std::vector<Fields<3>> message_parts;
    if (parts) message_parts = per_msg_parts(*parts, *id);
    // Nothing before the newest compaction belongs to the session's present.
    bool compaction = std::any_of(message_parts.begin(), message_parts.end(),
                                  [](const Fields<3>& part) { return part[0] == "compaction"; });
    if (compaction) break;
    std::vector<std::string> pieces;
    for (auto& [type, text, tool] : message_parts) {
      if (type == "text") {
        if (text) pieces.push_back(std::move(*text));
      } else if (type == "tool") {
        pieces.push_back("[tool_use: " + tool.value_or("?") + "]");
      }
    }
    std::string joined = join_opencode_parts(pieces);
    if (joined.empty()) continue;
    std::optional<std::string> role = message ? (*message)[0] : std::nullopt;
    out.push_back(TruthRecord{role.value_or("?"), std::move(joined), std::nullopt});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<int64_t> opencode_version(const fs::path& db, const std::string& session_id) {
  auto conn = open(db, session_id);
  if (!conn) return std::nullopt;
  auto st = conn->prepare("SELECT MAX(time_updated), COUNT(*) FROM part WHERE session_id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, session_id);
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  const uint64_t max = static_cast<uint64_t>(st->col_int(0));
  const uint64_t count = static_cast<uint64_t>(st->col_int(1));
  return static_cast<int64_t>(max * 1'000'003u + count);
}

std::optional<double> opencode_activity_epoch(const fs::path& db, const std::string& session_id) {
  auto conn = open(db, session_id);
  if (!conn) return std::nullopt;
  auto st = conn->prepare("SELECT MAX(time_updated) FROM message WHERE session_id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, session_id);
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  return st->col_double(0) / 1000.0;
}

}  // namespace jiv::session_truth
