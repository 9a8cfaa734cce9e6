/*
 * Turns the JSON text of the needs listings into typed records and filters the held questions.
 * Each read function parses its text strictly and hands the values to a Reader, whose `ok` flag is
 * cleared by the first fault; the loops stop on it and the function returns nothing. Unknown keys
 * are skipped at every depth, while required ones are tracked with flags. A questions response can
 * then go through fold_of, which drops the kinds and states the client does not keep, and the open
 * and settled lists point into that fold.
 */
#include "mux/questions/records.h"

#include <limits>

#include "base/json_text/strict.h"

namespace jiv::needs_overlay {

namespace {

using json_text::Json;

// Each reader sets `ok` false on the first fault and the caller drops the whole
// document: no partial result is ever kept.
struct Reader {
  // No method sets this back to true, so one Reader serves one document.
  bool ok = true;

  bool fail() { return ok = false; }

  // A required or defaulted text: null or another type is a fault.
  void text(const Json& v, std::string& out) {
    if (!v.is_string()) fail();
    else out = v.get<std::string>();
  }
  // An optional text: null reads as absent.
  void opt_text(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) out.reset();
    else if (!v.is_string()) fail();
    else out = v.get<std::string>();
  }
  void boolean(const Json& v, bool& out) {
    if (!v.is_boolean()) fail();
    else out = v.get<bool>();
  }
  void opt_boolean(const Json& v, std::optional<bool>& out) {
    // Null leaves no value, which stays distinct from an explicit false.
    if (v.is_null()) out.reset();
    else if (!v.is_boolean()) fail();
    else out = v.get<bool>();
  }
  // Non-negative integers of the width only: a fraction, a sign or an overflow is a fault.
  std::optional<std::uint64_t> unsigned_of(const Json& v, std::uint64_t max) {
    // The signedness here is that of the stored number, not of its type in the record. With a
    // 32-bit maximum, 4294967295 passes and 4294967296 reaches the fault below. -1 is an integer
    // but fails the sign test, and 1.0 is stored as floating point, so neither branch takes it.
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n <= max) return n;
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      // The sign was tested just before, so the cast keeps the value.
      const auto n = static_cast<std::uint64_t>(v.get<std::int64_t>());
      if (n <= max) return n;
    }
    fail();
    return std::nullopt;
  }
  void texts(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) {
      fail();
      return;
    }
    out.clear();
    for (const auto& e : v) {
      if (!e.is_string()) {
        fail();
        return;
      }
      out.push_back(e.get<std::string>());
    }
  }
  // Reads an array through `read_one`, which must clear `ok` whenever it returns none. The
  // dereference below rests on that: `ok` is tested first, and while it is true `one` holds a
  // value. After a fault the elements read so far remain in `out`, so the caller has to test `ok`
  // before using them.
  template <class T, class F>
  void list(const Json& v, std::vector<T>& out, F&& read_one) {
    if (!v.is_array()) {
      fail();
      return;
    }
    out.clear();
    for (const auto& e : v) {
      auto one = read_one(e);
      if (!ok) return;
      out.push_back(std::move(*one));
    }
  }

  std::optional<QuestionOption> option(const Json& v) {
    if (!v.is_object()) return fail(), std::nullopt;
    QuestionOption o;
    // The defaults cannot tell a key left out from one given as 0 or as empty text, so the flags
    // record that the key was seen.
    bool has_n = false, has_text = false;
    for (auto it = v.begin(); ok && it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "n") {
        has_n = true;
        // The maximum passed in keeps the narrowing cast exact.
        if (auto n = unsigned_of(*it, std::numeric_limits<std::uint32_t>::max())) o.n = static_cast<std::uint32_t>(*n);
      } else if (k == "text") {
        has_text = true;
        text(*it, o.text);
      } else if (k == "next") opt_text(*it, o.next);
      else if (k == "pros") texts(*it, o.pros);
      else if (k == "cons") texts(*it, o.cons);
    }
    // Only these two keys are required; `next`, `pros` and `cons` may be left out and stay empty.
    if (!has_n || !has_text) fail();
    return ok ? std::optional(std::move(o)) : std::nullopt;
  }

  // Builds the record aside and moves it into `out` only when it is whole. Null is valid and means
  // no recommendation, but an object needs its `option`. The number is not compared with the
  // question's own options here, so code that looks it up must expect no match.
  void recommendation(const Json& v, std::optional<QuestionRecommendation>& out) {
    if (v.is_null()) return out.reset();
    if (!v.is_object()) return void(fail());
    QuestionRecommendation r;
    bool has_option = false;
    for (auto it = v.begin(); ok && it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "option") {
        has_option = true;
        if (auto n = unsigned_of(*it, std::numeric_limits<std::uint32_t>::max())) r.option = static_cast<std::uint32_t>(*n);
      } else if (k == "why") text(*it, r.why);
      else if (k == "downside") opt_text(*it, r.downside);
    }
    if (!has_option) fail();
    if (ok) out = std::move(r);
  }

  // Null is a valid asker and reads as none. Once an object is given, `handle` is required:
  // {"session_id": "s"} makes the whole document unreadable.
  void asker(const Json& v, std::optional<QuestionAsker>& out) {
    if (v.is_null()) return out.reset();
    if (!v.is_object()) return void(fail());
    QuestionAsker a;
    bool has_handle = false;
    for (auto it = v.begin(); ok && it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "handle") {
        has_handle = true;
        text(*it, a.handle);
      } else if (k == "session_id") opt_text(*it, a.session_id);
      else if (k == "harness") opt_text(*it, a.harness);
      else if (k == "live") opt_boolean(*it, a.live);
      else if (k == "reach") opt_text(*it, a.reach);
    }
    if (!has_handle) fail();
    if (ok) out = std::move(a);
  }

  // No key is required here, so {} reads as an item with empty texts and false flags. Such an item
  // is dropped later by keep_question, because its kind is empty. A key that is present must still
  // have the right type.
  std::optional<QuestionItem> item(const Json& v) {
    if (!v.is_object()) return fail(), std::nullopt;
    QuestionItem q;
    for (auto it = v.begin(); ok && it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "id") text(*it, q.id);
      else if (k == "kind") text(*it, q.kind);
      else if (k == "title") text(*it, q.title);
      else if (k == "body") opt_text(*it, q.body);
      else if (k == "asker") asker(*it, q.asker);
      else if (k == "node") opt_text(*it, q.node);
      else if (k == "blocks") texts(*it, q.blocks);
      else if (k == "created_at") text(*it, q.created_at);
      else if (k == "priority") text(*it, q.priority);
      else if (k == "ready") boolean(*it, q.ready);
      else if (k == "missing") texts(*it, q.missing);
      else if (k == "state") text(*it, q.state);
      else if (k == "settled") boolean(*it, q.settled);
      else if (k == "options") list(*it, q.options, [&](const Json& e) { return option(e); });
      else if (k == "blocked_because") opt_text(*it, q.blocked_because);
      else if (k == "options_rationale") opt_text(*it, q.options_rationale);
      else if (k == "recommendation") recommendation(*it, q.recommendation);
      else if (k == "unknowns") opt_text(*it, q.unknowns);
      else if (k == "reversible") opt_text(*it, q.reversible);
      else if (k == "cost_if_wrong") opt_text(*it, q.cost_if_wrong);
      else if (k == "meanwhile") opt_text(*it, q.meanwhile);
      else if (k == "class") opt_text(*it, q.klass);
    }
    return ok ? std::optional(std::move(q)) : std::nullopt;
  }

  // `asker` is a plain text in this record, not the object that a question item carries.
  std::optional<AnsweredItem> answered(const Json& v) {
    if (!v.is_object()) return fail(), std::nullopt;
    AnsweredItem a;
    bool has_id = false;
    for (auto it = v.begin(); ok && it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "id") {
        has_id = true;
        text(*it, a.id);
      } else if (k == "title") text(*it, a.title);
      else if (k == "asker") opt_text(*it, a.asker);
      else if (k == "answer") text(*it, a.answer);
      else if (k == "rung") opt_text(*it, a.rung);
      else if (k == "outcome") opt_text(*it, a.outcome);
      else if (k == "at") text(*it, a.at);
    }
    if (!has_id) fail();
    return ok ? std::optional(std::move(a)) : std::nullopt;
  }

  std::optional<FoldItem> fold_item(const Json& v) {
    if (!v.is_object()) return fail(), std::nullopt;
    FoldItem f;
    bool has_kind = false, has_session = false;
    for (auto it = v.begin(); ok && it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "kind") {
        has_kind = true;
        text(*it, f.kind);
      } else if (k == "session_id") {
        has_session = true;
        text(*it, f.session_id);
      } else if (k == "node") opt_text(*it, f.node);
      else if (k == "name") opt_text(*it, f.name);
      else if (k == "title") opt_text(*it, f.title);
      else if (k == "ts") text(*it, f.ts);
      else if (k == "evidence") text(*it, f.evidence);
      else if (k == "live") boolean(*it, f.live);
    }
    // A need without its kind or session is refused; the other fields keep their defaults, such as
    // an empty `ts` and a false `live`.
    if (!has_kind || !has_session) fail();
    return ok ? std::optional(std::move(f)) : std::nullopt;
  }

  std::optional<MineItem> mine_item(const Json& v) {
    if (!v.is_object()) return fail(), std::nullopt;
    MineItem m;
    // `done` is required too, since an item without it would otherwise pass as not done.
    bool has_n = false, has_text = false, has_done = false;
    for (auto it = v.begin(); ok && it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "n") {
        has_n = true;
        // The bound is the full range of the field, so it turns nothing away by itself; a sign or
        // a fraction still faults.
        if (auto n = unsigned_of(*it, std::numeric_limits<std::uint64_t>::max())) m.n = *n;
      } else if (k == "text") {
        has_text = true;
        text(*it, m.text);
      } else if (k == "done") {
        has_done = true;
        boolean(*it, m.done);
      } else if (k == "node") opt_text(*it, m.node);
    }
    if (!has_n || !has_text || !has_done) fail();
    return ok ? std::optional(std::move(m)) : std::nullopt;
  }
};

