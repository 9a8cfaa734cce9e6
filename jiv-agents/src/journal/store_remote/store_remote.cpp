/*
 * Runs SQL on a remote store by sending JSON requests over HTTP and turning the replies into typed
 * rows. execute and script go through pipeline, which decodes what responses brings back;
 * transaction calls responses directly, because it must look at the outcome of each step in its
 * batch. SqlValue converts single values between SQLite, C++ and the wire form. The configured
 * client is read from the global settings once per process, and errors are plain texts whose
 * wording is_unreachable later inspects.
 */
#include "journal/store_remote/store_remote.h"

#include <sqlite3.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "journal/store_remote/base64.h"
#include "journal/store_remote/internal/http_post.h"
#include "journal/store_remote/internal/settings.h"
#include "store/store_conn/store_conn.h"

namespace jiv::store_remote {

namespace {

// ---- process-wide state: the two once-only configuration cells ----
//
// Filled on first use and never refreshed, so every caller in one process sees
// the same store; a change to the file takes effect in the next process.

const Result<std::optional<Remote>, RemoteError>& client_cell() {
  // Initialised once, even if several threads arrive together. A failed reading is kept too, so an
  // invalid setting gives the same error on each call.
  static const Result<std::optional<Remote>, RemoteError> cell = settings::read_remote();
  return cell;
}

bool share_cell() {
  static const bool cell = settings::read_share_backlog();
  return cell;
}

// ---- texts ----

constexpr std::string_view kUrlKey = "store.remote_url";

// The leading "remote store " is matched by is_unreachable; keep the two in step.
RemoteError remote_error(const std::string& url, std::string_view what) {
  return RemoteError{fmt::format("remote store {}: {}", url, what)};
}

// A failure of the exchange as callers must read it: refused (the server
// answered 4xx) or unreachable (anything else, including no answer at all).
RemoteError classify(const std::string& url, const http::Failure& f) {
  // A withheld token is a matter of configuration, not of the network, so its message must not
  // carry the "unreachable" wording.
  if (f.token_withheld) return remote_error(url, f.text);
  // "HTTP 404: ..." counts as refused, while "HTTP 503: ...", a timeout or a failed connection
  // falls through to unreachable.
  if (f.text.starts_with("HTTP 4"))
    return RemoteError{fmt::format("remote store {} ({}) refused the request: {}", url, kUrlKey, f.text)};
  return RemoteError{
      fmt::format("remote store {} ({}) {}: {}. Nothing was written locally. A request that timed out can still "
                  "have reached the primary. Unset {} in the global config to use the local store.",
                  url, kUrlKey, "is unreachable", f.text, kUrlKey)};
}

// Arguments are positional: their order in the array is the order of the placeholders in the SQL.
Json statement_object(std::string_view sql, const std::vector<SqlValue>& args) {
  Json stmt = Json::object();
  stmt["sql"] = std::string(sql);
  Json a = Json::array();
  for (const auto& v : args) a.push_back(v.to_hrana());
  stmt["args"] = std::move(a);
  return stmt;
}

// A condition that holds when the batch step with this zero-based index ran and succeeded.
Json ok_condition(std::size_t step) {
  Json c = Json::object();
  c["type"] = "ok";
  c["step"] = step;
  return c;
}

// Static, so that member_or_null can return a reference to it that stays valid.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// Gives null for a missing key and also for a non-object, so lookups can be chained through a
// malformed reply without checks in between. The result points into obj, which must outlive it.
const Json& member_or_null(const Json& obj, const char* key) {
  if (!obj.is_object()) return null_json();
  auto it = obj.find(key);
  return it == obj.end() ? null_json() : *it;
}

std::string string_or(const Json& v, std::string fallback) {
  return v.is_string() ? v.get<std::string>() : std::move(fallback);
}

}  // namespace

// ---- SqlValue ----

Json SqlValue::to_hrana() const {
  Json o = Json::object();
  if (is_null()) {
    o["type"] = "null";
  } else if (auto i = as_integer()) {
    o["type"] = "integer";
    // Sent as a string because many JSON readers hold numbers as doubles, which are exact only up
    // to 2^53.
    o["value"] = std::to_string(*i);
  } else if (auto d = as_real()) {
    o["type"] = "float";
    // JSON has no notation for NaN or the infinities, so they go out as a null value.
    o["value"] = std::isfinite(*d) ? Json(*d) : Json(nullptr);
  } else if (auto t = as_text()) {
    o["type"] = "text";
    o["value"] = *t;
  } else {
    // Blob is the one kind left here, which is why as_blob is dereferenced unchecked; a new kind
    // needs its own branch above, and one in bind_to.
    o["type"] = "blob";
    o["base64"] = base64::encode(*as_blob());
  }
  return o;
}

Result<SqlValue, RemoteError> SqlValue::from_hrana(const Json& value) {
  const Json& type = member_or_null(value, "type");
  if (!type.is_string()) return Err(RemoteError{"unknown value type None"});
  const std::string& t = type.get_ref<const std::string&>();
  if (t == "null") return SqlValue::null();
  if (t == "integer") {
    // Only the string form that to_hrana writes is accepted; a bare JSON number fails, as does
    // text that is not a 64-bit decimal.
    const Json& v = member_or_null(value, "value");
    std::optional<std::int64_t> i;
    if (v.is_string())
      i = text::parse_decimal<std::int64_t>(v.get_ref<const std::string&>(), text::DecimalForm{.minus = true});
    if (!i) return Err(RemoteError{"integer value without digits"});
    return SqlValue::integer(*i);
  }
  if (t == "float") {
    const Json& v = member_or_null(value, "value");
    if (!v.is_number()) return Err(RemoteError{"bad float"});
    return SqlValue::real(v.get<double>());
  }
  if (t == "text") {
    const Json& v = member_or_null(value, "value");
    if (!v.is_string()) return Err(RemoteError{"text value without text"});
    return SqlValue::text(v.get<std::string>());
  }
  if (t == "blob") {
    auto bytes = base64::decode(string_or(member_or_null(value, "base64"), ""));
    if (!bytes) return Err(RemoteError{bytes.error()});
    return SqlValue::blob(std::move(*bytes));
  }
  return Err(RemoteError{fmt::format("unknown value type Some({})", text::debug_quoted(t))});
}

SqlValue SqlValue::from(const store_conn::Stmt& st, int col) {
  switch (st.type(col)) {
    case SQLITE_INTEGER:
      return SqlValue::integer(st.col_int(col));
    case SQLITE_FLOAT:
      return SqlValue::real(st.col_double(col));
    case SQLITE_TEXT:
      // SQLite does not check that stored text is valid UTF-8, but the value may later be put into
      // JSON, which requires it.
      return SqlValue::text(text::utf8_lossy(st.col_view(col)));
    case SQLITE_BLOB:
      return SqlValue::blob(st.col_blob(col));
    default:
      return SqlValue::null();
  }
}

// Parameter index i is handed to the statement unchanged. The kinds are tested in the same order
// as in to_hrana, with blob as the remainder.
void SqlValue::bind_to(store_conn::Stmt& st, int i) const {
  if (is_null())
    st.bind(i, nullptr);
  else if (auto n = as_integer())
    st.bind(i, *n);
  else if (auto d = as_real())
    st.bind(i, *d);
  else if (auto t = as_text())
    st.bind(i, std::string_view(*t));
  else
    st.bind_blob(i, *as_blob());
}

// ---- Remote ----

Result<Remote, RemoteError> Remote::parse(std::string_view url, std::optional<std::string> token) {
  std::string_view u = text::trim(url, text::Blanks::Unicode);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  const std::string shown = text::debug_quoted(u);
  if (!u.starts_with("http://"))
    return Err(
        RemoteError{fmt::format("{} = {}: only http:// URLs on a private network are supported", kUrlKey, shown)});
  std::string_view rest = u.substr(7);
  std::string_view authority = rest;
  Remote r;
  r.url = std::string(u);
  // If "db:8080/base" follows the scheme, authority is "db:8080" and path "/base", leading slash
  // included, since the request line appends "/v2/pipeline" directly. Without a slash, path keeps
  // its default.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    r.path = "/" + std::string(rest.substr(slash + 1));
  }
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(colon + 1);
    // Parsed into 64 bits so that 65536 is refused by the range check instead of wrapping to 0 in
    // the cast.
    auto port = text::parse_decimal<std::uint64_t>(port_text);
    if (!port || *port > 65535)
      return Err(RemoteError{fmt::format("{} = {}: bad port {}", kUrlKey, shown, text::debug_quoted(port_text))});
    r.port = static_cast<std::uint16_t>(*port);
    r.host = std::string(authority.substr(0, colon));
  } else {
    r.host = std::string(authority);
  }
  if (r.host.empty()) return Err(RemoteError{fmt::format("{} = {}: no host", kUrlKey, shown)});
  // An empty token counts as none: no Authorization line is sent and the address check in resolve
  // does not apply.
  if (token && !token->empty()) r.token = std::move(token);
  return r;
}

