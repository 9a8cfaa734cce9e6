/*
 * Loads the configured sinks and posts attention items to them, keeping a ledger in
 * `deliveries.json` so that later passes know what was already sent. `load_sinks` turns
 * configuration entries into usable sinks or refusals with a reason. `tick_sinks` reads the
 * ledger, posts closes for delivered items that are no longer open, then posts opens for items
 * without a row, and saves the ledger once at the end if a row changed. Each reply passes through
 * `judge`, which decides whether the row is settled or the post is tried again. `CurlPost` carries
 * out a post by running curl, with its configuration on standard input and the body and reply in
 * files.
 */
#include "needs/attention_arm/sinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::attention_http {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr const char* kOpened = "item.opened";
constexpr const char* kClosed = "item.closed";

// A missing key and a value that is not a string give the same answer, so callers treat a mistyped
// entry as an absent one.
std::optional<std::string> string_key(const agents_config::ConfigValue& entry, const char* key) {
  const auto* v = entry.get(key);
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

// The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
// would stop before it.
bool breaks_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

/// Whether the host of the address is this machine's loopback, which a phone cannot reach.
bool loopback_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme + 3);
  // The path, query and fragment go first, so an "@" or ":" inside them is not taken for part of
  // the host.
  host = host.substr(0, host.find_first_of("#/?"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  // Brackets of an IPv6 host are cut before the port: "[::1]:8080" becomes "::1".
  host = host.substr(0, host.find(']'));
  // The IPv6 forms must be compared before the cut at the first colon, which would leave an empty
  // string of "::1".
  if (host == "::" || host == "::1") return true;
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.substr(0, 4) == "127." || host == "0.0.0.0";
}

enum class Verdict { success, permanent, retry };

// Decides what happens to a row: 2xx settles it and other statuses are tried again, except a 4xx
// that repeating would not change. 401, 403, 408 and 429 are exempt from giving up, since a
// renewed token or a later time can cure them. So 404 is permanent, while 429, 500 and a post
// without a usable reply are retried.
Verdict judge(const PostReply& r) {
  if (!r.ok) return Verdict::retry;
  if (r.status >= 200 && r.status <= 299) return Verdict::success;
  if (r.status >= 400 && r.status <= 499 && r.status != 401 && r.status != 403 && r.status != 408 && r.status != 429)
    return Verdict::permanent;
  return Verdict::retry;
}

// An item that stops being ready counts as no longer open, so a delivered one then gets its close
// post.
bool pageable_open(const attention::AttentionItem& item) {
  return item.ready && (item.kind == "pin" || item.kind == "question") && item.id.rfind("note-", 0) != 0;
}

/// A value of curl's configuration between double quotes: curl reads "\\" and
/// "\"" back as the characters, so no value can end its quotes early.
std::string curl_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // The backslash must be escaped as well as the quote: a value ending in a backslash would
    // otherwise escape the closing quote. For example, a"b becomes "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

/// The file's text; empty when it cannot be read or is not UTF-8.
std::string read_text(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  return text && text::valid_utf8(*text) ? std::move(*text) : std::string();
}

}  // namespace

