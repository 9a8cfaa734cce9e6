/*
 * Takes a question meant for the operator, refuses it or records it, and reports the outcome as
 * lines, an exit code and a position. run_question_intake reads one JSON request from standard
 * input, parse_request checks its shape, and run_intake goes through its numbered steps. Until the
 * duplicate check nothing is written, so those refusals leave no trace in the journals. After it
 * the order matters: route span, project journal, then questions index, with the lock on subject
 * and node held until the index has the row.
 */
#include "needs/questions/intake.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "needs/escalation/escalation.h"
#include "needs/questions/open_rows.h"
#include "needs/questions/question_lock.h"
#include "os/entropy/entropy.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_trace/decision_trace.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::question_intake {

namespace fs = std::filesystem;

namespace {

// ---- the request reader ----

std::string found(const Json& v) { return json_text::found_word(v); }

// Reads typed members from one JSON object. The methods return false after setting `error`, so
// calls can be chained with || and the first failure is the one reported. The object is held by
// reference and must outlive the reader.
struct Reader {
  const Json& obj;
  std::string error;

  // A null member counts as absent, so optional keys may be sent as null.
  const Json* get(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // An absent key is a success that leaves `out` unset; required keys are therefore checked by the
  // caller afterwards.
  bool text(const char* key, std::optional<std::string>& out) {
    const Json* v = get(key);
    if (!v) return true;
    if (!v->is_string()) return fail("invalid type: " + found(*v) + ", expected a string");
    out = v->get<std::string>();
    return true;
  }
  // One element of the wrong type fails the whole list, though the elements before it have already
  // been added to `out`.
  bool texts(const char* key, std::vector<std::string>& out) {
    const Json* v = get(key);
    if (!v) return true;
    if (!v->is_array()) return fail("invalid type: " + found(*v) + ", expected a sequence");
    for (const auto& e : *v) {
      if (!e.is_string()) return fail("invalid type: " + found(e) + ", expected a string");
      out.push_back(e.get<std::string>());
    }
    return true;
  }
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
};

// Only decision_id is required. It is read through the same reader as the rest, so a null one is
// reported as a missing field.
Result<law_match::LawRow, std::string> law_of(const Json& v) {
  if (!v.is_object()) return Err("invalid type: " + found(v) + ", expected struct LawRow");
  Reader r{v, {}};
  law_match::LawRow law;
  std::optional<std::string> id;
  if (!r.text("decision_id", id) || !r.text("subject", law.subject) || !r.text("decision", law.decision) ||
      !r.text("ts", law.ts) || !r.text("lane", law.lane))
    return Err(r.error);
  if (!id) return Err(std::string("missing field `decision_id`"));
  law.decision_id = std::move(*id);
  return law;
}

// ---- text helpers ----

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }
bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// Counts the bytes that do not continue a UTF-8 character, which have the form 10xxxxxx. "é" is
// the two bytes C3 A9 and counts once.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars(std::string_view s, std::size_t max) {
  return std::string(text::first_code_points(s, max));
}

// The separator goes before each part but the first, so an empty list gives "" and a single part
// stands alone.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// One of these headings anywhere in the text is enough. It decides whether the row stores the
// title or the text itself.
bool is_question_file(std::string_view q) {
  static constexpr std::string_view kHeadings[] = {
      "## Options",          "## Recommendation", "## Blocked because", "## Why these options", "## Downside",
      "## Not thought through", "## Reversible",  "## Cost if wrong",   "## Meanwhile"};
  return std::any_of(std::begin(kHeadings), std::end(kHeadings),
                     [&](std::string_view h) { return q.find(h) != std::string_view::npos; });
}

