/*
 * Takes the answers recorded in the journal and gets each one to whoever asked, or to the team
 * holder, trying one rung per call. A tick reads the journal, joins its open answers with the
 * progress kept in replies.json, and lets the side-effect-free step() choose the next action from
 * the saved state and fresh observations. The loop in run_answers carries that action out and
 * stores what step() will need next time. An answer is settled once finish() has an
 * attention_delivery row in the journal; later ticks see that row and drop the saved state.
 */
#include "needs/attention_arm/replies.h"

#include <set>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "loops/runtime/dispatch.h"
#include "mail/inject/landing.h"
#include "mail/inject/send_receipt.h"
#include "needs/projection/team_holder.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "rundown/day/day_row.h"
#include "session/lifecycle/session_transcripts.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::attention_reply {

namespace fs = std::filesystem;
using attention::AttentionItem;
using json_text::Json;

namespace {

// The count is kept in ReplyState, so it adds up across ticks: the fifth failed clear settles the
// answer as failed.
constexpr std::uint32_t kClearRetries = 5;
constexpr const char* kStyleException = "attention delivery: quoted answer text, not authored prose";
// Matched as a substring of receipts, both from the clear and from mail send. A change in the
// receipt wording would make every hosted delivery look unconfirmed.
constexpr const char* kHosted = "delivered (hosted)";

/// One taken answer row of the journal.
struct AnswerRow {
  // answer is the resolved text, not the raw option number; sink is empty when the row names none.
  std::string item_id, sink, answer;
  bool delegate = false;
};

// The pointer refers into the caller's vector, so it holds only while that vector is unchanged.
// Null means the item is no longer listed, which callers must handle.
const AttentionItem* find_item(const std::vector<AttentionItem>& items, const std::string& id) {
  for (const auto& i : items)
    if (i.id == id) return &i;
  return nullptr;
}

/// The asker, unless its handle or session would reach `jiv` as an option:
/// journal text never becomes a flag, and the team rung decides instead.
const attention::Asker* usable_asker(const AttentionItem* item) {
  if (!item || !item->asker) return nullptr;
  const auto& a = *item->asker;
  // One bad value discards the whole asker: handle "w1" with session "-x" gives null, so neither
  // mail nor resume is tried on it.
  if (a.handle.rfind('-', 0) == 0 || (a.session_id && a.session_id->rfind('-', 0) == 0)) return nullptr;
  return &a;
}

// An empty session counts as none, so step() passes over the resume rung.
std::optional<std::string> asker_session(const AttentionItem* item) {
  const auto* a = usable_asker(item);
  if (!a || !a->session_id || a->session_id->empty()) return std::nullopt;
  return *a->session_id;
}

// The item id must stay in this text: after a resume, the transcript is searched for that id to
// confirm the message arrived. The last sentence is there because several rungs may carry the same
// answer.
std::string answer_message(const ReplyState& s) {
  return "Answer to your question " + s.item_id + ": " + s.answer + ". If you already have this answer, ignore this copy.";
}

std::string team_message(const ReplyState& s, const AttentionItem& item) {
  if (!s.delegate) return answer_message(s);
  const std::string asker = item.asker ? item.asker->handle : "?";
  // The node falls back in order: the item's own node unless empty or "none", then the first entry
  // of blocks, then the literal "<node>". With node "none" and blocks {"n4", "n7"} the text says
  // n4.
  const std::string node = item.node && !item.node->empty() && *item.node != "none" ? *item.node
                           : !item.blocks.empty()                                   ? item.blocks.front()
                                                                                    : std::string("<node>");
  return "The user handed question " + s.item_id + " (" + item.title + "), asked by " + asker +
         ", to you. Reversible: " + item.reversible.value_or("not recorded") +
         ". Decide it yourself and record it with jiv backlog decide " + node +
         " if it is reversible (yes or costly); if you judge it irreversible after all, ask the user again with jiv "
         "inbox outstanding ask --question-file, carrying the same options and naming " +
         s.item_id + " in the question.";
}

// Null for a non-object, an absent key or a non-string value, so callers need no type checks of
// their own.
std::optional<std::string> text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An option number wins over words, and words over the done flag. With none of them usable the
// answer is empty.
std::string answer_text(const Json& data, const std::vector<AttentionItem>& items, const std::string& id) {
  auto opt = data.find("option");
  // A negative option such as -1 fails this test and falls through to words. The unsigned check
  // comes first so that large values are not read as signed.
  if (opt != data.end() && opt->is_number_integer() && (opt->is_number_unsigned() || opt->get<std::int64_t>() >= 0)) {
    const std::uint64_t n = opt->get<std::uint64_t>();
    if (const auto* item = find_item(items, id))
      for (const auto& o : item->options)
        if (o.n == n) return o.text;
    // Reached when the item or the option is gone from the list: option 2 is then sent as "option
    // 2".
    return "option " + std::to_string(n);
  }
  if (auto words = text_member(data, "words"); words && !words->empty()) return *words;
  if (auto done = data.find("done"); done != data.end() && done->is_boolean() && done->get<bool>()) return "done";
  return {};
}

// A missing, unreadable or non-object file gives an empty map, the same as a first run.
std::map<std::string, ReplyState> load_replies(const fs::path& file) {
  std::map<std::string, ReplyState> out;
  const auto text = safe_read::read_regular(file, safe_read::kStateDocCap);
  const auto doc = text ? json_text::parse(*text) : std::nullopt;
  if (!doc || !doc->is_object()) return out;
  for (const auto& [key, v] : doc->items()) {
    auto s = reply_state_from_json(v);
    // One malformed record discards the whole file, including the records already read, and those
    // answers start again as fresh states.
    if (!s) return {};
    out[key] = std::move(*s);
  }
  return out;
}

void save_replies(const fs::path& dir, const std::map<std::string, ReplyState>& states) {
  Json doc = Json::object();
  for (const auto& [key, s] : states) doc[key] = to_json(s);
  // A failed save is silent: the next call works from the previous file.
  (void)atomic_file::write_file_atomic(dir / "replies.json", json_text::compact_dumps(doc, false));
}

// The fields must be set before emit_delivery, which writes them to the journal and empties the
// outcome if the write fails. Callers therefore can't assume the outcome is set afterwards. An
// omitted holder or session overwrites any earlier one with null.
void finish(ReplyState& s, std::string rung, std::string outcome, std::string evidence,
            std::optional<std::string> holder = std::nullopt, std::optional<std::string> session = std::nullopt) {
  s.rung = std::move(rung);
  s.outcome = std::move(outcome);
  s.evidence = std::move(evidence);
  s.holder = std::move(holder);
  s.session_id = std::move(session);
  emit_delivery(s);
}

// Collects delivered ids and live answers in one pass over the journal, then moves each
// undelivered answer on by at most one action from step(). An unreadable journal returns early
// with a note and leaves replies.json untouched.
AnswerTick run_answers(const std::vector<AttentionItem>& items, const fs::path& attention_dir,
                       std::chrono::steady_clock::time_point deadline, attention_arm::pass::SinkIo& io,
                       const Runner& run, const HolderLookup& holder_of) {
  AnswerTick tick;
  const std::uint64_t now = time_text::now_epoch_secs();
  const fs::path journal = provider_cap::questions_path(paths::AgentsHome::from_env().path());
  auto text = event_store::journal_text_checked(journal, event_store::EventQuery::of_types({}));
  if (!text) {
    tick.notes.push_back("ladder source unreadable: " + text.error().message());
    return tick;
  }
  std::set<std::string> delivered;
  std::set<std::string> taken;
  std::vector<AnswerRow> rows;
  const std::string active = event_store::activity_text(*text);
  std::size_t at = 0;
  while (at < active.size()) {
    const auto nl = active.find('\n', at);
    // A last line without a newline is still read, and a trailing carriage return is cut before
    // parsing. Lines that don't parse to an object are skipped.
    std::string_view line = std::string_view(active).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? active.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    const auto type = text_member(*row, "type");
    // A row without data gets null here, so text_member finds no item id and the row has no
    // effect.
    const Json data = row->contains("data") ? (*row)["data"] : Json(nullptr);
    if (type == "attention_delivery") {
      if (auto id = text_member(data, "item_id")) delivered.insert(*id);
    } else if (type == "attention_answer") {
      const auto id = text_member(data, "item_id");
      if (!id) continue;
      // Tested before the id is claimed below, so a superseded answer doesn't block the live one
      // that follows it.
      if (auto sup = data.find("superseded"); sup != data.end() && sup->is_boolean() && sup->get<bool>()) continue;
      // The first live answer for an id wins; later ones in the journal are ignored.
      if (!taken.insert(*id).second) continue;
      AnswerRow r{*id, text_member(data, "sink").value_or(""), answer_text(data, items, *id), false};
      if (auto d = data.find("delegate"); d != data.end() && d->is_boolean()) r.delegate = d->get<bool>();
      rows.push_back(std::move(r));
    }
  }

  auto states = load_replies(attention_dir / "replies.json");
  // The journal outranks the saved state: a delivered answer needs no progress record, and
  // dropping it keeps replies.json from growing.
  for (const auto& id : delivered) states.erase(id);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AnswerRow& row = rows[i];
    if (delivered.count(row.item_id)) continue;
    // The budget is checked only between rows, so a row that has started runs to its end. With 5
    // rows and the deadline passed at i = 2, the note says 3 deferred.
    if (std::chrono::steady_clock::now() >= deadline) {
      tick.notes.push_back("ladder: budget spent, " + std::to_string(rows.size() - i) + " deferred");
      break;
    }
    // Saved progress is kept when there is any; only a fresh state copies the row. The text sent
    // thus stays the one resolved at first sight, even if the item's options change later.
    auto [it, fresh] = states.try_emplace(row.item_id);
    ReplyState& s = it->second;
    if (fresh) {
      s.item_id = row.item_id;
      s.answer = row.answer;
      s.sink = row.sink;
      s.delegate = row.delegate;
    }
    if (!s.outcome.empty()) continue;
    const AttentionItem* item = find_item(items, s.item_id);

    if (!s.cleared) {
      // Ids starting with "note-" have no question to clear, so they go straight on to delivery.
      if (s.item_id.rfind("note-", 0) == 0) {
        s.cleared = true;
      } else if (item && (item->state == "answered" || item->state == "open")) {
        auto cleared = io.clear(s.item_id, row.answer);
        if (cleared) {
          s.cleared = true;
          s.receipt = *cleared;
          ++tick.count;
        } else {
          ++s.clear_retries;
          tick.notes.push_back("ladder " + s.item_id + ": clear failed: " + cleared.error());
          if (s.clear_retries >= kClearRetries) finish(s, "none", "failed", "the clear kept failing: " + cleared.error());
        }
      } else {
        // The item is gone from the list or in some other state, so there is nothing left to
        // clear.
        s.cleared = true;
        finish(s, "mail", "landed", "question closed by another lane; its clear mailed the asker");
        ++tick.count;
      }
    }
    if (!s.outcome.empty()) continue;

    ReplyObservation seen;
    seen.session = asker_session(item);
    seen.harness = item && item->asker ? item->asker->harness.value_or("") : std::string();
    seen.now = now;
    seen.receipt_hosted = s.receipt.find(kHosted) != std::string::npos;
    seen.is_note = s.item_id.rfind("note-", 0) == 0;
    // The transcript is searched only after a resume that exited with 0, and only from the offset
    // taken before it. Earlier mentions of the id, such as the question itself, lie before that
    // offset and don't count.
    if (s.resumed_at && s.resume_exit == 0 && seen.session) {
      context_run::SessionTranscripts transcripts;
      if (auto path = transcripts.find(*seen.session, seen.harness)) {
        auto found = mail_inject::confirm_content_after(*path, s.item_id, s.offset.value_or(0));
        seen.confirmed = found && *found;
      }
    }
    // The holder may be known by handle or by session id, so both are compared. The lookup is made
    // only for delegated answers, the one case where step() uses the result.
    if (s.delegate && item) {
      const auto holder = holder_of(*item);
      seen.holder_is_asker = holder && item->asker &&
                             (*holder == item->asker->handle || (item->asker->session_id && *holder == *item->asker->session_id));
    }

    const ReplyAction action = step(s, seen);
    if (const auto* d = std::get_if<Deliver>(&action)) {
      finish(s, d->delivery.rung, d->delivery.outcome, d->delivery.evidence, std::nullopt, d->delivery.session_id);
      ++tick.count;
    } else if (std::holds_alternative<Resume>(action)) {
      if (!seen.session) continue;
      // The size must be read before the resume runs, or the new message would fall before the
      // offset and never be found. Without a transcript the offset is unset and the later search
      // starts at 0.
      if (auto path = context_run::session_transcript(*seen.session, seen.harness)) {
        std::error_code ec;
        const auto size = fs::file_size(*path, ec);
        s.offset = ec ? 0 : static_cast<std::uint64_t>(size);
      } else {
        s.offset.reset();
      }
      const RunOutput ran = run({"jiv", "agents", "resume", *seen.session, "--message", answer_message(s)});
      // Set even when the command failed, so the resume is tried once; step() sees the nonzero
      // exit and goes to the team next.
      s.resumed_at = now;
      s.resume_exit = ran.code;
    } else if (std::holds_alternative<MailAsker>(action)) {
      const auto* asker = usable_asker(item);
      if (!asker) {
        // Nobody to mail: counted as tried, so the next call climbs to the
        // resume or team rungs instead of waiting here for ever.
        s.note_mail_sent = true;
        continue;
      }
      const RunOutput ran = run({"jiv", "agents", "mail", "send", asker->handle, answer_message(s), "--from-name",
                                 "jiv/questions", "--style-exception", kStyleException});
      // Set whatever the result, so the asker is mailed once. Without a hosted receipt the answer
      // stays open and the next call climbs to resume or team.
      s.note_mail_sent = true;
      const std::string receipt = mail_inject::mail_send_receipt(ran.out);
      if (ran.code == 0 && receipt.find(kHosted) != std::string::npos)
        finish(s, "mail", "landed", receipt, std::nullopt, asker->handle);
    } else if (std::holds_alternative<MailTeam>(action)) {
      // A missing item gives no holder and ends in the failure below, which is why *item can be
      // dereferenced in the team mail.
      std::optional<std::string> holder = item ? holder_of(*item) : std::nullopt;
      // A holder read as an option would not be mailed at all.
      if (holder && (holder->empty() || holder->front() == '-')) holder.reset();
      if (!holder) {
        finish(s, "none", "failed", "no live team over " + s.item_id + " and the mail did not confirm landing");
        continue;
      }
      const RunOutput ran = run({"jiv", "agents", "mail", "send", *holder, team_message(s, *item), "--from-name",
                                 "jiv/questions", "--style-exception", kStyleException});
      // The exit code alone decides here, so the outcome is "sent" and not "landed".
      if (ran.code == 0)
        finish(s, "team", "sent", "mailed the team holder " + *holder, *holder);
      else
        finish(s, "none", "failed", "the team mail to " + *holder + " failed");
    }
  }
  // Also reached after the budget break, so deferred answers keep the progress of earlier calls.
  save_replies(attention_dir, states);
  return tick;
}

}  // namespace

