/*
 * Folds journal text into the list of things that need the operator: open questions, escalated
 * mail, and sessions that stopped or wait on review. One pass over the lines keeps the newest row
 * per question, per recipient and mail kind, and per session for each of two row types. Only after
 * that pass are closed questions dropped and sessions judged, because a later line can change
 * either result. Session items then take their names from the ledger, and `order_need_items` gives
 * the list its final order.
 */
#include "needs/inbox/fold.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "needs/attention/attention.h"
#include "needs/held/held.h"
#include "registry/ledger/ledger.h"

namespace jiv::needs {

using json_text::Json;

namespace {

constexpr std::string_view kQuestion = "operator_question";
constexpr std::string_view kQuestionClosed = "operator_question_closed";

/// A row's place in the newest-row rule: its time (0 when it has none), then its
/// position among the rows taken.
struct Stamp {
  std::uint64_t seconds = 0;
  std::uint64_t seq = 0;
  // At equal seconds the row read later is the newer one, so of two undated rows the second wins,
  // and an undated row loses to a row dated after second 0.
  bool older_than(const Stamp& other) const {
    return seconds < other.seconds || (seconds == other.seconds && seq < other.seq);
  }
};

struct Kept {
  Stamp stamp;
  NeedItem item;
};

/// Stores `kept` under `key` unless the stored row is newer.
template <class Map, class Key>
void keep_newest(Map& map, Key&& key, Kept kept) {
  // `try_emplace` is given a copy, so `kept` is still whole for the comparison when the key
  // already exists. With a stored row at second 200, a row at 100 is dropped and another at 200
  // replaces it, having the higher `seq`.
  auto [it, fresh] = map.try_emplace(std::forward<Key>(key), kept);
  if (!fresh && !kept.stamp.older_than(it->second.stamp)) it->second = std::move(kept);
}

struct Termination {
  Stamp stamp;
  std::string reason, ts;
};

struct LoopCheck {
  Stamp stamp;
  std::string decision, intent, ci, pr_state, ts;
  std::uint64_t fires = 0;
  bool reviewed = false;
};

// The two row types are kept apart while reading; which of them speaks for the session is decided
// after the last line.
struct SessionAcc {
  std::optional<Termination> termination;
  std::optional<LoopCheck> loop_check;
};

// One recipient can have both a delivery miss and a question, and the kind in the key keeps them
// as two items.
struct MailKey {
  std::string recipient, kind;
  bool operator==(const MailKey&) const = default;
};
struct MailKeyHash {
  std::size_t operator()(const MailKey& k) const {
    return std::hash<std::string>()(k.recipient) * 31 + std::hash<std::string>()(k.kind);
  }
};

/// One row's fields, each looked up under `data` first and at the top level only
/// when `data` lacks the key; a value of the wrong type counts as absent.
class Fields {
 public:
  // Holds only a reference, so the row must outlive this object; in `fold` both live for one turn
  // of the loop.
  explicit Fields(const Json& row) : row_(row) {}

  const Json* find(const char* key) const { return attention::data_first(row_, key); }

  std::optional<std::string> text(const char* key) const {
    const Json* v = find(key);
    return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
  }

  std::string text_or_empty(const char* key) const { return text(key).value_or(std::string()); }

