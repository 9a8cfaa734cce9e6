/*
 * Checks the folding of Claude Code and Codex transcript lines into a TailSummary, from the small
 * readers (signals, stamps, text, roles, models, titles, boundaries) up to whole runs of lines.
 * Most tests walk a table of literal inputs and print the failing input. The faster paths are held
 * to a slower reading written out in the test: collapsed text against a walk by code point, the
 * fold against parsing each line, and held or joined runs against folding one line after another.
 * Those comparisons use random input from fixed seeds, so a failing round comes back on the next
 * run.
 */
#include "session/truth/truth_record.h"

#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::session_truth {
namespace {

// Json::parse throws on malformed text, so a mistyped fixture fails its test. Lines that are meant
// to be broken go to the functions under test as raw text instead.
Json j(const char* text) { return Json::parse(text); }

// Several texts satisfy two rules at once, which pins the order: "Done? <watching>" is Watching
// although a question mark is present, and "API Error: 529 <promise>" is Promise although the
// error stands at the start. A tag name must end where it is matched: "<watchingx>" is no tag,
// while "<promise" followed by a tab and "<help" followed by a newline count without a closing
// bracket. One option in brackets, "(1)", is no prompt, but "(1/2/3)" is.
TEST(Signal, FirstRuleThatHoldsDecides) {
  struct Case {
    const char* text;
    Signal::Value want;
  } cases[] = {
      {"Done? <watching>", Signal::Watching},
      {"API Error: 529 <promise>", Signal::Promise},
      {"<promise>done</promise>", Signal::Promise},
      {"  API Error: 529 overloaded", Signal::ApiError},
      {"API Errors are rare", Signal::Plain},
      {"Shall we proceed?  ", Signal::YourMove},
      {"Continue [Y/n]", Signal::YourMove},
      {"Pick (1/2/3)", Signal::YourMove},
      {"stuck <help>", Signal::YourMove},
      {"Option (1)", Signal::Plain},
      {"Which? then more", Signal::Plain},
      {"<watchingx> no tag", Signal::Plain},
      {"a < b <<watching> c", Signal::Watching},
      {"<prom <help <promise\tgo", Signal::Promise},
      {"<he <help\n", Signal::YourMove},
  };
  for (const auto& c : cases) EXPECT_EQ(Signal::of(c.text), c.want) << c.text;
}

// 05:04:05 at +02:00 and 03:04:05Z are the same instant, so both give 1735787045, and .999 is
// dropped rather than rounded up to the next second. A stamp without an offset, or with a blank in
// place of the T, gives nothing.
TEST(ParseStamp, OffsetsAgreeAndFractionsDrop) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"2025-01-02T05:04:05+02:00", 1735787045.0}, {"2025-01-02T03:04:05.999Z", 1735787045.0},
      {"2025-01-02T03:04:05Z", 1735787045.0},      {"2025-01-02 03:04:05", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},       {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stamp(c.text), c.want) << c.text;
  // Each Z stands for +00:00 wherever it is, in stamps short and long.
  const std::string long_fraction = "2025-01-02T03:04:05." + std::string(60, '9') + "Z";
  // The inputs include bare, repeated and lowercase letters as well as a real stamp, because the
  // rule for Z must hold even where the result is no time at all.
  for (const std::string& text : {long_fraction, std::string("Z"), std::string("ZZ"), std::string(),
                                  std::string("2025-01-02T03:04:05z"), std::string(70, 'Z')}) {
    std::string spelled;
    // Spells out what parse_stamp must be equal to. The long fraction grows from 81 to 86
    // characters here, and the seventy Z's grow to 420.
    for (char ch : text) spelled += ch == 'Z' ? std::string("+00:00") : std::string(1, ch);
    // Stays empty when the RFC 3339 parser gives no time, so refusals are compared as well as
    // values.
    std::optional<double> want;
    if (auto at = time_text::parse_rfc3339(spelled))
      want = static_cast<double>(std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count());
    EXPECT_EQ(parse_stamp(text), want) << text;
  }
  EXPECT_EQ(parse_stamp(long_fraction), 1735787045.0);  // normalised past the stack's room
}

