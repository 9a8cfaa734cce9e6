#pragma once
// The client of the remote SQL store (the "primary") that machines share some
// tables through. The store speaks libSQL's Hrana pipeline protocol over plain
// HTTP/1.1: each call opens one TCP connection, posts one pipeline to
// "{base}/v2/pipeline", reads the whole reply and closes. Between calls the
// client keeps nothing but the configuration, read once per process.
//
// Every failure is a text that begins "remote store "; the unreachable ones
// (nothing answered, or the answer was not a 2xx/4xx the client can use) are
// told apart by is_unreachable().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::store_conn {
class Stmt;
}

namespace jiv::store_remote {

/// JSON values of the wire, with members in insertion order.
using Json = nlohmann::ordered_json;

/// A failure of the client or of its configuration, as the text callers show.
struct RemoteError {
  std::string text;

  std::string message() const { return text; }
};

/// One SQL value, shared by rows of the local stores and rows of the remote one.
/// Equal when of the same kind with equal payloads; reals compare numerically,
/// so a NaN equals nothing.
struct SqlValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Blob = std::vector<std::uint8_t>;
  using Variant = std::variant<Null, std::int64_t, double, std::string, Blob>;

  Variant v;

  static SqlValue null() { return SqlValue{Null{}}; }
  static SqlValue integer(std::int64_t i) { return SqlValue{i}; }
  static SqlValue real(double d) { return SqlValue{d}; }
  static SqlValue text(std::string s) { return SqlValue{std::move(s)}; }
  static SqlValue blob(Blob b) { return SqlValue{std::move(b)}; }

  bool is_null() const { return std::holds_alternative<Null>(v); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&v); }
  const double* as_real() const { return std::get_if<double>(&v); }
  const std::string* as_text() const { return std::get_if<std::string>(&v); }
  const Blob* as_blob() const { return std::get_if<Blob>(&v); }

  bool operator==(const SqlValue& o) const { return v == o.v; }

  /// The Hrana value object ("type", then "value" or "base64").
  Json to_hrana() const;
  /// Reads a Hrana value object; fails with the codec's text.
  static Result<SqlValue, RemoteError> from_hrana(const Json& value);
  /// Column `col` of the statement's current row, of the same storage class;
  /// text that is not valid UTF-8 has each bad sequence replaced by U+FFFD.
  static SqlValue from(const store_conn::Stmt& st, int col);
  /// Binds the value to parameter `i` (1-based) as its own storage class.
  void bind_to(store_conn::Stmt& st, int i) const;
};

/// One row of a statement result.
using Row = std::vector<SqlValue>;

/// One statement result.
struct Reply {
  std::vector<std::string> cols;         ///< column names, in order
  std::vector<Row> rows;                 ///< result rows, in order
  std::uint64_t affected_row_count = 0;  ///< 0 when the server gives none
};

/// One statement of a transaction: SQL text with its positional arguments.
struct Statement {
  std::string sql;
  std::vector<SqlValue> args;
};

/// A failed transaction: the 0-based index of the caller's statement the failure
/// belongs to (none for BEGIN, COMMIT or the exchange), and the text.
struct TxnError {
  std::optional<std::size_t> index;
  std::string text;

  std::string message() const { return text; }
};

/// The largest reply body the client reads by default; a larger one (announced,
/// chunked or streamed) fails the exchange as unreachable.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

/// The client: a plain value, one copy per caller.
struct Remote {
  std::string url;                   ///< trimmed, trailing "/" removed; names the store in every error
  std::string host;                  ///< host part of the authority, as written
  std::string path;                  ///< base path: empty, or "/" and what follows the authority
  std::optional<std::string> token;  ///< bearer token; absent when none or empty
  std::uint16_t port = 80;           ///< 80 when the URL names none

  std::chrono::milliseconds connect_timeout{3000};  ///< bound on the TCP connect
  std::chrono::milliseconds io_timeout{15000};      ///< bound on each single read or write
  std::size_t max_reply_bytes = kMaxReplyBytes;     ///< bound on the reply body
  /// When set, no exchange runs past it: the bounds above hold per step, so a
  /// server that sends a byte now and then would otherwise hold a caller for ever.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  /// Parses a configured URL ("http://host[:port][/base]"); the token is kept
  /// only when not empty.
  static Result<Remote, RemoteError> parse(std::string_view url, std::optional<std::string> token = std::nullopt);

  /// Runs one statement with positional arguments; the last result, or an empty one.
  Result<Reply, RemoteError> execute(std::string_view sql, const std::vector<SqlValue>& args) const;
  /// Runs one SQL text of one or more statements; the server's replies are dropped.
  Result<void, RemoteError> script(std::string_view sql) const;
  /// Runs the statements all or nothing, between BEGIN IMMEDIATE and COMMIT, in
  /// one request; one result per statement in the caller's order.
  Result<std::vector<Reply>, TxnError> transaction(const std::vector<Statement>& statements) const;
  /// Sends the requests and decodes the statement results among the responses.
  Result<std::vector<Reply>, RemoteError> pipeline(const std::vector<Json>& requests) const;
  /// Decodes one JSON statement result.
  Result<Reply, RemoteError> reply(const Json& result) const;
  /// Sends the requests, a close request after them, and returns every response.
  Result<std::vector<Json>, RemoteError> responses(const std::vector<Json>& requests) const;
};

/// The remote store of the global configuration (`store.remote_url` and
/// `store.remote_token`), read on first use and kept for the life of the process:
/// nothing when no store is configured, else the client or the configuration error.
Result<std::optional<Remote>, RemoteError> configured();

/// `configured()` when `store.share_backlog` is the TOML boolean true; nothing otherwise.
Result<std::optional<Remote>, RemoteError> share_backlog();

/// True when the error says the store could not be reached (rather than that it
/// refused the request).
bool is_unreachable(std::string_view error);

}  // namespace jiv::store_remote