// One JSON document, white space after it allowed, no key given twice anywhere.
std::optional<Json> document(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

}  // namespace

std::optional<QuestionsResponse> read_questions_response(std::string_view text) {
  const auto doc = document(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Reader r;
  QuestionsResponse out;
  bool has_items = false;
  for (auto it = doc->begin(); r.ok && it != doc->end(); ++it) {
    const std::string& k = it.key();
    if (k == "items") {
      has_items = true;
      r.list(*it, out.items, [&](const Json& e) { return r.item(e); });
    } else if (k == "answered") {
      r.list(*it, out.answered, [&](const Json& e) { return r.answered(e); });
    } else if (k == "as_of") {
      // Null and a missing key both leave `as_of` empty. A bad number leaves it empty as well but
      // clears `ok`, so the document is refused below.
      if (!it->is_null()) out.as_of = r.unsigned_of(*it, std::numeric_limits<std::uint64_t>::max());
    }
  }
  // {"items": []} is a valid empty listing, while {"answered": []} is refused for want of `items`.
  if (!has_items || !r.ok) return std::nullopt;
  return out;
}

std::optional<std::vector<FoldItem>> read_fold_items(std::string_view text) {
  const auto doc = document(text);
  if (!doc) return std::nullopt;
  Reader r;
  std::vector<FoldItem> out;
  // No type test is needed before this, because list faults on anything but an array.
  r.list(*doc, out, [&](const Json& e) { return r.fold_item(e); });
  if (!r.ok) return std::nullopt;
  return out;
}

std::optional<MineResponse> read_mine_response(std::string_view text) {
  const auto doc = document(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Reader r;
  MineResponse out;
  bool has_mine = false;
  for (auto it = doc->begin(); r.ok && it != doc->end(); ++it) {
    // Other keys are passed over whatever they hold, so they cannot cause a fault here.
    if (it.key() != "mine") continue;
    has_mine = true;
    r.list(*it, out.mine, [&](const Json& e) { return r.mine_item(e); });
  }
  if (!has_mine || !r.ok) return std::nullopt;
  return out;
}

// The comparison is exact, case included: `Question` is not kept, nor is an item with an empty
// kind.
bool keep_question(const QuestionItem& item) {
  return (item.kind == "question" || item.kind == "pin") && (item.state == "open" || item.state == "answered");
}

// Takes the response by value so that kept items can be moved out of it; a caller that passes a
// named object keeps its own copy. `settled` plays no part in the choice, and the answers are not
// filtered.
QuestionsFold fold_of(QuestionsResponse response) {
  QuestionsFold fold;
  for (auto& item : response.items)
    if (keep_question(item)) fold.items.push_back(std::move(item));
  fold.answered = std::move(response.answered);
  fold.as_of = response.as_of;
  return fold;
}

// The pointers lead into `fold->items` and hold only while that vector is neither changed nor
// destroyed. A null fold gives an empty list.
std::vector<const QuestionItem*> open_questions(const QuestionsFold* fold) {
  std::vector<const QuestionItem*> out;
  if (!fold) return out;
  // `settled` outranks the state, so an open item that is settled belongs to settled_questions
  // alone. An item that is answered but not settled appears in neither list.
  for (const auto& q : fold->items)
    if (q.state == "open" && !q.settled) out.push_back(&q);
  return out;
}

// The same lifetime rule holds for these pointers as for those of open_questions.
std::vector<const QuestionItem*> settled_questions(const QuestionsFold* fold) {
  std::vector<const QuestionItem*> out;
  if (!fold) return out;
  for (const auto& q : fold->items)
    if (q.settled) out.push_back(&q);
  return out;
}

}  // namespace jiv::needs_overlay