// Blocks that yield no text leave no trace: the blank text and the tool_result add neither a piece
// nor a second joining space, so " a ", a tool result and "b" give "a b". A tool use without a
// name shows "?", and a block with a text but no type still counts as text. A number, null or a
// bare object gives the empty string.
TEST(ExtractText, StringsBlocksAndOthers) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"("  hi  ")", "hi"},
      {R"([{"type":"text","text":"  "},{"type":"tool_use","name":"Bash"}])", "[tool_use: Bash]"},
      {R"([{"type":"tool_use"}])", "[tool_use: ?]"},
      {R"([{"type":"text","text":" a "},{"type":"tool_result","content":"x"},{"text":"b"}])", "a b"},
      {R"([{"type":"tool_result","content":"output"}])", ""},
      {"42", ""},
      {"null", ""},
      {R"({"text":"x"})", ""},
  };
  for (const auto& c : cases) {
    Json v = j(c.content);
    EXPECT_EQ(extract_text(&v), c.want) << c.content;
  }
  EXPECT_EQ(extract_text(nullptr), "");
}

// A Claude line without a role in its message takes its role from the line's type, while a Codex
// message without one gets "?". A line whose content yields no text, such as one holding just a
// tool result, is no record, which keeps the promise that TruthRecord::text is never empty. A
// timestamp that is not a string is dropped, but the record stays.
TEST(ParseRecords, ClaudeAndCodexLines) {
  struct Case {
    const char* line;
    bool codex;
    std::optional<TruthRecord> want;
  } cases[] = {
      {R"({"type":"assistant","timestamp":"t1","message":{"role":"assistant","content":"hi"}})", false,
       TruthRecord{"assistant", "hi", "t1"}},
      {R"({"type":"user","message":{"content":[{"text":"q"}]}})", false, TruthRecord{"user", "q", std::nullopt}},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})", false, std::nullopt},
      {R"({"type":"system","message":{"content":"x"}})", false, std::nullopt},
      {R"({"type":"assistant","message":"x"})", false, std::nullopt},
      {R"({"type":"assistant","timestamp":7,"message":{"content":"x"}})", false,
       TruthRecord{"assistant", "x", std::nullopt}},
      {R"({"type":"response_item","timestamp":"t","payload":{"type":"message","role":"user","content":[{"text":"go"}]}})",
       true, TruthRecord{"user", "go", "t"}},
      {R"({"type":"response_item","payload":{"type":"message","content":"x"}})", true,
       TruthRecord{"?", "x", std::nullopt}},
      {R"({"type":"response_item","payload":{"type":"function_call","content":"x"}})", true, std::nullopt},
      {R"({"type":"event_msg","payload":{"type":"message","content":"x"}})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    Json v = j(c.line);
    EXPECT_EQ(c.codex ? parse_codex_record(v) : parse_claude_record(v), c.want) << c.line;
  }
}