Result<std::vector<Json>, RemoteError> Remote::responses(const std::vector<Json>& requests) const {
  Json all = Json::array();
  for (const auto& r : requests) all.push_back(r);
  // A final "close" ends the server-side stream, so nothing stays open between calls; the null
  // baton below asks for a new stream each time. Its own answer arrives among the results, and
  // callers have to expect it.
  all.push_back(Json{{"type", "close"}});
  Json body = Json::object();
  body["baton"] = nullptr;
  body["requests"] = std::move(all);

  // Filled by position: the order must match the fields of http::Target. Swapping the two timeouts
  // would still compile.
  http::Target target{host, port, path, token, connect_timeout, io_timeout, max_reply_bytes, deadline};
  auto reply_text = http::post_pipeline(target, json_text::compact_dumps(body, false));
  if (!reply_text) return Err(classify(url, reply_text.error()));

  std::string parse_error;
  auto doc = json_text::parse(*reply_text, &parse_error);
  if (!doc) return Err(remote_error(url, "bad reply: " + parse_error));
  const Json& results = member_or_null(*doc, "results");
  if (!results.is_array()) return Err(remote_error(url, "reply has no results"));
  std::vector<Json> out;
  // The first entry that is not "ok" fails the whole call, and answers already collected before it
  // are dropped.
  for (const auto& r : results) {
    if (member_or_null(r, "type") == "ok") {
      if (r.contains("response")) out.push_back(r["response"]);
      continue;
    }
    const Json& message = member_or_null(member_or_null(r, "error"), "message");
    return Err(remote_error(url, string_or(message, "statement failed")));
  }
  return out;
}

