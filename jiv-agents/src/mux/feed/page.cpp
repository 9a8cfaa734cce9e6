/*
 * Turns a page request into a run of a child program, and its printed JSON into feed events or a
 * single error. fetch_page drives the path: page_argv builds the arguments, the child runs under a
 * time bound, its wait status is checked, and parse_feed reads the output only after a zero exit.
 * A bad row throws a RowFault, which parse_feed catches and returns as a FeedError, so that
 * exception does not leave this code.
 */
#include "mux/feed/page.h"

#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "mux/admission/spawn_async.h"

namespace jiv::feed_overlay {

namespace {

namespace pa = process_admission;
using json_text::Json;

// A page row's fault: the reader's words for what it found.
struct RowFault {
  std::string text;
};

// The pointer leads into `o` and must not outlive it. A missing key gives nullptr, a key holding
// JSON null does not; the readers below depend on that difference.
const Json* member(const Json& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string required_text(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v) throw RowFault{fmt::format("missing field `{}`", key)};
  if (!v->is_string())
    throw RowFault{fmt::format("invalid type: {}, expected a string for `{}`", json_text::found_word(*v), key)};
  return v->get<std::string>();
}

// Absence is forgiven but a wrong type is not: a present key goes through required_text, so a null
// title throws where a missing one reads as empty.
std::string text_or_empty(const Json& o, const char* key) {
  return member(o, key) ? required_text(o, key) : std::string();
}

// Null and absence both give nullopt, unlike in text_or_empty. The null test must come before the
// string test, which would throw on null.
std::optional<std::string> optional_text(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw RowFault{fmt::format("invalid type: {}, expected a string for `{}`", json_text::found_word(*v), key)};
  return v->get<std::string>();
}

FeedItem read_item(const Json& o) {
  if (!o.is_object()) throw RowFault{fmt::format("invalid type: {}, expected a feed event", json_text::found_word(o))};
  FeedItem it;
  it.ts = required_text(o, "ts");
  it.kind = required_text(o, "kind");
  it.node = optional_text(o, "node");
  it.cwd = optional_text(o, "cwd");
  it.session_id = optional_text(o, "session_id");
  it.harness = optional_text(o, "harness");
  it.title = text_or_empty(o, "title");
  it.ref = optional_text(o, "ref");
  it.name = optional_text(o, "name");
  it.actor = optional_text(o, "actor");
  it.model = optional_text(o, "model");
  it.effort = optional_text(o, "effort");
  it.phase = optional_text(o, "phase");
  it.detail = optional_text(o, "detail");
  it.reason = optional_text(o, "reason");
  it.role = optional_text(o, "role");
  it.holder = optional_text(o, "holder");
  it.owner = optional_text(o, "owner");
  it.parent = optional_text(o, "parent");
  it.url = optional_text(o, "url");
  it.lead = optional_text(o, "lead");
  if (const Json* v = member(o, "lead_current")) {
    if (!v->is_boolean())
      throw RowFault{fmt::format("invalid type: {}, expected a boolean for `lead_current`", json_text::found_word(*v))};
    it.lead_current = v->get<bool>();
  }
  it.area = text_or_empty(o, "area");
  it.cursor = text_or_empty(o, "cursor");
  return it;
}

// UTF-8 bytes after a character's first have the form 10xxxxxx: in C3 A9, A9 masks to 0x80 and C3
// to 0xC0.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

}  // namespace

std::vector<std::string> FeedFilter::to_args() const {
  std::vector<std::string> out;
  const auto flag = [&](const char* name, const std::optional<std::string>& v) {
    if (!v) return;
    out.emplace_back(name);
    out.push_back(*v);
  };
  flag("--node", node);
  flag("--kind", kind);
  flag("--area", area);
  flag("--session", session);
  flag("--agent", agent);
  flag("--harness", harness);
  flag("--lead", lead);
  if (since_epoch) out.insert(out.end(), {"--since-epoch", std::to_string(*since_epoch)});
  if (until_epoch) out.insert(out.end(), {"--until-epoch", std::to_string(*until_epoch)});
  return out;
}

std::string FeedError::text() const {
  switch (kind) {
    case Kind::Timeout:
      return fmt::format("feed timed out after {}s", kFetchBound.count());
    case Kind::Spawn:
      return "feed could not start: " + detail;
    case Kind::NonZero:
      return "feed exited non-zero: " + detail;
    case Kind::Malformed:
      return "feed returned malformed JSON: " + detail;
  }
  return detail;
}

std::vector<std::string> page_argv(const PageReq& req, const std::optional<FeedFilter>& filter) {
  std::vector<std::string> args{"agents", "feed", "--json", "--limit", std::to_string(kPageLimit)};
  switch (req.kind) {
    case PageReq::Kind::Latest:
      break;
    case PageReq::Kind::Before:
      args.insert(args.end(), {"--before", req.cursor});
      break;
    // A poll sends the same flags as After; the two stay apart only through req.kind, which
    // fetch_page hands back in the page.
    case PageReq::Kind::After:
    case PageReq::Kind::Poll:
      args.insert(args.end(), {"--after", req.cursor});
      break;
  }
  if (filter) {
    auto more = filter->to_args();
    args.insert(args.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return args;
}

std::string stderr_first_line(std::string_view bytes, std::string_view fallback) {
  // All of `bytes` must be valid, not just the first line, so bad bytes on a later line also give
  // the fallback. The cut below relies on this for its character boundaries.
  if (!text::valid_utf8(bytes)) return std::string(fallback);
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::string(fallback);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (continuation(line[i])) continue;
    // Fires on the first byte of character 161, so no character is split: 170 two-byte letters are
    // cut at byte 320.
    if (chars == 160) return std::string(line.substr(0, i));
    ++chars;
  }
  return std::string(line);
}

std::variant<std::vector<FeedItem>, FeedError> parse_feed(std::string_view out, std::string_view err) {
  const auto malformed = [&](const std::string& why) {
    return FeedError{FeedError::Kind::Malformed, why + "; stderr: " + stderr_first_line(err, "none")};
  };
  auto parsed = json_text::parse_strict(out);
  if (!parsed) return malformed(parsed.error().text);
  const Json& doc = parsed->value;
  if (!doc.is_array())
    return malformed(fmt::format("invalid type: {}, expected a sequence", json_text::found_word(doc)));
  std::vector<FeedItem> items;
  items.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    try {
      items.push_back(read_item(doc[i]));
    } catch (const RowFault& f) {
      // The first fault ends the read and drops the rows collected so far. Rows count from zero,
      // so a fault in the second reads `in row 1`.
      return malformed(fmt::format("{} in row {}", f.text, i));
    }
  }
  return items;
}

std::variant<FeedPage, FeedError> fetch_page(const std::string& program, const PageReq& req,
                                             const std::optional<FeedFilter>& filter, std::chrono::seconds bound) {
  pa::AsyncCommand cmd = pa::async_command(program);
  cmd.command.args = page_argv(req, filter);
  cmd.command.pipe_stdin = true;
  cmd.kill_on_drop = true;
  auto got = pa::with_timeout(pa::async_output(std::move(cmd)), static_cast<std::uint64_t>(bound.count()), 0);
  if (!got) {
    // ETIMEDOUT tells an elapsed bound from the other failures, which are reported as a failed
    // start.
    if (got.error().os_error == ETIMEDOUT) return FeedError{FeedError::Kind::Timeout, {}};
    return FeedError{FeedError::Kind::Spawn, got.error().message()};
  }
  const int status = got->status;
  // WEXITSTATUS has a meaning only for a child that exited, so WIFEXITED is asked first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // stderr_first_line would answer `no stderr` for undecodable bytes too, though something was
    // printed. Testing the encoding first keeps the two apart: undecodable stderr gives the exit
    // status or signal instead.
    const std::string detail =
        text::valid_utf8(got->err) ? stderr_first_line(got->err, "no stderr") : exit_text(status);
    return FeedError{FeedError::Kind::NonZero, detail};
  }
  auto items = parse_feed(got->out, got->err);
  if (auto* e = std::get_if<FeedError>(&items)) return std::move(*e);
  return FeedPage{req, std::move(std::get<std::vector<FeedItem>>(items))};
}

}  // namespace jiv::feed_overlay