// The harness name picks the rule, not the shape of the line: "gemini" is read by the Codex rule,
// and a Claude line given to "codex" names no model. The "<synthetic>" model is refused, so such a
// line cannot replace a real model name.
TEST(ModelAndTitle, LineRules) {
  struct Case {
    const char* harness;
    const char* line;
    std::optional<std::string> want;
  } cases[] = {
      {"claude", R"({"type":"assistant","message":{"model":"opus"}})", "opus"},
      {"claude", R"({"type":"assistant","message":{"model":"<synthetic>"}})", std::nullopt},
      {"claude", R"({"type":"user","message":{"model":"opus"}})", std::nullopt},
      {"codex", R"({"type":"turn_context","payload":{"model":"gpt-5"}})", "gpt-5"},
      {"codex", R"({"type":"turn_context","payload":{"model":5}})", std::nullopt},
      {"gemini", R"({"type":"turn_context","payload":{"model":"m"}})", "m"},
      {"codex", R"({"type":"assistant","message":{"model":"opus"}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model_of(c.harness, j(c.line)), c.want) << c.line;
  EXPECT_EQ(title_of(j(R"({"type":"agent-name","agentName":" ann "})")), " ann ");
  // The name is kept with its blanks, as the check above shows, yet a name of blanks alone is no
  // title.
  EXPECT_EQ(title_of(j(R"({"type":"agent-name","agentName":"   "})")), std::nullopt);
  EXPECT_EQ(title_of(j(R"({"type":"user","agentName":"ann"})")), std::nullopt);
}

TEST(Boundaries, NeedlesAndTheirPlaces) {
  EXPECT_TRUE(claude_boundary(R"({"type":"system","subtype":"compact_boundary"})"));
  // A user quoting the word is parsed and found to be no boundary.
  EXPECT_FALSE(claude_boundary(R"({"type":"user","message":{"content":"\"compact_boundary\""}})"));
  // The closing brace is absent, so the line holds the needle but does not parse. Finding the
  // needle is not enough to make a boundary.
  EXPECT_FALSE(claude_boundary(R"({"type":"system","subtype":"compact_boundary")"));
  EXPECT_FALSE(claude_boundary(R"({"type":"system","subtype":"compact"})"));

  // The needle is 18 bytes long and must lie wholly within the first 200: at 182 it ends exactly
  // at 200 and is found, at 183 its last byte falls outside.
  const std::string needle = R"("type":"compacted")";
  struct Case {
    std::size_t at;
    bool want;
  } cases[] = {{0, true}, {182, true}, {183, false}, {190, false}};
  for (const auto& c : cases) {
    std::string line = std::string(c.at, ' ') + needle + "}";
    EXPECT_EQ(codex_boundary(line), c.want) << c.at;
  }
  // A line shorter than the needle must give false and not be read past its end.
  EXPECT_FALSE(codex_boundary("\"type\":\"compacte"));
}

// Mail arrives under the role "user", so push has to tell it from the operator's words by its
// framing. It becomes the last turn as "peer" but leaves last_non_peer_turn as it was, and only
// the count since that turn grows.
TEST(Push, MailFromPeersNeverBecomesTheSessionsOwnTurn) {
  TailSummary s;
  s.push("assistant", "working on it", std::string("2025-01-02T03:04:05Z"));
  // A copy taken before the mail is pushed, so that the later comparison covers the whole turn and
  // not just its role.
  const auto own = s.last_non_peer_turn;
  s.push("user", "<jiv_mail from=\"x\">hello</jiv_mail>", std::nullopt);
  ASSERT_TRUE(s.last_turn);
  EXPECT_EQ(s.last_turn->role, "peer");
  EXPECT_EQ(s.last_non_peer_turn, own);
  EXPECT_EQ(s.records, 2u);
  EXPECT_EQ(s.records_since_non_peer, 1u);
  EXPECT_EQ(s.records_since_stamp, 1u);
  EXPECT_EQ(s.last_at, 1735787045.0);
  // An unparsable stamp is as good as none.
  s.push("user", "plain operator words", std::string("not a time"));
  EXPECT_EQ(s.last_turn->role, "user");
  EXPECT_EQ(s.last_non_peer_turn->role, "user");
  EXPECT_EQ(s.records_since_non_peer, 0u);
  // The count since the last usable stamp runs on over both pushes, mail and operator alike: 0
  // after the stamped turn, then 1, then 2. last_at keeps the older time.
  EXPECT_EQ(s.records_since_stamp, 2u);
  EXPECT_EQ(s.last_at, 1735787045.0);
}

// An API error at the start is a fact of the turn whichever signal wins.
TEST(Push, ApiErrorAtTheStartBesideEachSignal) {
  // api_error is tested apart from the signal because a stronger tag can hide it: "API Error: 529
  // <promise>" has the signal Promise and the flag set. Blanks before the error are ignored, but a
  // tag before it means that the text no longer starts with the error.
  struct Case {
    const char* text;
    Signal::Value signal;
    bool api_error;
  } cases[] = {
      {"API Error: 529 <promise>", Signal::Promise, true},    {" API Error: 529 <watching> go", Signal::Watching, true},
      {"<watching> API Error: 529", Signal::Watching, false}, {"API Error: 529 overloaded?", Signal::ApiError, true},
      {"API Errors happen?", Signal::YourMove, false},        {"fine", Signal::Plain, false},
  };
  for (const auto& c : cases) {
    TailSummary s;
    s.push("assistant", c.text, std::nullopt);
    EXPECT_EQ(s.last_turn->signal, c.signal) << c.text;
    EXPECT_EQ(s.last_turn->api_error, c.api_error) << c.text;
  }
}

// The limit phrases match in any case, and only near the start of the text once its blanks are
// collapsed. Sixty letters, 300 spaces and "rate limit" shrink from 370 characters to 71, so the
// phrase is found; after 120 letters and a space it is not. With two-byte letters, 100 of them and
// " Rate limit" make 111 code points and still match although they take 211 bytes, while 112 make
// 123 and do not.
TEST(Push, FailureLooksOnlyAtTheCollapsedHead) {
  const std::string words = "Rate Limit reached, try later";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {words, "provider_4xx_quota"},
      {"Usage   LIMIT hit", "provider_4xx_quota"},
      {"quota exceeded", "provider_4xx_quota"},
      {std::string(120, 'x') + " " + words, std::nullopt},
      // Runs of spaces collapse before the head is cut.
      {std::string(60, 'a') + std::string(300, ' ') + "rate limit", "provider_4xx_quota"},
      {"all fine", std::nullopt},
      // The head counts code points, not bytes: 100 two-byte letters leave room, 112 do not.
      {[] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "\xC3\x89";
         return t + " Rate limit";
       }(),
       "provider_4xx_quota"},
      {[] {
         std::string t;
         for (int i = 0; i < 112; ++i) t += "\xC3\x89";
         return t + " Rate limit";
       }(),
       std::nullopt},
  };
  // Copied into a vector because the loop below adds 68 more cases, four for each of 17 pads.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Every mix of case at every place in the eight-byte steps, beside the
  // characters just outside 'A' to 'Z'.
  for (std::size_t pad = 0; pad < 17; ++pad) {
    // The pad of 0 to 16 bytes moves the phrase through each offset of an eight-byte step and
    // beyond. '@' and '[' are the neighbours of 'A' and 'Z', and the backtick comes just before
    // 'a', so a range test off by one while folding case would show here. Padding with letters
    // also proves that the phrase needs no word break before it.
    all.push_back({std::string(pad, '@') + "[RaTe LiMiT`", "provider_4xx_quota"});
    all.push_back({std::string(pad, 'Z') + "QUOTA EXCEEDED", "provider_4xx_quota"});
    all.push_back({std::string(pad, 'a') + "uSAGE lIMIT", "provider_4xx_quota"});
    // Here '@' stands where the phrase needs its space, so nothing may match.
    all.push_back({std::string(pad, '[') + "RATE@LIMIT", std::nullopt});
  }
  for (const auto& c : all) {
    TailSummary s;
    s.push("assistant", c.text, std::nullopt);
    EXPECT_EQ(s.last_turn->failure, c.want) << c.text.substr(0, 40);
  }
}