// Missing or oddly typed parts simply leave the matching part of the Reply empty; only a cell that
// from_hrana cannot decode is an error.
Result<Reply, RemoteError> Remote::reply(const Json& result) const {
  Reply out;
  const Json& cols = member_or_null(result, "cols");
  if (cols.is_array())
    for (const auto& c : cols) out.cols.push_back(string_or(member_or_null(c, "name"), ""));
  const Json& rows = member_or_null(result, "rows");
  if (rows.is_array()) {
    out.rows.reserve(rows.size());
    for (const auto& row : rows) {
      Row decoded;
      if (row.is_array()) {
        decoded.reserve(row.size());
        for (const auto& v : row) {
          auto value = SqlValue::from_hrana(v);
          if (!value) return Err(remote_error(url, value.error().text));
          decoded.push_back(std::move(*value));
        }
      }
      // Added even when the row was not an array, so the number of rows matches the reply.
      out.rows.push_back(std::move(decoded));
    }
  }
  // A negative or non-integer count leaves the field at its default.
  const Json& count = member_or_null(result, "affected_row_count");
  if (count.is_number_unsigned())
    out.affected_row_count = count.get<std::uint64_t>();
  else if (count.is_number_integer() && count.get<std::int64_t>() >= 0)
    out.affected_row_count = static_cast<std::uint64_t>(count.get<std::int64_t>());
  return out;
}

Result<std::vector<Reply>, RemoteError> Remote::pipeline(const std::vector<Json>& requests) const {
  JIV_ASSIGN_OR_RETURN(auto resps, responses(requests));
  std::vector<Reply> out;
  for (const auto& r : resps) {
    // Skips answers that carry no result, such as the one to the appended "close", so the replies
    // may be fewer than the responses.
    if (!r.is_object() || !r.contains("result")) continue;
    JIV_ASSIGN_OR_RETURN(Reply one, reply(r["result"]));
    out.push_back(std::move(one));
  }
  return out;
}

Result<Reply, RemoteError> Remote::execute(std::string_view sql, const std::vector<SqlValue>& args) const {
  Json req = Json::object();
  req["type"] = "execute";
  req["stmt"] = statement_object(sql, args);
  JIV_ASSIGN_OR_RETURN(auto replies, pipeline({std::move(req)}));
  // A single request was sent, so the last reply is its own; if no result came back, the caller
  // gets an empty Reply rather than an error.
  if (replies.empty()) return Reply{};
  return std::move(replies.back());
}

// A "sequence" request runs several statements from one text. Rows are not returned, only whether
// it failed.
Result<void, RemoteError> Remote::script(std::string_view sql) const {
  Json req = Json::object();
  req["type"] = "sequence";
  req["sql"] = std::string(sql);
  JIV_TRY(pipeline({std::move(req)}));
  return {};
}