std::pair<std::vector<Sink>, std::vector<RefusedSink>> load_sinks(const fs::path& cwd) {
  std::pair<std::vector<Sink>, std::vector<RefusedSink>> out;
  const auto config = agents_config::config_lookup(cwd, {"attention", "sinks"});
  // Without an array under attention.sinks both lists stay empty, which is not reported as a
  // refusal.
  if (!config || !config->as_array()) return out;
  for (const auto& entry : *config->as_array()) {
    Sink s;
    s.name = string_key(entry, "name").value_or("");
    // The lambda reads `s.name` when it is called, so the name has to be filled in before the
    // first check can refuse.
    auto refuse = [&](std::string reason) { out.second.push_back({s.name, std::move(reason)}); };
    s.url = string_key(entry, "url").value_or("");
    if (s.url.empty()) {
      refuse("no url");
      continue;
    }
    // Each value goes into curl's configuration text: a line break there would add a directive.
    if (breaks_line(s.url)) {
      refuse("url holds a line break");
      continue;
    }
    const auto type = string_key(entry, "type");
    // An absent type differs from both strings and is refused here, so the dereference below has a
    // value.
    if (type != "ntfy" && type != "webhook") {
      refuse("type must be ntfy or webhook");
      continue;
    }
    s.kind = *type == "ntfy" ? Sink::Kind::ntfy : Sink::Kind::webhook;
    if (auto topic = string_key(entry, "topic"); topic && !topic->empty()) s.topic = *topic;
    if (s.kind == Sink::Kind::ntfy && !s.topic) {
      refuse("ntfy needs a topic");
      continue;
    }
    if (s.topic && breaks_line(*s.topic)) {
      refuse("topic holds a line break");
      continue;
    }
    const std::string token_env = string_key(entry, "token_env").value_or("");
    const auto token = token_env.empty() ? std::nullopt : env::configured(token_env.c_str());
    // The reason gives the name of the variable and not its value, as refusals are meant to be
    // shown.
    if (!token || token->empty() || !text::valid_utf8(*token)) {
      refuse("token_env " + token_env + " is unset or empty");
      continue;
    }
    if (breaks_line(*token)) {
      refuse("token_env " + token_env + " holds a line break");
      continue;
    }
    s.token = *token;
    if (auto base = string_key(entry, "answer_base_url"); base && !base->empty()) {
      if (loopback_host(*base)) {
        refuse("answer_base_url " + *base + " is a loopback address: a phone cannot reach this machine's loopback");
        continue;
      }
      s.answer_base_url = *base;
    }
    s.full = string_key(entry, "body") == "full";
    out.first.push_back(std::move(s));
  }
  return out;
}

// The same three strings give the same id in every pass, which is what lets a ledger row be found
// again without storing more than the hash. Renaming a sink changes its ids, so open items count
// as new for it.
std::string delivery_id(const std::string& sink, const std::string& item_id, const std::string& event) {
  return digest::hex(digest::sha256(sink + ":" + item_id + ":" + event));
}

std::vector<std::pair<std::string, std::string>> sink_headers(const Sink& sink) {
  return {{"Authorization", "Bearer " + sink.token}, {"Content-Type", "application/json"}};
}

std::string delivery_body(const Sink& sink, const std::string& id, const std::string& event,
                          const std::optional<std::string>& external_id, const Json& item) {
  Json body = Json::object();
  // An ntfy post returns early with a fixed title, the event and the delivery id; the item's
  // content and the external id go to webhooks only.
  if (sink.kind == Sink::Kind::ntfy) {
    body["topic"] = sink.topic.value_or("");
    body["title"] = event == kClosed ? "Question closed" : "Question opened";
    body["message"] = event + " for " + id;
    return json_text::compact_dumps(body, false);
  }
  body["delivery_id"] = id;
  body["event"] = event;
  body["sink"] = sink.name;
  body["item"] = item;
  if (external_id) body["external_id"] = *external_id;
  // The answer address needs a string id. Trailing slashes of the base are dropped first, so a
  // base ending in "//" with id q-1 still gives one slash before "v1/attention/items/q-1/answer".
  if (sink.answer_base_url && item.is_object() && item.contains("id") && item["id"].is_string()) {
    std::string base = *sink.answer_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    body["answer_url"] = base + "/v1/attention/items/" + item["id"].get<std::string>() + "/answer";
  }
  return json_text::compact_dumps(body, false);
}