// The cut comes after the collapse and counts characters. Each unit of four characters collapses
// to two, so 200 characters hold 100 letters; cutting first would have kept 50. The result takes
// 300 bytes, which a limit in bytes would have cut short, and the space left at the end is not
// trimmed.
TEST(Push, LastTextCollapsedAndCutAtTwoHundredCharacters) {
  TailSummary s;
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "é \n ";
  s.push("assistant", long_text, std::nullopt);
  ASSERT_TRUE(s.last_text);
  std::string want;
  for (int i = 0; i < 100; ++i) want += i ? " é" : "é";
  EXPECT_EQ(*s.last_text, want + " ");  // the 200th character is a space
  EXPECT_EQ(s.last_turn->signal, Signal::Plain);
}

// Words of every length around the eight-byte steps, with blanks, controls
// and wide characters at every place, against a plain reading one code point
// at a time.
TEST(Push, LastTextAsTheWordsOneCodePointAtATime) {
  // The plain reading that push is compared with. An invalid sequence is never a blank and is kept
  // as its raw bytes.
  auto reference = [](const std::string& s) {
    std::vector<std::string> points;  // the code points of the collapsed text
    bool gap = false;
    for (std::size_t i = 0; i < s.size();) {
      auto cp = text::decode_lenient(s, i);
      const std::string piece = s.substr(i, cp.len);
      i += cp.len;
      if (cp.valid && text::is_unicode_space(cp.cp)) {
        // A gap is remembered, not written at once: it becomes a single space only when another
        // code point follows. Blanks at the start are dropped because there are no points yet, and
        // blanks at the end are never written out.
        gap = !points.empty();
        continue;
      }
      if (gap) points.push_back(" ");
      gap = false;
      points.push_back(piece);
    }
    std::string out;
    for (std::size_t k = 0; k < points.size() && k < 200; ++k) out += points[k];
    return out;
  };
  // The words are 1, 7, 8 and 9 bytes long, just under, at and over one eight-byte step. The
  // others bring ASCII blanks, control characters, a two-byte letter, a three-byte wide space and
  // a byte that is never valid UTF-8.
  const std::vector<std::string> pieces = {"a",    "bcdefgh", "ijklmnop", "qrstuvwxy",    " ",    "\t",  "\n  ",
                                           "\x01", "\x7f",    "\xc3\xa9", "\xe2\x80\x83", "~!{}", "\xff"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000 && !::testing::Test::HasFailure(); ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 80);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    TailSummary s;
    s.push("assistant", text, std::nullopt);
    const std::string want = reference(text);
    // A text that is empty or all blanks may leave last_text unset or empty; both count as the
    // empty string here.
    EXPECT_EQ(s.last_text.value_or(""), want) << text;
  }
}