// Unset optionals are written as null, which reply_state_from_json reads back as unset.
Json to_json(const ReplyState& s) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json o = Json::object();
  o["item_id"] = s.item_id;
  o["answer"] = s.answer;
  o["sink"] = s.sink;
  o["clear_retries"] = s.clear_retries;
  o["cleared"] = s.cleared;
  o["receipt"] = s.receipt;
  o["note_mail_sent"] = s.note_mail_sent;
  o["resumed_at"] = opt(s.resumed_at);
  o["offset"] = opt(s.offset);
  o["resume_exit"] = opt(s.resume_exit);
  o["rung"] = s.rung;
  o["outcome"] = s.outcome;
  o["evidence"] = s.evidence;
  o["holder"] = opt(s.holder);
  o["session_id"] = opt(s.session_id);
  o["updated_at"] = s.updated_at;
  o["delegate"] = s.delegate;
  return o;
}

// Absent or null optional fields keep their defaults, but a wrong type in any field rejects the
// whole record. The helpers only lower ok and read on; the verdict comes at the end. Only item_id
// and answer are required.
std::optional<ReplyState> reply_state_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ReplyState s;
  bool ok = true;
  auto get = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  auto str = [&](const char* key, std::string& into, bool required) {
    const Json* j = get(key);
    if (!j) {
      ok = ok && !required;
      return;
    }
    if (!j->is_string()) ok = false;
    else into = j->get<std::string>();
  };
  auto boolean = [&](const char* key, bool& into) {
    if (const Json* j = get(key)) {
      if (!j->is_boolean()) ok = false;
      else into = j->get<bool>();
    }
  };
  auto u64 = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
    const Json* j = get(key);
    if (!j || j->is_null()) return std::nullopt;
    // Negative and fractional numbers are rejected too. For clear_retries the maximum guards the
    // narrowing cast: 4294967296 is refused instead of becoming 0.
    if (!j->is_number_unsigned() || j->get<std::uint64_t>() > max) {
      ok = false;
      return std::nullopt;
    }
    return j->get<std::uint64_t>();
  };
  auto opt_str = [&](const char* key, std::optional<std::string>& into) {
    const Json* j = get(key);
    if (!j || j->is_null()) return;
    if (!j->is_string()) ok = false;
    else into = j->get<std::string>();
  };
  str("item_id", s.item_id, true);
  str("answer", s.answer, true);
  str("sink", s.sink, false);
  s.clear_retries = static_cast<std::uint32_t>(u64("clear_retries", UINT32_MAX).value_or(0));
  boolean("cleared", s.cleared);
  str("receipt", s.receipt, false);
  boolean("note_mail_sent", s.note_mail_sent);
  s.resumed_at = u64("resumed_at", UINT64_MAX);
  s.offset = u64("offset", UINT64_MAX);
  // Read apart from the u64 fields because exit codes can be negative: the runner reports -1 when
  // it has no exit code.
  if (const Json* j = get("resume_exit"); j && !j->is_null()) {
    if (!j->is_number_integer() || j->get<std::int64_t>() < INT32_MIN || j->get<std::int64_t>() > INT32_MAX)
      ok = false;
    else
      s.resume_exit = static_cast<std::int32_t>(j->get<std::int64_t>());
  }
  str("rung", s.rung, false);
  str("outcome", s.outcome, false);
  str("evidence", s.evidence, false);
  opt_str("holder", s.holder);
  opt_str("session_id", s.session_id);
  s.updated_at = u64("updated_at", UINT64_MAX).value_or(0);
  boolean("delegate", s.delegate);
  if (!ok) return std::nullopt;
  return s;
}

