#include "session/truth/opencode_store.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "harness/provider/provider.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace jiv::session_truth {

using json_text::pick_top_fields;
using json_text::PlainDoc;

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

// The string members of a document that a reader of it looks at, while the
// document is at hand; none for one absent or of another kind.
template <std::size_t N>
using FieldViews = std::array<std::optional<std::string_view>, N>;

// Sessions run to hundreds of thousands of parts: the members read are picked
// from the text, and only a document outside the plain shape is parsed whole.
// `use` sees the members; false when the document does not read.
template <std::size_t N, class Use>
bool with_fields(std::string_view data, const std::array<std::string_view, N>& keys, Use&& use) {
  if (auto picked = pick_top_fields(data, keys)) {
    use(*picked);
    return true;
  }
  auto value = json_text::parse(data);
  if (!value) return false;
  FieldViews<N> views;
  for (std::size_t k = 0; k < N; ++k)
    if (const std::string* s = string_key(*value, std::string(keys[k]).c_str())) views[k] = *s;
  use(views);
  return true;
}

constexpr std::array<std::string_view, 3> kPartKeys{"type", "text", "tool"};
constexpr std::array<std::string_view, 1> kMessageKeys{"role"};

// One piece joined as `join_opencode_parts` joins them: trimmed, the empty ones dropped.
void append_piece(std::string& out, std::string_view piece) {
  const std::string_view t = text::trim(piece, text::Blanks::Unicode);
  if (t.empty()) return;
  if (!out.empty()) out.push_back(' ');
  out.append(t);
}

// What the parts of one message give, read in their order.
struct MessageText {
  std::string joined;       ///< the pieces joined
  bool compaction = false;  ///< a part of it is a compaction
};

// A part whose document does not read is left out, and a statement that fails
// leaves the message without parts. Each document is read where the statement
// holds it, until its next step, and the pieces are joined as they come.
MessageText message_text(store_conn::Stmt& parts, const std::string& message_id) {
  MessageText out;
  parts.reset();
  parts.bind(1, message_id);
  while (true) {
    auto row = parts.step();
    if (!row) return {};
    if (!*row) break;
    if (parts.type(0) != SQLITE_TEXT) continue;
    with_fields(parts.col_view(0), kPartKeys, [&](const FieldViews<3>& part) {
      const auto& [type, text, tool] = part;
      if (type == "compaction") {
        out.compaction = true;
      } else if (type == "text") {
        if (text) append_piece(out.joined, *text);
      } else if (type == "tool") {
        if (!out.joined.empty()) out.joined.push_back(' ');
        out.joined.append("[tool_use: ").append(tool.value_or("?")).push_back(']');
      }
    });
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
    std::optional<std::string> role;
    with_fields(*data, kMessageKeys, [&](const FieldViews<1>& message) {
      if (message[0]) role.emplace(*message[0]);
    });
    MessageText text;
    if (parts) text = message_text(*parts, *id);
    // Nothing before the newest compaction belongs to the session's present.
    if (text.compaction) break;
    if (text.joined.empty()) continue;
    out.push_back(TruthRecord{role.value_or("?"), std::move(text.joined), std::nullopt});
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