// Plain addition would wrap the unsigned counters from their maximum to 0, and a long transcript
// would then look like one without records.
TEST(Push, CountersSaturate) {
  TailSummary s;
  s.records = std::numeric_limits<uint64_t>::max();
  s.model_hits = std::numeric_limits<uint64_t>::max();
  s.push("assistant", "x", std::nullopt);
  s.observe_model("m");
  EXPECT_EQ(s.records, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s.model_hits, std::numeric_limits<uint64_t>::max());
}

TEST(AfterBoundary, KeepsModelAndTitleAndDatesTheBoundary) {
  TailSummary s;
  fold_claude(s, R"({"type":"agent-name","agentName":"ann"})");
  fold_claude(s,
              R"({"type":"assistant","message":{"model":"opus","content":"hi"},"timestamp":"2025-01-02T03:04:05Z"})");
  // Set after the folds, since observing a model clears the flag and the line above names one.
  s.model_scan_cut = true;
  TailSummary fresh = TailSummary::after_boundary(
      s, R"({"type":"system","subtype":"compact_boundary","timestamp":"2025-01-02T03:04:06Z"})");
  // Only the fields that outlive a boundary are filled in. As the whole structs are compared, this
  // also proves that the turns, the last text, last_at and the record counts start afresh.
  TailSummary want;
  want.model = "opus";
  want.title = "ann";
  want.model_hits = 1;
  want.model_scan_cut = true;
  want.boundary_at = 1735787046.0;
  EXPECT_EQ(fresh, want);

  // The stamp is looked for only in the first 300 bytes of a long line.
  std::string padded = R"({"pad":")" + std::string(100000, 'x') + R"(","timestamp":"2025-01-02T03:04:06Z"})";
  EXPECT_EQ(TailSummary::after_boundary(s, padded).boundary_at, std::nullopt);
  // A short line without the stamp in its head is parsed whole.
  std::string short_padded = R"({"pad":")" + std::string(400, 'x') + R"(","timestamp":"2025-01-02T03:04:06Z"})";
  EXPECT_EQ(TailSummary::after_boundary(s, short_padded).boundary_at, 1735787046.0);
  // A matched stamp that does not parse is not looked for elsewhere.
  EXPECT_EQ(TailSummary::after_boundary(s, R"({"timestamp":"soon","x":1})").boundary_at, std::nullopt);
}

// A line may matter in one way and not in another. The "<synthetic>" line is a record but no
// model, so there are three records and two model hits. The blank agent name does not replace
// "first", and the line with bytes that are not UTF-8 is dropped whole.
TEST(Fold, ModelsTitlesAndTurnsInFileOrder) {
  TailSummary s;
  for (const char* line : {
           R"({"type":"agent-name","agentName":"first"})",
           R"({"type":"assistant","message":{"model":"a","content":"one"}})",
           "not json at all",
           "{\"type\":\"user\",\"message\":{\"content\":\"\xff\xfe\"}}",
           R"({"type":"agent-name","agentName":"  "})",
           R"({"type":"assistant","message":{"model":"<synthetic>","content":"two"}})",
           R"({"type":"assistant","message":{"model":"b","content":"three?"}})",
       })
    fold_claude(s, line);
  EXPECT_EQ(s.model, "b");
  EXPECT_EQ(s.model_hits, 2u);
  EXPECT_EQ(s.title, "first");
  EXPECT_EQ(s.records, 3u);
  EXPECT_EQ(s.last_text, "three?");
  EXPECT_EQ(s.last_turn->signal, Signal::YourMove);

  TailSummary c;
  fold_codex(c, R"({"type":"turn_context","payload":{"model":"gpt-5"}})");
  fold_codex(c, R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"ok"}})");
  // Titles belong to the Claude Code fold, so the Codex fold passes over the same kind of line.
  fold_codex(c, R"({"type":"agent-name","agentName":"x"})");
  EXPECT_EQ(c.model, "gpt-5");
  EXPECT_EQ(c.title, std::nullopt);
  EXPECT_EQ(c.records, 1u);
}