// Sends everything as one batch, so no round trip falls between BEGIN and COMMIT. For two
// statements the steps are 0 BEGIN, 1 and 2 the statements, 3 COMMIT and 4 ROLLBACK; statement k
// is thus step k + 1, and the index arithmetic below depends on this layout.
Result<std::vector<Reply>, TxnError> Remote::transaction(const std::vector<Statement>& statements) const {
  const std::size_t n = statements.size();
  Json steps = Json::array();
  // IMMEDIATE takes the write lock at the start, so a competing writer makes step 0 fail instead
  // of a statement halfway through.
  steps.push_back(Json{{"stmt", statement_object("BEGIN IMMEDIATE", {})}});
  for (std::size_t k = 0; k < n; ++k) {
    Json step = Json::object();
    step["stmt"] = statement_object(statements[k].sql, statements[k].args);
    // Each step requires the one before it to have succeeded. After a failure the rest are skipped
    // in turn, COMMIT included.
    step["condition"] = ok_condition(k);
    steps.push_back(std::move(step));
  }
  Json commit = Json::object();
  commit["stmt"] = statement_object("COMMIT", {});
  commit["condition"] = ok_condition(n);
  steps.push_back(std::move(commit));
  // ROLLBACK runs whenever COMMIT did not run or did not succeed.
  Json not_committed = Json::object();
  not_committed["type"] = "not";
  not_committed["cond"] = ok_condition(n + 1);
  Json rollback = Json::object();
  rollback["stmt"] = statement_object("ROLLBACK", {});
  rollback["condition"] = std::move(not_committed);
  steps.push_back(std::move(rollback));

  Json batch = Json::object();
  batch["steps"] = std::move(steps);
  Json req = Json::object();
  req["type"] = "batch";
  req["batch"] = std::move(batch);

  auto resps = responses({std::move(req)});
  // The exchange itself failed, so no single statement can be blamed and the index stays empty.
  if (!resps) return Err(TxnError{std::nullopt, resps.error().text});
  const Json& result = resps->empty() ? null_json() : member_or_null(resps->front(), "result");

  // A batch can be answered "ok" although a step inside it failed; such failures show only in this
  // array, where the other steps have null.
  const Json& errors = member_or_null(result, "step_errors");
  if (errors.is_array()) {
    // ROLLBACK's own entry is not looked at: it runs exactly when something failed.
    for (std::size_t i = 0; i <= n + 1; ++i) {
      if (i >= errors.size() || errors[i].is_null()) continue;
      std::string message = string_or(member_or_null(errors[i], "message"), "statement failed");
      std::optional<std::size_t> index;
      // Translates the step back to the caller's numbering: with two statements, step 2 is index
      // 1, while a failure of BEGIN (0) or COMMIT (3) has no index.
      if (i >= 1 && i <= n) index = i - 1;
      return Err(TxnError{index, remote_error(url, message).text});
    }
  }
  const Json& results = member_or_null(result, "step_results");
  // A non-null result for COMMIT is the proof that it ran; a skipped step has null there. Without
  // it the call fails even if no error was listed.
  if (results.is_array() && results.size() > n + 1 && !results[n + 1].is_null()) {
    std::vector<Reply> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const Json& entry = k + 1 < results.size() ? results[k + 1] : null_json();
      auto one = reply(entry);
      if (!one) return Err(TxnError{k, one.error().text});
      out.push_back(std::move(*one));
    }
    return out;
  }
  return Err(TxnError{std::nullopt, remote_error(url, "the batch did not commit").text});
}

// ---- configuration ----

namespace settings {

namespace {

// A key of the `store` table counts only as a TOML string with something besides
// white space in it; the string is then used exactly as written.
std::optional<std::string> store_string(const char* key) {
  auto v = agents_config::config_lookup_global({"store", key});
  if (!v) return std::nullopt;
  const std::string* s = v->as_string();
  if (!s || text::trim(*s, text::Blanks::Unicode).empty()) return std::nullopt;
  return *s;
}

}  // namespace

Result<std::optional<Remote>, RemoteError> read_remote() {
  auto url = store_string("remote_url");
  // No URL is a valid setting meaning "no remote store", so this is a success holding nothing, and
  // a token on its own has no effect.
  if (!url) return std::optional<Remote>{};
  JIV_ASSIGN_OR_RETURN(Remote r, Remote::parse(*url, store_string("remote_token")));
  return std::optional<Remote>{std::move(r)};
}

bool read_share_backlog() {
  auto v = agents_config::config_lookup_global({"store", "share_backlog"});
  return v && v->as_bool().value_or(false);
}

}  // namespace settings

Result<std::optional<Remote>, RemoteError> configured() { return client_cell(); }

Result<std::optional<Remote>, RemoteError> share_backlog() {
  // While sharing is off the client cell is not touched, so a bad URL causes no error here. An
  // empty result therefore means either that sharing is off or that no remote is set.
  if (!share_cell()) return std::optional<Remote>{};
  return configured();
}

// Recognises the message built at the end of classify by its prefix and phrase, since RemoteError
// hands on only text. Rewording either place alone would break the match.
bool is_unreachable(std::string_view error) {
  return error.starts_with("remote store ") && error.find("is unreachable") != std::string_view::npos;
}

}  // namespace jiv::store_remote