// Decides from its arguments alone and changes nothing, so the caller must record each attempt or
// the same action is chosen again. The order of the tests is the order of the rungs: hosted
// receipt, mail for notes, resume, then team.
ReplyAction step(const ReplyState& s, const ReplyObservation& seen) {
  const Deliver hosted{{"mail", "landed", s.receipt, std::nullopt, seen.session}};
  if (s.delegate) {
    // A hosted receipt shows that the asker was reached, but a delegated question belongs to the
    // team holder. It settles the matter only when both are the same.
    if (seen.receipt_hosted && seen.holder_is_asker) return hosted;
    return MailTeam{};
  }
  if (seen.receipt_hosted) return hosted;
  if (seen.is_note && !s.note_mail_sent) return MailAsker{};
  if (!s.resumed_at) {
    if (seen.session && !seen.session->empty()) return Resume{};
    return MailTeam{};
  }
  if (s.resume_exit == 0 && seen.confirmed)
    return Deliver{{"resume", "confirmed", "found " + s.item_id + " in the asker's transcript", std::nullopt,
                    seen.session}};
  // The clamp covers a clock set back: resumed at 1000 and now 990 gives age 0 and a further wait,
  // where plain unsigned subtraction would wrap to a huge age and go to the team at once.
  const std::uint64_t age = seen.now > *s.resumed_at ? seen.now - *s.resumed_at : 0;
  // A failed resume skips the wait, since no confirmation can be expected from it.
  if (s.resume_exit == 0 && age <= kConfirmSecs) return Wait{};
  return MailTeam{};
}