// The fold leaves unparsed the lines that cannot hold a record, a model or a
// title; over lines of every kind it must end where parsing each line ends.
TEST(Fold, SkippingLinesThatCannotMatterEndsAsParsingEveryLine) {
  // The yardstick: every line is parsed and asked for a model, a title and a record, with no
  // shortcut. A change to what the folds pick up from a line must be made here too.
  auto whole = [](const std::vector<std::string>& lines, bool claude) {
    TailSummary s;
    for (const auto& line : lines) {
      auto value = json_text::parse(line);
      if (!value) continue;
      if (auto model = model_of(claude ? "claude" : "codex", *value)) s.observe_model(std::move(*model));
      if (claude)
        if (auto title = title_of(*value)) s.title = std::move(*title);
      auto record = claude ? parse_claude_record(*value) : parse_codex_record(*value);
      if (record) s.push(std::move(record->role), record->text, record->timestamp);
    }
    return s;
  };
  auto folded = [](const std::vector<std::string>& lines, bool claude) {
    TailSummary s;
    for (const auto& line : lines) (claude ? fold_claude : fold_codex)(s, line);
    return s;
  };
  const std::vector<std::string> claude = {
      R"({"type":"assistant","timestamp":"2025-01-02T03:04:05Z","message":{"role":"assistant","model":"opus","content":[{"type":"text","text":"Shall we?"}]}})",
      R"({"type":"user","timestamp":"2025-01-02T03:05:05Z","message":{"role":"user","content":[{"type":"tool_result","content":"ok"}]}})",
      R"({"type":"system","subtype":"informational","content":"the user said hi"})",
      R"({"type":"summary","summary":"an assistant wrote code","leafUuid":"x"})",
      R"({"type":"file-history-snapshot","snapshot":{"files":["user.txt"]}})",
      R"({"type":"agent-name","agentName":"builder"})",
      R"({"type":"\u0075ser","timestamp":"2025-01-02T03:06:05Z","message":{"content":"spelled with an escape"}})",
      R"({"type":"progress","data":{"message":{"type":"user","content":"nested, not the line's own"}}})",
      R"({"type":"user","message":{"content":"<jiv_mail from=\"peer\">hello</jiv_mail>"}})",
      R"({"type":"assistant","message":{"model":"sonnet","content":"Done."}})",
      R"(not json "user")",
      R"({"type":"queue-operation","operation":"enqueue"})",
  };
  const std::vector<std::string> codex = {
      R"({"type":"session_meta","payload":{"id":"s"}})",
      R"({"type":"turn_context","payload":{"model":"gpt-5"}})",
      R"j({"type":"response_item","timestamp":"2025-01-02T03:04:05Z","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Pick (1/2)"}]}})j",
      R"({"type":"event_msg","payload":{"type":"token_count","info":"response_item"}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})",
      R"({"type":"t\u0075rn_context","payload":{"model":"gpt-5-codex"}})",
      R"({"type":"compacted","payload":{"message":"turn_context"}})",
  };
  EXPECT_EQ(folded(claude, true), whole(claude, true));
  EXPECT_EQ(folded(codex, false), whole(codex, false));
  // The fixture must reach what the fold looks at, or the comparison shows nothing.
  const auto s = folded(claude, true);
  EXPECT_EQ(s.model, "sonnet");
  EXPECT_EQ(s.title, "builder");
  // The four are the opening question, the escaped user line, the mail and "Done."; losing the
  // escaped line would leave three.
  EXPECT_GE(s.records, 4u);
  // This model is named only by the line with the escaped type, so skipping that line would leave
  // "gpt-5".
  EXPECT_EQ(folded(codex, false).model, "gpt-5-codex");

  // Lines read as views of their text beside the same lines broken by one
  // changed, dropped or doubled byte: each folds alone as its whole parse does.
  const std::vector<std::string> views = {
      R"({"type":"user","timestamp":"2025-01-02T03:04:05Z","message":{"role":"user","content":"a \"quoted\" line\n\twith \\ and \/ "}})",
      R"({"type":"assistant","message":{"role":"assistant","model":"opus","content":[{"type":"text","text":" one "},{"type":"tool_use","name":"Bash","input":{"cmd":"ls"}},{"type":"tool_use"},{"text":7,"type":"tool_use","name":"Edit"},"loose",{"type":"text","text":"\n"}]}})",
      R"({"type":"assistant","message":{"model":"<synthetic>","content":"x"}})",
      R"({"type":"assistant","message":"not an object"})",
      R"({"type":"user","message":{"role":"us\/er","content":[{"type":"text","text":"Continue [Y/n]"}]}})",
      R"({"type":"user","message":{"content":"dup","content":"last"}})",
      R"({"type":"agent-name","agentName":" \t "})",
      R"({"type":"agent-name","agentName":"name\n"})",
      R"({"type":"user","timestamp":7,"message":{"content":"\u00e9t\u00e9"}})",
      R"({"message":{"role":"user","content":"no type"}})",
      R"({"type":7,"message":{"content":"a number for a type"}})",
      "{\"type\":\"user\",\"message\":{\"content\":\"\xe3\x80\x80 wide blanks \xe3\x80\x80\"}}",
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Shall we?\xc2\xa0\"}]}}",
      R"({"type":"assistant","message":{"content":"\t Shall we? \n"}})",
  };
  const std::vector<std::string> codex_views = {
      R"({"type":"response_item","timestamp":"2025-01-02T03:04:05Z","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"API Error: 500 \"x\""}]}})",
      R"({"type":"response_item","payload":{"type":"message","content":"no role"}})",
      R"({"type":"response_item","payload":["message"]})",
      R"({"type":"turn_context","payload":{"model":"gpt-5\/x"}})",
      R"({"type":"turn_context","payload":"gpt-5"})",
  };
  std::mt19937 rng(20261229);
  // Mostly bytes with a meaning in JSON: brackets, quotes, the backslash and letters that follow
  // it, digits, a raw control character and the two halves of a two-byte letter. Replacing one
  // byte with these tends to land close to valid JSON, where a reader of views and a full parser
  // could disagree.
  const std::string bytes = "{}[],:\" \\\t\n0123456789tfnu\x01\xc3\xa9";
  for (bool claude : {true, false}) {
    const auto& base = claude ? views : codex_views;
    for (int round = 0; round < 6000 && !::testing::Test::HasFailure(); ++round) {
      std::string line = base[rng() % base.size()];
      // The first few rounds fold a line unchanged; after that a single byte is replaced, erased
      // or doubled.
      if (round >= static_cast<int>(base.size())) {
        const std::size_t at = rng() % line.size();
        switch (rng() % 3) {
          case 0:
            line[at] = bytes[rng() % bytes.size()];
            break;
          case 1:
            line.erase(at, 1);
            break;
          default:
            line.insert(at, 1, line[at]);
        }
      }
      EXPECT_EQ(folded({line}, claude), whole({line}, claude)) << line;
    }
    // Folds the unbroken lines in order in one summary, so that what one line leaves behind meets
    // the next.
    EXPECT_EQ(folded(base, claude), whole(base, claude));
  }
  EXPECT_GE(folded(views, true).records, 4u);
  // The escaped slash must come out unescaped, and the later turn_context whose payload is a bare
  // string must not disturb the model.
  EXPECT_EQ(folded(codex_views, false).model, "gpt-5/x");
}