// The id is "q-" and eight hex digits. If the system gives no random bytes, the low 32 bits of the
// clock in nanoseconds are used, lowest byte first, so a question can still be recorded.
std::string new_question_id() {
  unsigned char b[4] = {};
  if (entropy::fill(b, sizeof b) != 0) {
    const std::uint64_t ns = time_text::now_epoch_nanos();
    const auto low = static_cast<std::uint32_t>(ns);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>((low >> (8 * i)) & 0xff);
  }
  return "q-" + text::hex_lower(b, sizeof b);
}

// The answer is taken and handed back by value, so lines gathered earlier, such as the note on
// length, stay in front of the refusal.
IntakeAnswer refused(IntakeAnswer a, std::string code, int exit_code, std::vector<std::string> lines) {
  for (auto& l : lines) a.lines.push_back(std::move(l));
  a.refusal = std::move(code);
  a.exit_code = exit_code;
  return a;
}

}  // namespace

// ---- the request ----

Result<IntakeRequest, std::string> parse_request(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().message());
  const Json& obj = parsed->value;
  if (!obj.is_object()) return Err("invalid type: " + found(obj) + ", expected struct IntakeRequest");
  Reader r{obj, {}};
  IntakeRequest req;
  // These go into locals first: two are required and need a check for absence, and the paths need
  // converting from text.
  std::optional<std::string> question, root, index, journal;
  // Reading stops at the first bad key, so with several wrong values the error names the one that
  // comes first in this order, not in the request.
  if (!r.text("question", question) || !r.text("ask", req.ask) || !r.texts("options", req.options) ||
      !r.texts("blocks", req.blocks) || !r.text("node", req.node) || !r.text("subject", req.subject) ||
      !r.text("session_id", req.session_id) || !r.text("cwd", req.cwd) || !r.text("asker", req.asker) ||
      !r.text("storage_root", root) || !r.text("index_path", index) || !r.text("journal_path", journal) ||
      !r.text("display_name", req.display_name))
    return Err(r.error);
  // The two required keys take no null: a null one is a value of the wrong type.
  for (const char* key : {"question", "storage_root"})
    if (auto it = obj.find(key); it != obj.end() && it->is_null())
      return Err(std::string("invalid type: null, expected a string"));
  if (!question) return Err(std::string("missing field `question`"));
  if (!root) return Err(std::string("missing field `storage_root`"));
  req.question = std::move(*question);
  req.storage_root = *root;
  if (index) req.index_path = fs::path(*index);
  if (journal) req.journal_path = fs::path(*journal);
  // One bad law fails the whole request; a row is never dropped silently.
  if (const Json* laws = r.get("laws")) {
    if (!laws->is_array()) return Err("invalid type: " + found(*laws) + ", expected a sequence");
    for (const auto& v : *laws) {
      auto law = law_of(v);
      if (!law) return Err(law.error());
      req.laws.push_back(std::move(*law));
    }
  }
  if (const Json* cap = r.get("render_cap")) {
    // A negative whole number is reported as a bad value, while 2.5 or a string is reported as a
    // bad type by the next check.
    if (cap->is_number_integer() && !cap->is_number_unsigned() && cap->get<std::int64_t>() < 0)
      return Err("invalid value: " + found(*cap) + ", expected u64");
    if (!cap->is_number_integer()) return Err("invalid type: " + found(*cap) + ", expected u64");
    req.render_cap = cap->get<std::uint64_t>();
  }
  return req;
}

// Optional results are left out when unset, not written as null, so a reader can test for the key
// itself.
Json answer_json(const IntakeAnswer& a) {
  Json out = Json::object();
  out["exit_code"] = a.exit_code;
  out["lines"] = a.lines;
  if (a.qid) out["qid"] = *a.qid;
  if (a.refusal) out["refusal"] = *a.refusal;
  if (a.open_id) out["open_id"] = *a.open_id;
  out["truncated"] = a.truncated;
  if (a.position) out["position"] = *a.position;
  if (a.total) out["total"] = *a.total;
  return out;
}