// The first element names the program and the rest are its arguments, so args must not be empty. A
// failed start, a timeout and a missing exit code all give -1, which callers treat like any other
// nonzero exit.
RunOutput real_runner_pub(const std::vector<std::string>& args) {
  bounded_cmd::Command cmd = loop_dispatch::jiv_cmd(args.front());
  cmd.args.assign(args.begin() + 1, args.end());
  auto ran = loop_dispatch::retry_etxtbsy(
      [&] { return bounded_cmd::output_with_timeout_result(cmd, 30); });
  if (!ran) return RunOutput{"", -1, ran.error().text};
  RunOutput out;
  out.out = text::utf8_lossy(ran->out);
  out.err = text::utf8_lossy(ran->err);
  out.code = ran->timed_out || !ran->exit_code() ? -1 : *ran->exit_code();
  return out;
}

// Appends the row that marks an item as delivered for later ticks. The state is changed only on
// failure, when the outcome is emptied so that the answer stays open and is tried again.
void emit_delivery(ReplyState& s) {
  const std::string ts = time_text::rfc3339_shortest(time_text::now());
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json data = Json::object();
  data["item_id"] = s.item_id;
  data["rung"] = s.rung;
  data["outcome"] = s.outcome;
  data["evidence"] = s.evidence;
  data["session_id"] = opt(s.session_id);
  data["holder"] = opt(s.holder);
  data["at"] = ts;
  Json row = Json::object();
  row["ts"] = ts;
  row["type"] = "attention_delivery";
  row["source"] = "daemon";
  row["data"] = std::move(data);
  const fs::path journal = provider_cap::questions_path(paths::AgentsHome::from_env().path());
  // The error is ignored because a missing directory shows up as a failed append below.
  std::error_code ec;
  fs::create_directories(journal.parent_path(), ec);
  if (!day::append_row(journal, json_text::compact_dumps(row, false) + "\n")) s.outcome.clear();
}

// Finds the holder through team_holder under root; the lambda's reference to root is used only
// during this call.
AnswerTick tick_answers(const std::vector<AttentionItem>& items, const fs::path& root, const fs::path& attention_dir,
                        std::chrono::steady_clock::time_point deadline, attention_arm::pass::SinkIo& io,
                        const Runner& run) {
  return run_answers(items, attention_dir, deadline, io, run,
                     [&](const AttentionItem& item) { return team_holder(item, root); });
}

// Takes the holder lookup from the caller and is otherwise the same tick.
AnswerTick tick_answers(const std::vector<AttentionItem>& items, const fs::path& attention_dir,
                        std::chrono::steady_clock::time_point deadline, attention_arm::pass::SinkIo& io,
                        const Runner& run, const HolderLookup& holder) {
  return run_answers(items, attention_dir, deadline, io, run, holder);
}

}  // namespace jiv::attention_reply