// A run folded with the turns' facts held, then settled, must leave what
// folding each line in turn leaves, from an empty summary or one that holds
// turns already.
TEST(Fold, HeldTurnsSettleAsEachLineFoldedInTurn) {
  const std::vector<std::string> claude = {
      R"({"type":"user","timestamp":"2025-01-02T03:04:05Z","message":{"content":"<jiv_mail from=\"p\">hi</jiv_mail>"}})",
      R"({"type":"user","timestamp":"not a time","message":{"content":"Shall we proceed?"}})",
      R"({"type":"assistant","timestamp":"2025-01-02T03:05:05Z","message":{"model":"opus","content":"API Error: 529 <promise>"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Rate limit reached"},{"type":"tool_use","name":"Bash"}]}})",
      R"({"type":"user","message":{"content":"\u0060@x \u00b7 jvmail-0123456789ab\u0060 hello"}})",
      R"({"type":"agent-name","agentName":"builder"})",
      R"({"type":"system","content":"not a turn"})",
      "not json",
  };
  const std::vector<std::string> codex = {
      R"({"type":"turn_context","payload":{"model":"gpt-5"}})",
      R"j({"type":"response_item","timestamp":"2025-01-02T03:04:05Z","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Pick (1/2/3)"}]}})j",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"<watching> done"}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"<jiv_mail from=\"p\">x</jiv_mail>"}})",
  };
  std::mt19937 rng(7);
  for (bool is_claude : {true, false}) {
    const auto& pool = is_claude ? claude : codex;
    for (int round = 0; round < 3000 && !::testing::Test::HasFailure(); ++round) {
      // Three kinds of start, in turn: an own turn with a stamp, mail alone with no own turn, and
      // no turns but a model, a title and the search cut. A run that holds only mail, or no model
      // at all, must leave what the start knew of these in place.
      TailSummary start;
      if (round % 3 == 0) start.push("assistant", "an earlier turn?", std::string("2025-01-01T00:00:00Z"));
      if (round % 3 == 1) start.push("user", "<jiv_mail from=\"q\">old</jiv_mail>", std::nullopt);
      if (round % 3 == 2) {
        start.observe_model("earlier");
        start.model_scan_cut = true;
        start.title = "first";
      }
      std::vector<std::string> run;
      // Between none and eight lines, so settling with nothing held is covered as well.
      for (std::size_t n = rng() % 9; n-- > 0;) run.push_back(pool[rng() % pool.size()]);
      TailSummary each = start, held_fold = start;
      HeldTurns held;
      for (const auto& line : run) {
        (is_claude ? fold_claude : fold_codex)(each, line);
        (is_claude ? fold_claude_held : fold_codex_held)(held_fold, line, held);
      }
      // Until this call the turns' facts are still in held, so the summary may be compared only
      // afterwards.
      held_fold.settle(held);
      EXPECT_EQ(held_fold, each) << round;
      // The same run cut into pieces, each folded from an empty summary and
      // joined in order, leaves the same summary too.
      TailSummary joined = start;
      // One holder serves all the joins. It carries the latest turns from piece to piece, and
      // their facts are made once, at the end.
      HeldTurns joined_held;
      for (std::size_t at = 0; at < run.size();) {
        // Pieces of one to three lines, the last cut short at the end of the run.
        const std::size_t end = std::min(run.size(), at + 1 + rng() % 3);
        TailSummary piece;
        HeldTurns piece_held;
        // Moves the outer index on, so the next piece starts where this one ended. Each piece has
        // its own summary and holder, because join_run takes both over.
        for (; at < end; ++at) (is_claude ? fold_claude_held : fold_codex_held)(piece, run[at], piece_held);
        joined.join_run(std::move(piece), std::move(piece_held), joined_held);
      }
      joined.settle(joined_held);
      EXPECT_EQ(joined, each) << round;
    }
  }
}

// A tail read from the middle of a file starts with the rest of a line, which skip drops without a
// look. The skip counts lines, not records: skipping two drops the fragment and "a". A carriage
// return before the newline does no harm, lines that give no record are passed over, and the last
// line counts without a newline.
TEST(TailRecords, SkipsThePartialFirstLineAndNonRecords) {
  const std::string piece =
      "tial\"}}\n"
      R"({"type":"user","message":{"content":"a"}})"
      "\r\nnot json\n"
      R"({"type":"system"})"
      "\n"
      R"({"type":"assistant","message":{"content":"b"}})";
  EXPECT_EQ(tail_records(piece, 1, parse_claude_record), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tail_records(piece, 2, parse_claude_record), (std::vector<std::string>{"b"}));
}

// Empty pieces are dropped before the joining, so the blank one in the middle does not leave two
// spaces, and a list of blanks alone gives the empty string.
TEST(JoinOpencodeParts, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(join_opencode_parts({" hello ", "  ", "[tool_use: bash]"}), "hello [tool_use: bash]");
  EXPECT_EQ(join_opencode_parts({"", " "}), "");
}

}  // namespace
}  // namespace jiv::session_truth