std::optional<std::map<std::string, DeliveryRow>> parse_deliveries(std::string_view text) {
  const auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, DeliveryRow> rows;
  for (const auto& [key, v] : doc->items()) {
    // One malformed row rejects the whole document, so a caller gets either every row or none.
    if (!v.is_object()) return std::nullopt;
    auto str = [&](const char* k) -> std::optional<std::string> {
      auto it = v.find(k);
      if (it == v.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // The four strings are required; `external_id` is optional, and one that is not a string is
    // read as absent.
    auto item = str("item_id"), sink = str("sink"), event = str("event"), status = str("status");
    if (!item || !sink || !event || !status) return std::nullopt;
    rows[key] = DeliveryRow{*item, *sink, *event, *status, str("external_id")};
  }
  return rows;
}

std::string deliveries_text(const std::map<std::string, DeliveryRow>& rows) {
  Json doc = Json::object();
  for (const auto& [key, r] : rows) {
    Json row = Json::object();
    row["item_id"] = r.item_id;
    row["sink"] = r.sink;
    row["event"] = r.event;
    row["status"] = r.status;
    // Written only when present, so a row without an external id comes back from
    // `parse_deliveries` equal to what was saved.
    if (r.external_id) row["external_id"] = *r.external_id;
    doc[key] = std::move(row);
  }
  return json_text::compact_dumps(doc, false);
}

// Order matters here: closes are posted before opens, so when time is short it is the opens that
// wait. The deadline is tested before each close and before each item, not between the sinks of
// one item, and a post already started is not cut short by it.
SinkTick tick_sinks(const std::vector<attention::AttentionItem>& items, const std::vector<Sink>& sinks,
                    const fs::path& dir, std::chrono::steady_clock::time_point deadline, HttpPost& poster) {
  SinkTick tick;
  if (sinks.empty()) return tick;
  const fs::path file = dir / "deliveries.json";
  std::map<std::string, DeliveryRow> rows;
  {
    const std::string text = read_text(file);
    // A missing or unparsable ledger leaves `rows` empty: no close is sent and each open item is
    // treated as not yet delivered.
    if (auto parsed = parse_deliveries(text)) rows = std::move(*parsed);
  }
  std::set<std::string> open;
  for (const auto& item : items)
    if (pageable_open(item)) open.insert(item.id);
  std::vector<std::string> candidates;
  // Only a row with status "delivered" can lead to a close, so dropped and closed rows are
  // settled. The row's event stays "item.opened" throughout; the status alone moves on.
  for (const auto& [key, r] : rows)
    if (r.status == "delivered" && r.event == kOpened && !open.count(r.item_id)) candidates.push_back(key);

  bool changed = false;
  auto spent = [&] { return std::chrono::steady_clock::now() >= deadline; };
  for (const auto& key : candidates) {
    if (spent()) {
      tick.outcome = "timeout";
      tick.notes.push_back("sinks: budget spent, closes deferred");
      break;
    }
    DeliveryRow& row = rows.at(key);
    // The row holds the sink's name and not its address, so a close goes to the address and token
    // configured now.
    const Sink* sink = nullptr;
    for (const auto& s : sinks)
      if (s.name == row.sink) {
        sink = &s;
        break;
      }
    if (!sink) {
      row.status = "dropped";
      ++tick.dropped;
      tick.notes.push_back("sinks: a close row names a sink no longer configured");
      // The change must be saved, or the same row would be picked up and reported again in the
      // next pass.
      changed = true;
      continue;
    }
    // The item may be gone from `items` by now, so the close carries just the id kept in the row.
    Json item = Json::object();
    item["id"] = row.item_id;
    // `key` was hashed with "item.opened", so the close repeats the delivery id of the open post
    // and a receiver can pair the two.
    const PostReply reply =
        poster.post(sink->url, sink_headers(*sink), delivery_body(*sink, key, kClosed, row.external_id, item));
    switch (judge(reply)) {
      case Verdict::success:
        row.status = "closed";
        ++tick.closed;
        changed = true;
        break;
      case Verdict::permanent:
        row.status = "dropped";
        ++tick.dropped;
        changed = true;
        tick.notes.push_back("sinks: " + row.sink + " dropped item.closed for " + row.item_id + " (" +
                             std::to_string(reply.status) + ")");
        break;
      // The row stays "delivered", which makes it a candidate again in the next pass.
      case Verdict::retry:
        tick.notes.push_back("sinks: " + row.sink + " retries item.closed for " + row.item_id + " next beat");
        break;
    }
  }

  for (const auto& item : items) {
    // Once the closes ran out of time this is true at once, since the steady clock does not go
    // back; the tick then carries both notes.
    if (spent()) {
      tick.outcome = "timeout";
      tick.notes.push_back("sinks: budget spent, deliveries deferred");
      break;
    }
    if (!open.count(item.id)) continue;
    for (const auto& sink : sinks) {
      const std::string key = delivery_id(sink.name, item.id, kOpened);
      // A row of whatever status blocks another open post, so a dropped item is not tried again
      // and an id listed twice in `items` is posted once.
      if (rows.count(key)) continue;
      const PostReply reply = poster.post(sink.url, sink_headers(sink),
                                          delivery_body(sink, key, kOpened, std::nullopt, attention::to_json(item)));
      switch (judge(reply)) {
        case Verdict::success: {
          std::optional<std::string> external;
          // The reply body is optional information: a reply that is not a JSON object, or has no
          // usable external_id, still counts as delivered. An id found here is sent back with the
          // close.
          if (auto parsed = json_text::parse(reply.body); parsed && parsed->is_object()) {
            auto it = parsed->find("external_id");
            if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty())
              external = it->get<std::string>();
          }
          rows[key] = DeliveryRow{item.id, sink.name, kOpened, "delivered", std::move(external)};
          ++tick.delivered;
          changed = true;
          break;
        }
        case Verdict::permanent:
          // The dropped row is kept on purpose, as its presence is what stops the next pass from
          // posting again.
          rows[key] = DeliveryRow{item.id, sink.name, kOpened, "dropped", std::nullopt};
          ++tick.dropped;
          changed = true;
          tick.notes.push_back("sinks: " + sink.name + " dropped " + item.id + " (" + std::to_string(reply.status) +
                               ")");
          break;
        // No row is written, so the next pass finds the key missing and posts again.
        case Verdict::retry:
          break;
      }
    }
  }
  // A failed save is silent: the posts of this pass may then be repeated.
  if (changed) (void)atomic_file::write_file_atomic(dir / "deliveries.json", deliveries_text(rows));
  return tick;
}

PostReply CurlPost::post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body) {
  // A directory of our own (mode 0700, a name nobody could plant ahead) holds
  // the body and the reply, so curl's `output` never follows a planted link.
  std::error_code ec;
  const fs::path tmp_root = fs::temp_directory_path(ec);
  std::string tmpl = ((ec ? fs::path("/tmp") : tmp_root) /
                      ("jiv-attention-post-" + std::to_string(::getpid()) + "-" +
                       std::to_string(time_text::unix_nanos_or_zero(time_text::Clock::now())) + "-XXXXXX"))
                         .string();
  // mkdtemp replaces the X characters in place, so it needs the string's own buffer. On failure
  // the empty reply has `ok` false, which `judge` turns into a retry.
  if (!::mkdtemp(tmpl.data())) return {};
  const fs::path dir = tmpl;
  const fs::path body_file = dir / "post";
  const fs::path reply_file = dir / "post.resp";
  // The destructor removes the directory on every return below, so the reply has to be read into
  // memory before the function ends.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  {
    // O_EXCL refuses a file that already exists, and O_CLOEXEC keeps the descriptor from being
    // inherited by the curl started below.
    const int fd = ::open(body_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      std::size_t done = 0;
      // One write may take only part of the body, so the loop goes on from `done`; an interrupted
      // call is repeated without moving it.
      while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // curl then fails and the post is retried
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  std::string config = "url = " + curl_quoted(url) + "\n";
  config += "max-time = \"" + std::to_string(max_time_secs_) + "\"\n";
  config += "silent\nshow-error\n";
  for (const auto& [name, value] : headers) config += "header = " + curl_quoted(name + ": " + value) + "\n";
  // The "@" makes curl read the body from the file, and data-binary sends its bytes unchanged
  // where plain data would strip line breaks. It also makes the request a POST.
  config += "data-binary = " + curl_quoted("@" + body_file.string()) + "\n";
  config += "output = " + curl_quoted(reply_file.string()) + "\n";
  // The reply body goes to the output file, so standard output holds nothing but the status code.
  config += "write-out = \"%{http_code}\"\n";

  bounded_cmd::Command cmd;
  cmd.program = "curl";
  // Reading the configuration from standard input keeps the token out of the argument list, which
  // other users of the machine can often see.
  cmd.args = {"--config", "-"};
  // curl ends the exchange at max-time; the child's own bound only catches a curl that does not.
  auto ran = bounded_cmd::output_with_timeout_stdin(std::move(cmd), max_time_secs_ + 30, config);
  std::error_code rm;
  fs::remove(body_file, rm);
  if (!ran) return {};
  const std::string printed = text::utf8_lossy(ran->out);
  // Output that is not a number becomes 0x10000, one more than 16 bits hold, so it fails the range
  // test below. A printed "200" parses to 200 and passes.
  const std::uint32_t parsed =
      text::parse_decimal<std::uint32_t>(text::trim(printed), text::DecimalForm{true, false, false})
          .value_or(0x10000);
  std::string reply = read_text(reply_file);
  // Curl is run without its fail option, so an HTTP error such as 404 still exits with zero and
  // its status reaches `judge`. A nonzero exit means the exchange itself failed, and the empty
  // reply leads to a retry.
  if (!ran->success()) return {};
  PostReply out;
  // A number past 16 bits is no status code either.
  out.ok = parsed <= 0xFFFF;
  out.status = out.ok ? static_cast<std::uint16_t>(parsed) : 0;
  out.body = std::move(reply);
  return out;
}

}  // namespace jiv::attention_http
