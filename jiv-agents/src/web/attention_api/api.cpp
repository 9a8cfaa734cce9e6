/*
 * Answers HTTP requests that list attention items, fetch one, or record an answer to one. route
 * splits the target, checks method and body size, and hands on to handle_list, handle_get or
 * handle_answer, whose status and Json pair becomes an HttpAnswer. The current items and the
 * journal are reached through the ApiIo callbacks; the journal holds questions and answers as JSON
 * lines. An answer is checked, compared with earlier journal rows and appended, and its item is
 * then cleared unless an earlier answer is in force.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/text/text.h"
#include "web/attention_api/attention_api.h"
#include "web/attention_api/query_string.h"

namespace jiv::attention_api {

namespace {

// In bytes, 2 * 1024 * 1024. A body of exactly this size is still accepted.
constexpr std::size_t kBodyLimit = 2'097'152;

// Tab or visible ASCII only: anything else in a header is treated as absent.
bool header_text(const std::string& v) {
  // An empty value passes, so "Bearer " with nothing after it still yields an empty token, which
  // then matches no sink.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// A member of the row's `data`, else of the row itself.
const Json* row_field(const Json& row, const char* key) {
  // Rows come from parsed text and may be arrays or scalars, which have no members to look up.
  if (!row.is_object()) return nullptr;
  // A key found in `data` wins even if its value is null or of the wrong type; the top level is
  // tried only when `data` lacks the key. The pointer is into the row and lives no longer than it
  // does.
  if (const auto d = row.find("data"); d != row.end() && d->is_object())
    if (const auto it = d->find(key); it != d->end()) return &*it;
  if (const auto it = row.find(key); it != row.end()) return &*it;
  return nullptr;
}

// A null pointer stands for a missing member and compares as false, so callers can pass a lookup
// result straight in.
bool string_is(const Json* v, const std::string& want) { return v && v->is_string() && v->get_ref<const std::string&>() == want; }

// The journal's rows, one per line; blank lines and lines that are not JSON are skipped.
template <class F>
void each_row(std::string_view journal, F f) {
  // f returns true to go on and false to stop the scan. The row it receives is a local of this
  // loop, so a callback that wants to keep it must copy it.
  while (!journal.empty()) {
    const auto nl = journal.find('\n');
    std::string_view line = journal.substr(0, nl);
    // Without a newline the rest is the last line: substr(0, npos) above took all of it, and the
    // empty view ends the loop.
    journal = nl == std::string_view::npos ? std::string_view() : journal.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    const auto row = json_text::parse(line);
    if (!row) continue;
    if (!f(*row)) return;
  }
}

const Json* find_item(const std::vector<Json>& items, const std::string& id) {
  // The result points into `items`, so the caller must keep the projection alive while using it.
  // With duplicate ids the first one wins. contains has to come before the const operator[], which
  // may not be used with a missing key.
  for (const auto& item : items)
    if (item.is_object() && string_is(item.contains("id") ? &item["id"] : nullptr, id)) return &item;
  return nullptr;
}

// The current UTC time, such as 2026-01-01T00:00:00.250+00:00. The fraction is left out altogether
// when it is zero.
std::string now_stamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (nanos != 0) {
    char frac[16];
    // Padding to nine digits keeps the place value: 5,000,000 ns becomes "005000000" and is then
    // cut to "005".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    // 3, 6 or 9 digits, as few as the value needs.
    while (f.size() > 3 && f.compare(f.size() - 3, 3, "000") == 0) f.resize(f.size() - 3);
    out += "." + f;
  }
  return out + "+00:00";
}

// Turns the body into an AnswerRequest, or into the text of the first problem found. It checks
// types and the presence of the key; whether the values fit together or fit the item is left to
// handle_answer.
Result<AnswerRequest, std::string> decode_request(std::string_view body) {
  std::optional<std::string> repeated;
  std::set<std::string> keys;
  // The parser itself accepts a repeated key, so this callback notes the first repeat while
  // parsing. Depth 1 limits it to the outermost object's own keys; the same name used again inside
  // a nested value does not count.
  const nlohmann::ordered_json::parser_callback_t watch = [&](int depth, nlohmann::ordered_json::parse_event_t e,
                                                               nlohmann::ordered_json& parsed) {
    if (e == nlohmann::ordered_json::parse_event_t::key && depth == 1 && parsed.is_string())
      if (!keys.insert(parsed.get<std::string>()).second && !repeated) repeated = parsed.get<std::string>();
    // Returning true keeps the value; false would make the parser drop it.
    return true;
  };
  Json v;
  try {
    v = nlohmann::ordered_json::parse(body.begin(), body.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
  // The order matters: the array form below assigns its values to these names by position.
  static const char* const kFields[] = {"option", "words", "done", "idempotency_key", "evidence"};
  if (v.is_array()) {
    // The positional form: the five values in declared order.
    if (v.size() != 5) return Err("invalid length " + std::to_string(v.size()) + ", expected struct AnswerRequest with 5 elements");
    Json o = Json::object();
    // [null,"w",null,"k",null] becomes an object with words "w" and idempotency_key "k", so both
    // forms go through the same checks from here on.
    for (std::size_t i = 0; i < 5; ++i) o[kFields[i]] = v[i];
    v = std::move(o);
  } else if (!v.is_object()) {
    return Err(std::string("invalid type: ") + v.type_name() + ", expected struct AnswerRequest");
  } else if (repeated && std::find(std::begin(kFields), std::end(kFields), *repeated) != std::end(kFields)) {
    return Err("duplicate field `" + *repeated + "`");
  }
  AnswerRequest r;
  // An explicit null counts as absent, which is also how the array form leaves a field out.
  const auto present = [&](const char* k) { return v.contains(k) && !v[k].is_null(); };
  if (present("option")) {
    const auto& o = v["option"];
    // Refuses negative numbers, fractions such as 1.0, and strings.
    if (!o.is_number_unsigned() && !(o.is_number_integer() && o.get<std::int64_t>() >= 0))
      return Err("option: invalid type: " + o.dump() + ", expected u32");
    // Checked before the cast, which would otherwise turn 4294967296 into 0.
    if (o.get<std::uint64_t>() > UINT32_MAX) return Err("option: invalid value: " + o.dump() + ", expected u32");
    r.option = static_cast<std::uint32_t>(o.get<std::uint64_t>());
  }
  for (const auto& [key, slot] : {std::pair{"words", &r.words}, std::pair{"evidence", &r.evidence}})
    if (present(key)) {
      if (!v[key].is_string()) return Err(std::string(key) + ": invalid type: " + v[key].dump() + ", expected a string");
      *slot = v[key].get<std::string>();
    }
  if (present("done")) {
    if (!v["done"].is_boolean()) return Err("done: invalid type: " + v["done"].dump() + ", expected a boolean");
    r.done = v["done"].get<bool>();
  }
  // The one mandatory field. A null is reported as missing as well.
  if (!present("idempotency_key")) return Err(std::string("missing field `idempotency_key`"));
  if (!v["idempotency_key"].is_string())
    return Err("idempotency_key: invalid type: " + v["idempotency_key"].dump() + ", expected a string");
  r.idempotency_key = v["idempotency_key"].get<std::string>();
  return r;
}

// A path segment: percent-encoded UTF-8, where '+' is itself.
std::optional<std::string> segment_decode(std::string_view s) {
  // The false argument goes with '+' being an ordinary character here. Decoding can yield
  // arbitrary bytes, hence the UTF-8 check on the result rather than on the input.
  auto out = percent_decode(s, false);
  if (!out || !text::valid_utf8(*out)) return std::nullopt;
  return out;
}

HttpAnswer json_answer(const Answer& a) {
  return HttpAnswer{a.first, "application/json", json_text::compact_dumps(a.second, false), ""};
}

HttpAnswer plain(unsigned status, std::string body) { return HttpAnswer{status, "text/plain; charset=utf-8", std::move(body), ""}; }

}  // namespace

// Builds an error answer as a problem-details object. The status goes both into the body and into
// the pair, so the two agree.
Answer problem(std::uint16_t status, std::string_view title, std::string_view detail) {
  Json p = Json::object();
  p["type"] = "about:blank";
  p["title"] = std::string(title);
  p["status"] = status;
  p["detail"] = std::string(detail);
  return {status, std::move(p)};
}

// Returns the projection's items that match every filter given, in projection order. Query keys
// other than state, kind, project and ready are ignored.
Answer handle_list(const ApiIo& io, const std::map<std::string, std::string>& query) {
  auto projection = io.items();
  if (!projection) return problem(503, "projection unavailable", projection.error());
  // Null means the key was not in the query. A key mapped to an empty string is still a filter and
  // matches only an empty value.
  const auto want = [&](const char* key) -> const std::string* {
    const auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
  };
  const std::string* ready = want("ready");
  // Only the two words set a filter; any other value leaves `ready` unfiltered.
  const int ready_is = ready && *ready == "true" ? 1 : ready && *ready == "false" ? 0 : -1;
  Json items = Json::array();
  // Items that are not objects cannot match a filter, so they are passed through only when there
  // is none.
  const bool filtering = want("state") || want("kind") || want("project") || ready_is >= 0;
  for (const auto& item : projection->items) {
    if (!item.is_object()) {
      if (!filtering) items.push_back(item);
      continue;
    }
    bool keep = true;
    for (const char* key : {"state", "kind", "project"})
      if (const auto* v = want(key)) keep = keep && item.contains(key) && string_is(&item[key], *v);
    // An item whose `ready` is missing or not a boolean fails both ready=true and ready=false.
    if (ready_is >= 0)
      keep = keep && item.contains("ready") && item["ready"].is_boolean() && item["ready"].get<bool>() == (ready_is == 1);
    if (keep) items.push_back(item);
  }
  Json out = Json::object();
  out["as_of"] = projection->as_of;
  out["items"] = std::move(items);
  return {200, std::move(out)};
}

Answer handle_get(const ApiIo& io, const std::string& id) {
  auto projection = io.items();
  if (!projection) return problem(503, "projection unavailable", projection.error());
  if (const Json* item = find_item(projection->items, id)) return {200, *item};
  return problem(404, "no such item", "no attention item " + id);
}

// The row's `sink`, from either place row_field looks. Missing and non-string values give nullopt,
// so the caller chooses the fallback.
std::optional<std::string> row_str(const Json& row) {
  const Json* v = row_field(row, "sink");
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

// The row's `superseded` flag. Nullopt is kept apart from false because the caller decides what an
// absent flag means.
std::optional<bool> row_bool(const Json& row) {
  const Json* v = row_field(row, "superseded");
  return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

// Scans the journal for answers to this item. A row with the same key is a replay and ends the
// scan, whatever other answers came before it; otherwise the result says whether some answer is in
// force. Keys are compared exactly, so " k1 " and "k1" differ.
PriorAnswer prior_answer(std::string_view journal, const std::string& id, const std::string& key) {
  PriorAnswer out;
  bool answered = false;
  each_row(journal, [&](const Json& row) {
    if (!row.is_object() || !string_is(row.contains("type") ? &row["type"] : nullptr, "attention_answer")) return true;
    if (!string_is(row_field(row, "item_id"), id)) return true;
    if (string_is(row_field(row, "idempotency_key"), key)) {
      out.kind = PriorAnswer::Kind::replay;
      out.row = row;
      return false;
    }
    // A row without a readable flag is an answer in force.
    const auto superseded = row_bool(row);
    // One answer in force is enough, and a later superseded row does not undo it.
    answered = answered || !superseded || !*superseded;
    return true;
  });
  if (out.kind == PriorAnswer::Kind::replay) return out;
  out.kind = answered ? PriorAnswer::Kind::already_answered : PriorAnswer::Kind::unanswered;
  return out;
}

// Tells an item that was once asked about from an id that is unknown, which decides between 409
// and 404 in handle_answer.
bool journal_asked(std::string_view journal, const std::string& id) {
  bool asked = false;
  each_row(journal, [&](const Json& row) {
    if (row.is_object() && string_is(row.contains("type") ? &row["type"] : nullptr, "operator_question") &&
        string_is(row_field(row, "question_id"), id))
      asked = true;
    // Stops at the first match.
    return !asked;
  });
  return asked;
}

// The text passed to io.clear. An option is looked up first by its number `n`, then by position in
// a list of plain strings, and falls back to "option N".
std::string answer_text_of(const Json& item, const AnswerRequest& request) {
  if (request.option) {
    const std::uint32_t n = *request.option;
    const std::string fallback = "option " + std::to_string(n);
    const Json* options = item.is_object() && item.contains("options") && item["options"].is_array() ? &item["options"] : nullptr;
    if (!options) return fallback;
    // The label `n` counts, not the place: with [{"n":2,"text":"second"},{"n":1,"text":"first"}],
    // option 1 gives "first". A match without a string text gives the fallback at once.
    for (const auto& o : *options)
      if (o.is_object() && o.contains("n") && o["n"].is_number_integer() && o["n"].get<std::int64_t>() >= 0 &&
          o["n"].get<std::uint64_t>() == n)
        return o.contains("text") && o["text"].is_string() ? o["text"].get<std::string>() : fallback;
    // Options count from 1, so option 2 of ["first","second"] is index 1. The n >= 1 test keeps n
    // - 1 from wrapping around.
    if (n >= 1 && n <= options->size() && (*options)[n - 1].is_string()) return (*options)[n - 1].get<std::string>();
    return fallback;
  }
  if (request.words) return *request.words;
  // With neither option nor words, handle_answer has already made sure that done is true.
  return "done";
}

// Builds the journal row that prior_answer and receipt later read back, so the member names must
// stay in step with both.
Json answer_row(const std::string& id, const std::string& sink, const AnswerRequest& request,
                const std::optional<std::string>& identity, bool superseded) {
  // Taken once, so `ts` and `answered_at` are identical.
  const std::string ts = now_stamp();
  Json row = Json::object();
  row["ts"] = ts;
  row["type"] = "attention_answer";
  row["source"] = "endpoint";
  Json d = Json::object();
  d["item_id"] = id;
  // The row names the sink, never its token.
  d["sink"] = sink;
  // An option not given is written as null, while words and done get "" and false, so each row
  // carries the same members.
  d["option"] = request.option ? Json(*request.option) : Json();
  d["words"] = request.words.value_or("");
  d["done"] = request.done.value_or(false);
  d["answered_at"] = ts;
  d["authority"] = "sink";
  // Evidence is optional and the idempotency key stands in for it: sink "phone" with evidence
  // "tapped" gives "phone:tapped".
  d["attested_by"] = sink + ":" + request.evidence.value_or(request.idempotency_key);
  d["mapped_by"] = "attention_api";
  d["superseded"] = superseded;
  d["decision_id"] = nullptr;
  d["idempotency_key"] = request.idempotency_key;
  d["identity"] = identity ? Json(*identity) : Json();
  row["data"] = std::move(d);
  return row;
}

// Builds the reply from a journal row, new or recorded, so a replay reports the recorded values.
// Sink and superseded are passed in because the caller settles their fallbacks.
Json receipt(const Json& row, const std::string& sink, bool superseded) {
  const Json data = row.is_object() && row.contains("data") && row["data"].is_object() ? row["data"] : Json::object();
  const auto get = [&](const char* k, Json fallback) { return data.contains(k) ? data[k] : fallback; };
  Json r = Json::object();
  r["item_id"] = get("item_id", Json());
  r["option"] = get("option", Json());
  r["words"] = get("words", Json(""));
  r["sink"] = sink;
  r["answered_at"] = get("answered_at", Json());
  r["superseded"] = superseded;
  r["authority"] = get("authority", Json("sink"));
  r["attested_by"] = get("attested_by", Json());
  r["decision_id"] = nullptr;
  return r;
}

// The checks run in a fixed order: token, body, item, option range, journal. Nothing is written
// until all have passed, so a refusal leaves no trace in the journal.
Answer handle_answer(const ApiIo& io, const std::vector<SinkAuth>& sinks, const std::string& id,
                     const std::optional<std::string>& bearer, const std::optional<std::string>& identity,
                     std::string_view body) {
  if (!bearer) return problem(401, "unauthorized", "a bearer sink token is required");
  // Every sink's token is compared over its whole length, so the time taken
  // does not tell how much of a guess was right.
  const SinkAuth* sink = nullptr;
  for (const auto& s : sinks) {
    // A length mismatch sets acc from the start, and each differing byte sets more bits; acc stays
    // 0 only if length and all bytes agree.
    unsigned char acc = s.token.size() == bearer->size() ? 0 : 1;
    for (std::size_t i = 0; i < s.token.size(); ++i)
      acc |= static_cast<unsigned char>(s.token[i] ^ (i < bearer->size() ? (*bearer)[i] : 0));
    // An empty configured token would equal an empty bearer, so it is excluded. The loop goes on
    // after a match, and the first matching sink is kept.
    if (acc == 0 && !s.token.empty() && !sink) sink = &s;
  }
  if (!sink) return problem(401, "unauthorized", "the bearer token matches no configured sink");
  auto request = decode_request(body);
  if (!request) return problem(422, "invalid request", "not a valid AnswerRequest: " + request.error());
  // done:false counts as not given, whereas an empty words string counts as given. Option plus
  // done:true makes 2 and is refused.
  const int given = int(request->option.has_value()) + int(request->words.has_value()) + int(request->done.value_or(false));
  if (given != 1) return problem(422, "invalid request", "exactly one of option, words or done is required");
  // Trimming serves this test alone; the key is stored and compared as sent.
  if (text::trim(request->idempotency_key).empty()) return problem(422, "invalid request", "idempotency_key is required");
  auto projection = io.items();
  if (!projection) return problem(503, "projection unavailable", projection.error());
  // Points into `projection`, which has to stay in scope until answer_text_of has run.
  const Json* item = find_item(projection->items, id);
  if (!item) {
    auto journal = io.journal_text();
    if (!journal) return problem(503, "journal unreadable", journal.error());
    if (journal_asked(*journal, id)) return problem(409, "already closed", "item " + id + " is closed; nothing was recorded");
    return problem(404, "no such item", "no attention item " + id);
  }
  if (request->option) {
    // A missing or non-array `options` counts as zero, so any option number is refused for such an
    // item.
    const std::size_t count = item->contains("options") && (*item)["options"].is_array() ? (*item)["options"].size() : 0;
    if (*request->option == 0 || *request->option > count)
      return problem(422, "option out of range", "item " + id + " has " + std::to_string(count) + " options");
  }
  if (request->done.value_or(false) && !string_is(item->contains("kind") ? &(*item)["kind"] : nullptr, "pin"))
    return problem(422, "invalid request", "done answers a pin; name an option or write words");
  auto journal = io.journal_text();
  if (!journal) return problem(503, "journal unreadable", journal.error());
  // Must be read before the append below, or the new row would be found as its own replay.
  const auto prior = prior_answer(*journal, id, request->idempotency_key);
  if (prior.kind == PriorAnswer::Kind::replay)
    return {200, receipt(prior.row, row_str(prior.row).value_or(sink->name), row_bool(prior.row).value_or(false))};
  // A second answer under a new key is still recorded, but marked superseded and not passed on to
  // io.clear.
  const bool superseded = prior.kind == PriorAnswer::Kind::already_answered;
  const Json row = answer_row(id, sink->name, *request, identity, superseded);
  // The append comes first, so an item is not cleared without a recorded answer.
  if (auto appended = io.append_row(row); !appended) return problem(500, "row append failed", appended.error());
  if (!superseded)
    if (auto cleared = io.clear(id, answer_text_of(*item, *request)); !cleared)
      std::fprintf(stderr, "jiv attention api: clear failed for %s: %s\n", id.c_str(), cleared.error().c_str());
  return {200, receipt(row, sink->name, superseded)};
}

// The sinks callback runs once per answer request, after the method and size checks; reads of
// items do not call it or look at the authorization header.
HttpAnswer route(const ApiIo& io, const HttpRequest& request, const std::function<std::vector<SinkAuth>()>& sinks) {
  constexpr std::string_view kItems = "/v1/attention/items";
  const auto q = request.target.find('?');
  // Without a '?', q is npos and the whole target is the path.
  const std::string_view path = request.target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : request.target.substr(q + 1);
  const bool get = request.method == "GET" || request.method == "HEAD";
  std::optional<std::string> id;
  bool answer_path = false;
  if (path != kItems) {
    // Requiring the slash keeps a path such as /v1/attention/itemsx from matching.
    if (!path.starts_with(std::string(kItems) + "/")) return HttpAnswer{404, "", "", ""};
    std::string_view rest = path.substr(kItems.size() + 1);
    // The split happens before decoding, so an encoded slash (%2F) stays part of the id. For
    // "q-1/answer", slash is 3 and the id is "q-1".
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      if (rest.substr(slash) != "/answer") return HttpAnswer{404, "", "", ""};
      answer_path = true;
      rest = rest.substr(0, slash);
    }
    if (rest.empty()) return HttpAnswer{404, "", "", ""};
    id = segment_decode(rest);
    if (!id) return plain(400, "Invalid URL: the path segment is not valid percent-encoded UTF-8");
  }
  if (answer_path) {
    if (request.method != "POST") return HttpAnswer{405, "", "", "POST"};
    // Comes before the token check, so an oversized body gets 413 whoever sends it.
    if (request.body.size() > kBodyLimit) return plain(413, "Failed to buffer the request body: length limit exceeded");
    std::optional<std::string> bearer, login;
    // The scheme is matched exactly, with a capital B and one space. Anything else leaves bearer
    // unset, and handle_answer replies 401.
    if (request.authorization && header_text(*request.authorization) && request.authorization->starts_with("Bearer "))
      bearer = request.authorization->substr(7);
    if (request.login && header_text(*request.login)) login = *request.login;
    return json_answer(handle_answer(io, sinks(), *id, bearer, login, request.body));
  }
  if (!get) return HttpAnswer{405, "", "", "GET,HEAD"};
  if (id) return json_answer(handle_get(io, *id));
  const auto pairs = decode_query_pairs(query);
  if (!pairs) return plain(400, "Failed to deserialize query string");
  std::map<std::string, std::string> map;
  for (const auto& [k, v] : *pairs) {
    if (!text::valid_utf8(k) || !text::valid_utf8(v)) return plain(400, "Failed to deserialize query string");
    // A repeated query key keeps its last value.
    map[k] = v;
  }
  return json_answer(handle_list(io, map));
}

}  // namespace jiv::attention_api