// A title that is not blank wins. Otherwise it is the first line of the body with text on it,
// after any front matter between two "---" lines.
std::string title_of(std::string_view body, std::string_view title) {
  if (!blank(title)) return trimmed(title);
  std::vector<std::string_view> lines;
  // The bound includes body.size(), so text after the last newline, even when empty, still forms a
  // line: "a\n" gives "a" and "".
  for (std::size_t start = 0; start <= body.size();) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    lines.push_back(text::trim(body.substr(start, end - start), text::Blanks::Unicode));
    start = end + 1;
  }
  std::size_t i = 0;
  if (!lines.empty() && lines[0] == "---") {
    // Skips to the line after the closing "---". If the block is never closed, `i` reaches the end
    // and the title is empty, which the context check then reports as a missing "what".
    i = 1;
    while (i < lines.size() && lines[i] != "---") ++i;
    if (i < lines.size()) ++i;
  }
  for (; i < lines.size(); ++i)
    if (!lines[i].empty() && lines[i].substr(0, 3) != "---") return std::string(lines[i]);
  return "";
}

// ---- the intake ----

IntakeAnswer run_intake(const IntakeRequest& req, const fs::path& agents_home) {
  // Collects notes as the steps go on; refused() adds to it, so each way out returns the same
  // object.
  IntakeAnswer a;
  // 1. Defaults.
  const std::string display = req.display_name.value_or("the user");
  const std::uint64_t render_cap = req.render_cap.value_or(10);
  // Both are trimmed once here, so the lock key, the duplicate check and the stored row agree on
  // the same spelling.
  const std::string node = req.node ? trimmed(*req.node) : "";
  const std::string subject = req.subject ? trimmed(*req.subject) : "";
  const escalation::Escalation file = escalation::parse(req.question);

  // 2. Length.
  const std::size_t chars = char_count(req.question);
  // Length alone does not refuse a question; it only sets the flag and adds a note. Characters are
  // counted, not bytes.
  if (chars > kStoredChars) {
    a.truncated = true;
    a.lines.push_back("outstanding: recorded truncated: the question is " + std::to_string(chars) +
                      " characters, the event stores " + std::to_string(kStoredChars) + ".");
  }

  // 3. Body.
  const bool pin = req.ask && !blank(*req.ask);
  // The added action text takes part in the search for a retraction, so a law's id may be named
  // there instead of in the question.
  const std::string body = pin ? req.question + "\n" + trimmed(*req.ask) : req.question;

  // 4. Retraction.
  bool retract = false;
  {
    // A retraction needs one of the verbs and the id of a row in the "law" lane. Both are compared
    // in lower case and as parts of the text, so "retraction" counts as "retract".
    const std::string lb = text::unicode_lower(body);
    static constexpr std::string_view kVerbs[] = {"retract", "repeal", "rescind", "revoke", "overturn"};
    const bool verb = std::any_of(std::begin(kVerbs), std::end(kVerbs),
                                  [&](std::string_view v) { return lb.find(v) != std::string::npos; });
    for (const auto& law : req.laws) {
      if (law.lane != "law") continue;
      if (verb && lb.find(text::unicode_lower(law.decision_id)) != std::string::npos) {
        retract = true;
        break;
      }
    }
  }

  // 5. Live laws.
  {
    // A retraction lifts only the exact hits, since such a question must name the law it is about.
    // A nearby refusal stands either way.
    auto hits = law_match::ask_answer({req.question, req.subject, req.node, req.laws});
    if (hits.nearby_refusal || (!hits.exact.empty() && !retract)) {
      std::vector<std::string> lines;
      for (const auto& h : hits.exact) {
        std::string line = "outstanding: refused: live law already rules on '" + h.subject + "' (" +
                           joined(h.ids, ", ") + "). Read it: jiv inbox decisions " + h.subject +
                           " --lane law --state live. Act on the law; do not ask " + display + ".";
        // The hint on --subject would be of no use to someone who has already passed one.
        if (!req.subject) line += " If the question is about another subject, name it with --subject.";
        line +=
            " If the question asks to retract this law, name its id in the question and ask again: only the user "
            "may record that retraction.";
        lines.push_back(std::move(line));
      }
      if (hits.nearby_refusal) lines.push_back(*hits.nearby_refusal);
      return refused(std::move(a), "law", 2, std::move(lines));
    }
  }

  // 6. Class.
  {
    static constexpr std::string_view kClasses[] = {"public-surface", "irreversible", "money-security",
                                                    "law-change",     "gate-override", "none"};
    const std::string cls = trimmed(file.class_);
    // No class at all is accepted; only one that is not on the list is refused.
    if (!cls.empty() && std::find(std::begin(kClasses), std::end(kClasses), cls) == std::end(kClasses)) {
      return refused(std::move(a), "class", 2,
                     {"outstanding: refused: unknown class '" + cls +
                      "'. Allowed: public-surface, irreversible, money-security, law-change, gate-override, none."});
    }
  }

  // 7, 8. Question file, options and node.
  const bool qfile = is_question_file(req.question);
  // Options may come from the question file or from flags. When both give some, the row takes
  // those of the file.
  const bool has_options = !file.options.empty() || !req.options.empty();
  // The recommendation counts from 1 and must point at an option of the file: with two options, 3
  // is no recommendation. Options given by flags never satisfy this, as the range is taken from
  // the file's list.
  const bool recommends = file.recommend && *file.recommend >= 1 && *file.recommend <= file.options.size();
  const std::string reversible = trimmed(file.reversible);
  // Checked ahead of the context, so a question that lacks both is first told about its node.
  if (has_options && node.empty()) {
    return refused(std::move(a), "node_pointer", 2,
                   {"outstanding: refused: a question with options names its node (--node). One line plus a node "
                    "pointer (law d-59af3235)."});
  }
  // A pin without options skips both checks below, as it asks for an action and offers no choice.
  // Adding options brings the checks back even with --ask.
  if (has_options || !pin) {
    // 9. Context.
    std::vector<std::string> missing;
    if (blank(title_of(req.question, file.title))) missing.push_back("what");
    if (blank(file.blocked_because)) missing.push_back("why");
    // One of the two sources must hold two options by itself; one option in the file and one flag
    // do not add up.
    if (file.options.size() < 2 && req.options.size() < 2) missing.push_back("two options");
    if (!(recommends && !blank(file.recommendation))) missing.push_back("a recommendation");
    if (blank(file.options_rationale)) missing.push_back("## Why these options");
    if (!file.options.empty()) {
      if (std::any_of(file.options.begin(), file.options.end(), [](const auto& o) { return blank(o.next); }))
        missing.push_back("What happens next under every option");
    } else if (has_options) {
      // Flag options are plain strings with no room for what happens next, so on their own they
      // cannot pass this check.
      missing.push_back("a question file (flag options carry no What happens next)");
    }
    if (blank(file.not_thought_through)) missing.push_back("## Not thought through");
    // The words are compared exactly, in lower case; "Yes" is listed as missing.
    if (reversible != "yes" && reversible != "costly" && reversible != "no")
      missing.push_back("## Reversible (yes, costly, or no)");
    if (reversible == "costly" && blank(file.cost_if_wrong)) missing.push_back("## Cost if wrong");
    if (blank(file.meanwhile)) missing.push_back("## Meanwhile");
    if (!missing.empty()) {
      return refused(std::move(a), "context", 2,
                     {"outstanding: refused: a question needs " + joined(missing, ", ") +
                      ". Write a question file (docs/architecture/attention-items.md, \"Asking with context\") and "
                      "pass --question-file. One action with no choice is a pin: pass --ask \"<the action>\"."});
    }
    // 10. Decide it yourself.
    if (reversible == "yes" && !escalation::why_user_is_user_only(file.why_user) && !retract) {
      // Reached when the question is marked reversible, gives no reason that passes as the user's
      // alone, and is no retraction. Retractions are let through because only the user may record
      // one.
      const std::string cmd = "jiv backlog decide " + (node.empty() ? std::string("<node>") : node) + " \"<ruling>\"";
      return refused(
          std::move(a), "decide_yourself", 2,
          {"outstanding: refused: you can decide this one: it carries a recommendation and marks itself reversible. "
           "Record the ruling yourself or hand it to your lead: " +
           cmd +
           " (--authority team or agent), then continue. The user answers only what only a user can: irreversible, "
           "spends money or a credential, reaches outside the machine, or a product or taste call - name it with "
           "why_user: in the question file."});
    }
  }

  // 11. Duplicates, checked and then appended under the lock of this subject and
  // node, so a second intake of the same pair waits and then finds the first.
  const fs::path index = req.index_path ? *req.index_path : provider_cap::questions_path(agents_home);
  // Declared outside the block below so that the lock outlives it and covers both appends.
  file_lock::FileLock held;
  // Without both a subject and a node there is no pair to compare, so such a question takes no
  // lock and is not checked for duplicates.
  if (!subject.empty() && !node.empty()) {
    // The key is made from the pair, so intakes on other subjects or nodes need not wait for this
    // one.
    auto lock = question_lock::hold(index, question_lock::intake_key(subject, node));
    if (!lock) {
      return refused(std::move(a), "write", 1,
                     {"outstanding: failed to record question: another intake on subject '" + subject +
                      "' and node '" + node + "' still holds its lock (" + lock.error().message() +
                      "); ask again once it is done."});
    }
    // The search comes after the lock is taken. The other way round, two intakes could both find
    // nothing open and both record the question.
    held = std::move(*lock);
    if (auto open = question_rows::first_open_on(index, subject, node)) {
      a.open_id = *open;
      return refused(std::move(a), "dedup", 2,
                     {"outstanding: refused: an open question on subject '" + subject + "' and node '" + node +
                      "' already waits (" + *open + "). Answer it or clear it; do not ask twice."});
    }
  }

  // 12, 13. Stored text and journal.
  const std::string stored = qfile ? title_of(req.question, file.title) : first_chars(req.question, kStoredChars);
  // The project journal lies under the storage root unless the request names one. The questions
  // index is a separate file with its own path.
  const fs::path journal = req.journal_path ? *req.journal_path : req.storage_root / ".jiv" / "events.jsonl";

  const std::string trace_id = node.empty() ? std::string("none") : node;
  // An empty session id is treated as none, so the trace does not carry an empty actor.
  std::optional<std::string> actor_session;
  if (req.session_id && !req.session_id->empty()) actor_session = *req.session_id;
  const std::string actor_kind =
      decision_trace::actor_kind_in(agents_home, actor_session.value_or(""), "question");

  // 14. Route span, for a question that answers an ask.
  std::optional<std::string> parent_span;
  bool route_written = false;
  if (file.answers_ask && !blank(*file.answers_ask)) {
    const std::string ref = trimmed(*file.answers_ask);
    auto ask_span = decision_trace::resolve_ask_span(journal, ref);
    // An ask that cannot be found does not stop the question; the route is recorded without a
    // parent and the notice goes to standard error.
    if (!ask_span) {
      std::fprintf(stderr, "outstanding: answers_ask '%s' names no ask span; the route records unparented\n",
                   ref.c_str());
    }
    decision_trace::Trace span{trace_id, decision_trace::new_span_id(), ask_span, actor_session, actor_kind,
                               "question", std::nullopt, std::nullopt};
    Json attrs = Json::object();
    attrs["route"] = "escalate";
    if (const std::string cls = trimmed(file.class_); !cls.empty()) attrs["class"] = cls;
    if (file.recommend) attrs["recommendation"] = std::to_string(*file.recommend);
    // A failed route span is only reported. parent_span stays empty then, so the question's trace
    // does not point at a span that was never written.
    if (auto err = decision_trace::emit_span_to(journal, "route", span, attrs)) {
      std::fprintf(stderr, "outstanding: route span skipped: %s\n", err->c_str());
    } else {
      // Links the chain together: the ask is the parent of the route, and the route is the parent
      // of the question.
      parent_span = span.span_id;
      route_written = true;
    }
  }

  // 15, 16. The id and the row.
  const std::string qid = new_question_id();
  // Optional values that are empty are left out of the row, so a reader sees a missing key and not
  // an empty string.
  Json data = Json::object();
  data["question_id"] = qid;
  // For a question file this is the title alone; other text is cut to its first kStoredChars
  // characters.
  data["question"] = stored;
  if (req.session_id && !req.session_id->empty()) data["session_id"] = *req.session_id;
  if (req.cwd && !req.cwd->empty()) data["cwd"] = *req.cwd;
  if (req.asker && !req.asker->empty()) data["asker"] = *req.asker;
  if (req.ask && !req.ask->empty()) data["ask"] = *req.ask;
  if (!node.empty()) data["node"] = node;
  if (!req.blocks.empty()) data["blocks"] = req.blocks;
  if (has_options) {
    // Flag options are stored as plain strings, file options as objects numbered from 1.
    // recommended_text in clear_decisions.cpp reads both forms.
    if (file.options.empty()) {
      data["options"] = req.options;
    } else {
      Json opts = Json::array();
      for (std::size_t i = 0; i < file.options.size(); ++i) {
        Json o = Json::object();
        o["n"] = i + 1;
        o["text"] = file.options[i].text;
        if (!file.options[i].next.empty()) o["next"] = file.options[i].next;
        opts.push_back(std::move(o));
      }
      data["options"] = std::move(opts);
    }
  }
  if (!subject.empty()) data["subject"] = subject;
  if (!blank(file.why_user)) data["why_user"] = trimmed(file.why_user);
  Json context = Json::object();
  // Pairs each stored key with its section. Two names differ on purpose when searching for them:
  // the section not_thought_through is stored as "unknowns".
  const std::pair<const char*, const std::string*> sections[] = {
      {"blocked_because", &file.blocked_because}, {"options_rationale", &file.options_rationale},
      {"unknowns", &file.not_thought_through},    {"reversible", &file.reversible},
      {"cost_if_wrong", &file.cost_if_wrong},     {"meanwhile", &file.meanwhile}};
  for (const auto& [key, value] : sections)
    if (!blank(*value)) context[key] = trimmed(*value);
  // Stored only when the number points at a real option. merge_answer_grants later reads this
  // number to see whether an answer picked the recommended option.
  if (recommends) {
    Json rec = Json::object();
    rec["option"] = *file.recommend;
    rec["why"] = trimmed(file.recommendation);
    if (!blank(file.downside)) rec["downside"] = trimmed(file.downside);
    context["recommendation"] = std::move(rec);
  }
  if (!context.empty()) data["context"] = std::move(context);
  {
    // The question's id doubles as its span id. make_decision uses the same id as the parent span,
    // which places the decision below its question.
    decision_trace::Trace trace{trace_id, qid, parent_span, actor_session, actor_kind, "question",
                                std::nullopt, std::string("user")};
    Json t = decision_trace::trace_json(trace);
    // A trace that cannot be written out is recorded as null.
    try {
      (void)t.dump();
    } catch (const std::exception&) {
      t = nullptr;
    }
    data["trace"] = std::move(t);
  }
  Json env = Json::object();
  env["ts"] = time_text::now_rfc3339_ms();
  env["type"] = "operator_question";
  env["source"] = "target";
  env["data"] = std::move(data);

  // 17. Serialise.
  std::string line;
  try {
    // Done before the question is appended anywhere, so text that cannot be written as JSON leaves
    // neither journal with half a row.
    line = json_text::compact_dumps(env, false);
  } catch (const std::exception& e) {
    return refused(std::move(a), "write", 1,
                   {std::string("outstanding: failed to record question: could not serialize the envelope: ") +
                    e.what()});
  }

  // 18. Project journal.
  if (auto r = event_store::append_envelope(journal, line); !r) {
    // The route span is already in the journal and is not taken back, so the operator of the
    // command is told that it stands alone.
    if (route_written) std::fputs("outstanding: the route span landed alone; the question row did not\n", stderr);
    return refused(std::move(a), "write", 1,
                   {"outstanding: failed to record question: failed to append question to project journal: " +
                    r.error().message()});
  }

  // 19. Questions index.
  if (auto r = provider_cap::append_questions_row(index, env); !r) {
    // The id is returned despite the failure because the question does exist in the project
    // journal. Asking again would get past the duplicate check, which reads the index, and record
    // it twice.
    a.qid = qid;
    a.exit_code = 1;
    a.lines.push_back("outstanding: recorded " + qid +
                      " in the project journal, but the recall index write failed: " + r.error() +
                      ". Run `jiv inbox outstanding reindex`; do not retry ask, which would mint a second id for the "
                      "same question.");
    return a;
  }
  // Released only now, as the next intake on this pair looks for open questions in the index and
  // must find this one there. The receipt needs no lock.
  held.release();

  // 20. Receipt.
  a.qid = qid;
  a.exit_code = 0;
  a.lines.push_back("outstanding: recorded " + qid +
                    ". The user answers it on the question board, and the answer closes it. To withdraw it "
                    "yourself: jiv inbox outstanding clear " +
                    qid);
  // Read back from the index after the append, so the count may include questions that others have
  // added since.
  const auto pos = question_rows::receipt_position(index, qid);
  a.total = pos.total;
  if (pos.position) {
    a.position = *pos.position;
    // Positions count from 1 and the cap itself still shows: with the default of 10, position 10
    // renders and 11 does not. The question stays recorded either way and the exit code stays 0.
    if (*pos.position > render_cap) {
      a.lines.push_back("outstanding: " + qid + " does NOT render: position " + std::to_string(*pos.position) +
                        " of " + std::to_string(pos.total) + ", and jiv inbox outstanding prints " +
                        std::to_string(render_cap) +
                        ". Nothing will show it to the operator; raise it another way or answer it yourself.");
    } else {
      a.lines.push_back("outstanding: " + qid + " renders at position " + std::to_string(*pos.position) + " of " +
                        std::to_string(pos.total) + ".");
    }
  } else {
    // A position that cannot be read is no failure, since both appends have already succeeded.
    a.lines.push_back("outstanding: recorded, but its render position could not be read; run jiv inbox outstanding "
                      "to check.");
  }
  return a;
}

// ---- the verb ----

int run_question_intake() {
  // The process returns 2 for input it cannot read or parse and 1 when the answer cannot be
  // written as JSON. A refused question still returns 0 here; its own code travels in the
  // `exit_code` of the answer.
  std::string input;
  if (auto r = safe_read::append_all(STDIN_FILENO, safe_read::kStdinName, safe_read::kRequestCap, input); !r) {
    std::fputs("jiv-agents question-intake: could not read stdin\n", stderr);
    return 2;
  }
  auto req = parse_request(input);
  if (!req) {
    std::fprintf(stderr, "jiv-agents question-intake: bad request: %s\n", req.error().c_str());
    return 2;
  }
  // The home directory comes from the environment here, so run_intake itself can be called with
  // another one.
  const auto answer = run_intake(*req, paths::AgentsHome::from_env().path());
  std::string out;
  try {
    // The text is built in full before printing, so a failure leaves standard output empty instead
    // of holding part of an answer.
    out = json_text::compact_dumps(answer_json(answer), false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv-agents question-intake: could not serialize answer: %s\n", e.what());
    return 1;
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::question_intake
