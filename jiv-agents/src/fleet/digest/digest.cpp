/*
 * Turns command words into a DigestArgs and folds ledger and journal text into a DigestSummary.
 * The fold passes over the ledger first, because the matching entries supply the session ids by
 * which journal lines are then picked; the same pass adds up cost and takes the pull request. The
 * journal pass follows text order, so later values replace earlier ones and block or allow
 * decisions act as a small state machine. Both passes ask one Since whether a time counts. The
 * text arrives already read, so the fold itself opens no files.
 */
#include "fleet/digest/digest.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"

namespace jiv::digest {

namespace fs = std::filesystem;

namespace {

// The pointer leads into obj and is good only while obj lives unchanged. A key that holds JSON
// null still gives a non-null pointer, so callers check the type as well.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another type is treated like a missing key, so a number or null in a text field is
// passed over instead of making get_ref throw.
const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string_view after_last_slash(std::string_view s) {
  auto at = s.rfind('/');
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

bool holds_string(const Json* arr, const std::string& s) {
  if (!arr || !arr->is_array()) return false;
  for (const auto& v : *arr)
    if (v.is_string() && v.get_ref<const std::string&>() == s) return true;
  return false;
}

// One name can select an entry in several ways: by a session id, a graph node, a title, or the
// last folder of its paths. More than one entry may match, and the callers gather from all of
// them.
bool entry_matches(const Json& e, const std::string& s) {
  auto is = [&](std::string_view key) {
    const std::string* v = string_member(e, key);
    return v && *v == s;
  };
  // Just the last path part is compared, so "feat-x" finds "/w/trees/feat-x", while the full path
  // given as the name does not match here.
  auto tail_is = [&](std::string_view key) {
    const std::string* v = string_member(e, key);
    return v && after_last_slash(*v) == s;
  };
  return is("session_id") || holds_string(member(e, "sessions"), s) || is("graph_node_id") || is("title") ||
         tail_is("worktree") || tail_is("root_path");
}

// The ledger's entries: its "entries" array, else the value itself when it is one.
template <class Fn>
void each_matching_entry(std::string_view ledger_text, const std::string& s, Fn&& fn) {
  // The parsed document lives until this function returns, so fn must copy what it wants to keep
  // from an entry. Text that does not parse gives no entries instead of an error.
  auto doc = json_text::parse(ledger_text);
  if (!doc) return;
  const Json* entries = nullptr;
  if (const Json* e = member(*doc, "entries"); e && e->is_array())
    entries = e;
  else if (doc->is_array())
    entries = &*doc;
  if (!entries) return;
  for (const auto& entry : *entries)
    if (entry_matches(entry, s)) fn(entry);
}

void add_entry_ids(const Json& entry, std::set<std::string>& keys) {
  if (const std::string* id = string_member(entry, "session_id")) keys.insert(*id);
  if (const Json* arr = member(entry, "sessions"); arr && arr->is_array())
    for (const auto& v : *arr)
      if (v.is_string()) keys.insert(v.get<std::string>());
}

// Lets the fold pass over empty lines before parsing, so they do not add to skipped_lines.
bool blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// A reason the Part names "none" is no reason at all.
std::optional<std::string> block_reason(const Json& event) {
  const Json* ci = field(event, "ci");
  std::optional<std::string> reason;
  if (ci && ci->is_string()) {
    const auto& c = ci->get_ref<const std::string&>();
    // FAILURE is matched as a prefix because detail may follow, as in "FAILURE: lint", whereas
    // PENDING must be the whole text. Any other CI value, such as SUCCESS, leaves the reason to
    // the intent.
    if (c.rfind("FAILURE", 0) == 0 || c == "PENDING") reason = c;
  }
  if (!reason)
    if (const Json* intent = field(event, "intent"); intent && intent->is_string())
      reason = intent->get<std::string>();
  if (reason && *reason == "none") reason.reset();
  return reason;
}

}  // namespace

Since Since::text(std::string since) {
  Since s;
  s.text_ = std::move(since);
  return s;
}

Since Since::epoch(std::uint64_t secs) {
  Since s;
  s.epoch_ = secs;
  return s;
}

Since Since::of(const DigestArgs& args) {
  // The epoch wins when both flags were given, whatever their order among the words.
  return args.since_epoch ? epoch(*args.since_epoch) : text(args.since_text);
}

bool Since::includes(std::string_view t) const {
  // Plain byte comparison: an empty since text admits everything, even a missing time, while a
  // non-empty one shuts a missing time out.
  if (!epoch_) return t >= std::string_view(text_);
  if (auto secs = time_text::rfc3339_like_to_secs(t)) return *secs >= *epoch_;
  // A fraction or a zone offset is cut away and the clock time read as UTC; a
  // time that cannot be read at all counts, as a missing one does.
  if (t.size() < 19) return true;
  // When byte 20 is a UTF-8 continuation byte, cutting after 19 bytes would split a character, so
  // the time is treated as unreadable and counts.
  if (t.size() > 19 && (static_cast<unsigned char>(t[19]) & 0xC0) == 0x80) return true;
  std::string whole(t.substr(0, 19));
  whole += 'Z';
  auto secs = time_text::rfc3339_like_to_secs(whole);
  return !secs || *secs >= *epoch_;
}

std::string Since::label() const { return epoch_ ? "epoch:" + std::to_string(*epoch_) : text_; }

Json DigestSummary::to_json() const {
  // An unset value becomes null, so the key stays in the object and readers find the same set of
  // keys for any session.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["session"] = session;
  j["since"] = since;
  j["commits"] = commits;
  j["pr_number"] = pr_number ? Json(*pr_number) : Json(nullptr);
  j["pr_url"] = opt(pr_url);
  j["pr_state"] = opt(pr_state);
  j["ci"] = opt(ci);
  j["reviewed"] = reviewed;
  j["blocked_episodes"] = blocked_episodes;
  j["last_block_reason"] = opt(last_block_reason);
  j["resolved"] = resolved;
  j["cost_usd"] = cost_usd;
  j["state"] = state;
  j["skipped_lines"] = skipped_lines;
  j["lines"] = lines;
  return j;
}

Result<DigestArgs, std::string> parse_args(std::span<const std::string> words) {
  std::vector<std::string> w;
  w.reserve(words.size());
  for (const auto& word : words) {
    auto eq = word.find('=');
    // The search for "=" starts past the first possible name character, so "--=x" stays whole and
    // is refused as unknown. The split is at the first "=", which leaves later ones in the value:
    // "--since=a=b" gives "--since" and "a=b".
    if (word.rfind("--", 0) == 0 && word.find('=', 3) != std::string::npos) {
      w.push_back(word.substr(0, eq));
      w.push_back(word.substr(eq + 1));
    } else {
      w.push_back(word);
    }
  }
  DigestArgs a;
  std::optional<std::string> session;
  auto err = [](std::string m) { return Result<DigestArgs, std::string>(tl::make_unexpected(std::move(m))); };
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& word = w[i];
    const bool has_next = i + 1 < w.size();
    if (word == "-J" || word == "--json") {
      a.json = true;
    } else if (word == "--since") {
      if (!has_next) return err("--since needs a value");
      a.since_text = w[++i];
    } else if (word == "--since-epoch") {
      // A missing next word and an unreadable number both end as nullopt, so the two share one
      // refusal.
      std::optional<std::uint64_t> v = has_next ? text::parse_decimal<std::uint64_t>(w[i + 1]) : std::nullopt;
      if (!v) return err("--since-epoch needs a non-negative integer");
      a.since_epoch = v;
      ++i;
    } else if (word == "--events") {
      if (!has_next) return err("--events needs a path");
      a.events.emplace_back(w[++i]);
    } else if (word == "--ledger") {
      if (!has_next) return err("--ledger needs a path");
      a.ledger = fs::path(w[++i]);
    } else if (word == "--session") {
      // As the last word it leaves the session unset, refused below.
      if (has_next)
        session = w[++i];
      else
        session.reset();
    } else {
      return err("unknown digest flag: " + word);
    }
  }
  // Checked after the loop, so a fault in an earlier flag is reported first. An empty name is
  // refused like a missing one.
  if (!session || session->empty()) return err("digest needs --session");
  a.session = *session;
  return a;
}

DigestSources default_sources(const paths::AgentsHome& home) {
  fs::path root = home.path().parent_path();
  // A bare relative home such as "agents" has no parent path; without this the journal and ledger
  // would land directly in the working directory.
  if (root.empty()) root = ".jiv";
  return DigestSources{{fs::path(".jiv") / "events.jsonl", root / "events.jsonl"}, root / "ledger.json"};
}

const Json* field(const Json& event, std::string_view name) {
  // A key present in "data" hides the outer one even when its value is null or of the wrong type.
  if (const Json* data = member(event, "data"); data && data->is_object())
    if (const Json* v = member(*data, name)) return v;
  return member(event, name);
}

// Takes no account of a since point, and the set removes ids that several entries share. For an
// entry with session_id s1 and sessions [s2], the name feat-x gives feat-x, s1, s2.
std::vector<std::string> session_keys(std::string_view ledger_text, const std::string& session) {
  std::set<std::string> keys;
  each_matching_entry(ledger_text, session, [&](const Json& e) { add_entry_ids(e, keys); });
  keys.insert(session);
  return {keys.begin(), keys.end()};
}

const std::vector<std::string>& folded_types() {
  // The fold compares against its own literals, so a type newly handled there must be added here
  // too, or a reader that fetches by this list will not deliver it.
  static const std::vector<std::string> types = {"loop_check", "termination", "node_closed", "session_finalized"};
  return types;
}

DigestSummary fold_since(std::string_view events_text, std::string_view ledger_text, const std::string& session,
                         const Since& since) {
  DigestSummary s;
  s.session = session;
  s.since = since.label();
  std::set<std::string> keys;
  each_matching_entry(ledger_text, session, [&](const Json& e) {
    // Ids are taken before the time check: an entry too old for its cost to count still tells
    // which journal events belong to the session.
    add_entry_ids(e, keys);
    std::string when;
    // The first of these keys holding a string decides. With none of them the time stays empty,
    // and Since rules on that.
    for (const char* k : {"timestamp", "completed", "ts"})
      if (const std::string* t = string_member(e, k)) {
        when = *t;
        break;
      }
    if (!since.includes(when)) return;
    if (const Json* c = member(e, "cost_usd"); c && c->is_number()) s.cost_usd += c->get<double>();
    // A later entry replaces the number of an earlier one, but a negative, fractional or text
    // value leaves it as it was.
    if (const Json* n = member(e, "pr_number"); n && n->is_number_integer()) {
      if (n->is_number_unsigned())
        s.pr_number = n->get<std::uint64_t>();
      else if (n->get<std::int64_t>() >= 0)
        s.pr_number = static_cast<std::uint64_t>(n->get<std::int64_t>());
    }
    if (const std::string* u = string_member(e, "pr_url")) s.pr_url = *u;
  });
  // The name itself is a key, so events are found even when the ledger is empty or has no match.
  keys.insert(session);

  std::vector<std::string> fingerprints;
  // The views point into events_text, which outlives the set, so no line is copied.
  std::set<std::string_view> taken;
  bool open = false, done = false;
  std::size_t pos = 0;
  // Text without a final newline still yields its last line; setting pos to one past the size then
  // ends the loop.
  while (pos <= events_text.size()) {
    auto nl = events_text.find('\n', pos);
    std::string_view line = events_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? events_text.size() + 1 : nl + 1;
    // Dropped before the duplicate check, so a line ending in CRLF equals its copy ending in LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank_line(line)) continue;
    auto event = json_text::parse(line);
    if (!event) {
      ++s.skipped_lines;
      continue;
    }
    const Json* sid = nullptr;
    // The session id follows the same precedence as field(): one inside "data" decides alone, and
    // if it is not a string the event is passed over.
    if (const Json* data = member(*event, "data"); data && data->is_object()) sid = member(*data, "session_id");
    if (!sid) sid = member(*event, "session_id");
    if (!sid || !sid->is_string() || !keys.count(sid->get_ref<const std::string&>())) continue;
    const std::string* ts = string_member(*event, "ts");
    if (!since.includes(ts ? std::string_view(*ts) : std::string_view())) continue;
    // The same event read from two journals counts once.
    if (!taken.insert(line).second) continue;
    const std::string* kind = string_member(*event, "type");
    if (!kind) kind = string_member(*event, "kind");
    if (!kind) continue;
    // Folding goes on after an end event, so later checks still update the summary, but nothing
    // sets done back.
    if (*kind == "termination" || *kind == "node_closed" || *kind == "session_finalized") {
      done = true;
      continue;
    }
    if (*kind != "loop_check") continue;
    if (const Json* f = field(*event, "fingerprint"); f && f->is_string()) {
      // The part before the first "|" is the head, or the whole text when there is none. Comparing
      // with the last head alone means a return to an older one counts again: a, b, a is kept as
      // three.
      const auto& text = f->get_ref<const std::string&>();
      std::string head = text.substr(0, text.find('|'));
      if (!head.empty() && head != "none" && (fingerprints.empty() || fingerprints.back() != head))
        fingerprints.push_back(std::move(head));
    }
    if (const Json* p = field(*event, "pr_state"); p && p->is_string() && *p != "none") s.pr_state = p->get<std::string>();
    if (const Json* c = field(*event, "ci"); c && c->is_string() && *c != "none") s.ci = c->get<std::string>();
    if (const Json* r = field(*event, "reviewed"); r && r->is_boolean()) s.reviewed = r->get<bool>();
    if (const Json* d = field(*event, "decision"); d && d->is_string()) {
      if (*d == "block") {
        // Repeated blocks belong to one episode until an allow closes it: block, block, allow is
        // one episode, resolved. The reason is renewed at each block, even to unset, and an allow
        // with no open episode changes nothing.
        if (!open) {
          ++s.blocked_episodes;
          s.resolved = false;
        }
        open = true;
        s.last_block_reason = block_reason(*event);
      } else if (*d == "allow" && open) {
        s.resolved = true;
        open = false;
      }
    }
  }

  // The first head is the starting point, so n heads mean n - 1 commits. The test for empty keeps
  // the unsigned subtraction from wrapping.
  s.commits = fingerprints.empty() ? 0 : fingerprints.size() - 1;
  // An end event outranks an open block, though the block line can still read UNRESOLVED.
  s.state = done ? "done" : open ? "blocked" : "working";
  const bool notable = fingerprints.size() >= 2 || s.pr_number || s.blocked_episodes > 0 || s.cost_usd != 0;
  // A session still working with nothing to tell leaves lines empty. One that is done gets its
  // lines even with no commits, cost or pull request.
  if (!notable && s.state == "working") return s;
  if (notable && s.blocked_episodes > 0)
    s.lines.push_back(fmt::format("! {} block{} (last: {}) - {}", s.blocked_episodes, s.blocked_episodes == 1 ? "" : "s",
                                  s.last_block_reason.value_or("gate"), s.resolved ? "resolved" : "UNRESOLVED"));
  if (s.pr_number)
    s.lines.push_back(fmt::format("PR #{} {} - CI {} - {}", *s.pr_number, s.pr_state.value_or("open"),
                                  s.ci.value_or("?"), s.reviewed ? "reviewed" : "unreviewed"));
  else
    s.lines.emplace_back("no PR yet");
  s.lines.push_back(fmt::format("{} {} - ${:.2f} - state: {}", s.commits, s.commits == 1 ? "commit" : "commits",
                                s.cost_usd, s.state));
  return s;
}

}  // namespace jiv::digest
