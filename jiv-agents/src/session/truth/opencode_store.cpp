#include "session/truth/opencode_store.h"

#include <algorithm>
#include <chrono>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "harness/provider/provider.h"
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

// The parts of one message in their order; a part whose document does not read
// is left out, and a statement that fails leaves the message without parts.
std::vector<Json> per_msg_parts(store_conn::Stmt& parts, const std::string& message_id) {
  std::vector<Json> out;
  parts.reset();
  parts.bind(1, message_id);
  while (true) {
    auto row = parts.step();
    if (!row) return {};
    if (!*row) break;
    auto data = text_column(parts, 0);
    if (!data) continue;
    if (auto value = json_text::parse(*data)) out.push_back(std::move(*value));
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
    Json message = json_text::parse(*data).value_or(Json());
    std::vector<Json> message_parts;
    if (parts) message_parts = per_msg_parts(*parts, *id);
    // Nothing before the newest compaction belongs to the session's present.
    bool compaction = std::any_of(message_parts.begin(), message_parts.end(), [](const Json& part) {
      const std::string* type = string_key(part, "type");
      return type && *type == "compaction";
    });
    if (compaction) break;
    std::vector<std::string> pieces;
    for (const Json& part : message_parts) {
      const std::string* type = string_key(part, "type");
      if (!type) continue;
      if (*type == "text") {
        if (const std::string* t = string_key(part, "text")) pieces.push_back(*t);
      } else if (*type == "tool") {
        const std::string* tool = string_key(part, "tool");
        pieces.push_back("[tool_use: " + (tool ? *tool : std::string("?")) + "]");
      }
    }
    std::string joined = join_opencode_parts(pieces);
    if (joined.empty()) continue;
    const std::string* role = string_key(message, "role");
    out.push_back(TruthRecord{role ? *role : std::string("?"), std::move(joined), std::nullopt});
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