 private:
  const Json& row_;
};

/// A string member of the row itself, never of its `data`.
std::optional<std::string> top_text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

// `/w/repo` gives `repo`, and a value without a slash comes back whole.
std::string last_segment(const std::string& value) {
  auto slash = value.rfind('/');
  return slash == std::string::npos ? value : value.substr(slash + 1);
}

std::optional<Json> parse_row(std::string_view line) {
  // The second parser is tried only when the first gives nothing; if both give nothing, `fold`
  // skips the line.
  if (auto row = json_text::parse_plain(line)) return row;
  return json_text::parse(line);
}

/// The node, name and title a session item takes from the first ledger entry
/// that names its session.
void apply_ledger(NeedItem& item, const std::vector<ship_ledger::Entry>& ledger) {
  for (const auto& entry : ledger) {
    // The first matching entry ends the search, so the ledger's order matters. Without a match the
    // item keeps its session id and gets no node, title or name.
    if (!entry.names_session(item.session_id)) continue;
    item.node = entry.graph_node_id;
    item.title = entry.title;
    if (entry.worktree)
      item.name = last_segment(*entry.worktree);
    else if (entry.root_path)
      item.name = last_segment(*entry.root_path);
    else
      item.name = item.node;
    return;
  }
}

bool question_item(const NeedItem& item) { return item.kind == kQuestion; }

}  // namespace

void order_need_items(std::vector<NeedItem>& items) {
  // Questions go newest first and everything else oldest first; one comparison
  // holding both would not be a strict weak ordering over a mixed list, so each
  // group is sorted by its own rule after all questions are moved to the front.
  auto rest = std::stable_partition(items.begin(), items.end(), question_item);
  std::stable_sort(items.begin(), rest, [](const NeedItem& a, const NeedItem& b) {
    // Stamps are compared as text here, not as the seconds used to pick the newest row.
    return a.ts != b.ts ? a.ts > b.ts : a.session_id > b.session_id;
  });
  // These three fields differ in at least one place for any two items `fold` puts in this group,
  // so the unordered iteration of its maps does not show in the result.
  std::stable_sort(rest, items.end(), [](const NeedItem& a, const NeedItem& b) {
    if (a.ts != b.ts) return a.ts < b.ts;
    if (a.session_id != b.session_id) return a.session_id < b.session_id;
    return a.kind < b.kind;
  });
}

std::vector<NeedItem> fold(std::string_view journal_text, std::string_view ledger_text, std::uint64_t since,
                           std::uint64_t fires_floor) {
  std::unordered_set<std::string> closed;
  std::unordered_map<std::string, Kept> questions;
  std::unordered_map<MailKey, Kept, MailKeyHash> mail;
  std::unordered_map<std::string, SessionAcc> sessions;
  std::uint64_t seq = 0;

  size_t start = 0;
  while (start < journal_text.size()) {
    size_t end = journal_text.find('\n', start);
    if (end == std::string_view::npos) end = journal_text.size();
    std::string_view line = journal_text.substr(start, end - start);
    start = end + 1;
    // Blank lines, lines that do not parse and JSON values other than objects are skipped, so one
    // damaged line does not stop the fold.
    if (text::trim(line).empty()) continue;
    auto parsed = parse_row(line);
    if (!parsed || !parsed->is_object()) continue;
    const Json& row = *parsed;
    const Fields fields(row);

    const std::string ts = top_text(row, "ts").value_or(std::string());
    // An unreadable stamp leaves this empty. The row then counts as second 0 for the newest-row
    // rule, while its original text is still shown in the item.
    const std::optional<std::uint64_t> seconds = row_seconds(ts);
    std::optional<std::string> type = top_text(row, "type");
    // `kind` is consulted only when the row has no string `type`. Here it is enough to name the
    // row, unlike in the held rows.
    if (!type) type = top_text(row, "kind");

    if (type == kQuestionClosed) {
      // Closed ids are collected without regard to time or position, so a close row read before
      // its question still closes it.
      if (auto id = fields.text("question_id")) closed.insert(std::move(*id));
      continue;
    }
    if (type == kQuestion) {
      auto id = fields.text("question_id");
      if (!id) continue;
      NeedItem item;
      item.kind = std::string(kQuestion);
      item.session_id = *id;
      item.node = fields.text("node");
      // `ask` takes precedence over `question` whenever it is a string, even an empty one.
      if (auto ask = fields.text("ask"))
        item.evidence = std::move(*ask);
      else
        item.evidence = fields.text_or_empty("question");
      if (item.node)
        item.name = item.node;
      else if (auto cwd = fields.text("cwd"))
        item.name = last_segment(*cwd);
      item.ts = ts;
      keep_newest(questions, std::move(*id), Kept{{seconds.value_or(0), seq++}, std::move(item)});
      continue;
    }
    // Question rows of any age count; every other row only from the cut-off on.
    if (seconds && *seconds < since) continue;
    if (!type) continue;

    if (*type == "mail_escalation") {
      auto recipient = fields.text("recipient");
      if (!recipient) continue;
      const std::string reason = fields.text_or_empty("reason");
      NeedItem item;
      // Every reason other than `reachable-miss`, including a missing one, makes the item a mail
      // question.
      item.kind = reason == "reachable-miss" ? "mail_delivery_miss" : "mail_question";
      item.session_id = *recipient;
      item.name = *recipient;
      item.ts = ts;
      item.evidence = reason + ": " + fields.text_or_empty("sender") + " -> " + *recipient + ": " +
                      fields.text_or_empty("summary");
      // The key is built first because the next line moves `item` away, and the recipient is moved
      // only now because the evidence above still needed it.
      MailKey key{std::move(*recipient), item.kind};
      keep_newest(mail, std::move(key), Kept{{seconds.value_or(0), seq++}, std::move(item)});
      continue;
    }

    const bool termination = *type == "loop_terminated" || *type == "termination";
    const bool loop_check = *type == "loop_check";
    auto session = fields.text("session_id");
    // The type is tested before `sessions` is touched, so other rows that name a session do not
    // create an empty entry.
    if (!session || (!termination && !loop_check)) continue;
    SessionAcc& acc = sessions[*session];
    const Stamp stamp{seconds.value_or(0), seq++};
    if (termination) {
      if (!acc.termination || !stamp.older_than(acc.termination->stamp))
        acc.termination = Termination{stamp, fields.text_or_empty("reason"), ts};
      continue;
    }
    // A check read later but stamped earlier is ignored. At equal seconds the later one replaces
    // the whole record, so fields from two checks are not mixed.
    if (acc.loop_check && stamp.older_than(acc.loop_check->stamp)) continue;
    LoopCheck check{stamp,
                    fields.text_or_empty("decision"),
                    fields.text_or_empty("intent"),
                    fields.text_or_empty("ci"),
                    fields.text_or_empty("pr_state"),
                    ts};
    // A negative, fractional or missing count leaves `fires` at 0. The sign is tested before the
    // cast, since -1 would otherwise become a huge unsigned number.
    if (const Json* fires = fields.find("fires"); fires && fires->is_number_integer()) {
      if (fires->is_number_unsigned())
        check.fires = fires->get<std::uint64_t>();
      else if (fires->get<std::int64_t>() >= 0)
        check.fires = static_cast<std::uint64_t>(fires->get<std::int64_t>());
    }
    if (const Json* reviewed = fields.find("reviewed"); reviewed && reviewed->is_boolean())
      check.reviewed = reviewed->get<bool>();
    acc.loop_check = std::move(check);
  }

  std::vector<NeedItem> out;
  // Only session items use the ledger, so its text is not parsed when no session was seen.
  const std::vector<ship_ledger::Entry> ledger = sessions.empty() ? std::vector<ship_ledger::Entry>()
                                                                  : ship_ledger::entries_of(ledger_text);
  for (auto& [id, acc] : sessions) {
    NeedItem item;
    item.session_id = id;
    // The newer of the two rows speaks for the session. A stop at second 100 followed by a check
    // at 120 is judged by the check alone, so a session that went on after stopping is not listed
    // as stopped.
    if (acc.termination && (!acc.loop_check || acc.loop_check->stamp.older_than(acc.termination->stamp))) {
      const Termination& t = *acc.termination;
      // A session whose newest row is a stop for another reason gives no item; an older check is
      // not used in its place.
      if (t.reason != "NoProgress" && t.reason != "Budget") continue;
      item.kind = "budget_stop";
      item.ts = t.ts;
      item.evidence = "loop stopped: " + t.reason;
    } else if (acc.loop_check) {
      const LoopCheck& c = *acc.loop_check;
      // All conditions must hold together. With a floor of 2, a green, open and unreviewed pull
      // request is listed from its second counted check on.
      if (c.decision != "block" || c.intent != "promise" || c.ci != "SUCCESS" || c.pr_state != "OPEN" ||
          c.reviewed || c.fires < fires_floor)
        continue;
      item.kind = "review_wedged";
      item.ts = c.ts;
      item.evidence = "green PR wedged on review (" + std::to_string(c.fires) + " checks)";
    } else {
      continue;
    }
    apply_ledger(item, ledger);
    out.push_back(std::move(item));
  }
  for (auto& [key, kept] : mail) out.push_back(std::move(kept.item));

  std::vector<Kept*> open;
  // This has to wait until the whole journal is read, as the close row may stand on either side of
  // the question.
  for (auto& [id, kept] : questions)
    if (!closed.count(id)) open.push_back(&kept);
  for (Kept* kept : open) out.push_back(std::move(kept->item));

  // Everything so far came out of hash maps in no fixed order, so this call is what makes the
  // returned order repeatable.
  order_need_items(out);
  return out;
}

}  // namespace jiv::needs
