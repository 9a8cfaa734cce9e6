/*
 * Checks ReviewJournal against a plain reader on random journals. random_line builds the text,
 * read_whole parses each of its lines as a full document and collects the matching attestations as
 * Seen records, and seen_of turns the journal's own records into the same form. Both results must
 * agree in order, in each compared field, and in the counts of refused invocations and unreadable
 * lines. A rule changed in the journal therefore has to be changed in read_whole too.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "loopcheck/coverage/local_attestation.h"

namespace jiv::loopcheck::coverage {
namespace {

// The journal reads a line only when its raw bytes say it may matter, and reads
// most of those without a document; a reader that parses every line whole must
// find the same lines with the same fields.
struct Seen {
  // seen_of fills these members by position, so their order is part of the contract. Neighbouring
  // strings could be swapped there and still compile.
  std::string reviewer, head, branch, verdict, attester, retracts, base, reviewed_head, context;
  // The text flags keep a missing or non-text value apart from an empty string, since both leave
  // the string member empty.
  bool reviewer_text, verdict_text, context_text, pass;
  std::optional<std::int64_t> lines, files, round;
  bool findings, dispositions, truncated;
  bool operator==(const Seen&) const = default;
};

// A missing key and a value of another type both give the empty string; is_text is how a caller
// tells them from a real "".
std::string text_or_empty(const json_text::Json& data, const char* key, bool* is_text = nullptr) {
  auto it = data.find(key);
  bool t = it != data.end() && it->is_string();
  if (is_text != nullptr) *is_text = t;
  return t ? it->get<std::string>() : std::string();
}

// Gives a value only for a number held as an integer that fits int64; text, null and
// floating-point numbers such as 1.5 give none.
std::optional<std::int64_t> integer(const json_text::Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // reading one above INT64_MAX as signed would change it.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

struct Reference {
  std::vector<Seen> attestations;
  std::size_t refused = 0;
  std::uint64_t unreadable = 0;
};

// Keeps the journal's line order, because the test compares the two lists index by index.
Reference read_whole(const std::string& text, const std::string& branch, const std::string& head) {
  Reference r;
  std::size_t at = 0;
  // The bound includes text.size() so that the piece after the last newline is visited too. It is
  // empty when the text ends in a newline, fails to parse and ends the loop.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    auto ev = json_text::parse(line);
    if (!ev) {
      // A broken line has no fields to match, so it counts for whatever branch and head were asked
      // for, as long as the raw word is still in it.
      if (line.find("review_attestation") != std::string::npos) ++r.unreadable;
      if (end == text.size()) break;
      continue;
    }
    if (end == text.size()) at = text.size() + 1;
    if (!ev->is_object() || !ev->contains("type") || !(*ev)["type"].is_string()) continue;
    const std::string type = (*ev)["type"];
    auto d = ev->find("data");
    if (d == ev->end() || !d->is_object()) continue;
    const json_text::Json& data = *d;
    if (type == "review_invocation") {
      std::string h = text_or_empty(data, "head_sha");
      // An invocation is matched by head alone. The empty check keeps an empty head in the query
      // from matching lines whose head is empty or missing.
      if (text_or_empty(data, "stage") == "refused" && !h.empty() && h == head) ++r.refused;
      continue;
    }
    if (type != "review_attestation") continue;
    bool head_text = false;
    Seen s{};
    s.head = text_or_empty(data, "head_sha", &head_text);
    // A head that is no text drops the line even when its branch matches. An empty text head stays
    // and can still match by branch.
    if (!head_text) continue;
    s.branch = text_or_empty(data, "branch");
    // Either key is enough, but an empty one matches nothing: for branch "feat" and head "", a
    // line with head "" and branch "other" is left out, while one with branch "feat" is kept.
    if (!((!s.head.empty() && s.head == head) || (!s.branch.empty() && s.branch == branch))) continue;
    s.reviewer = text_or_empty(data, "reviewer", &s.reviewer_text);
    s.verdict = text_or_empty(data, "verdict", &s.verdict_text);
    s.attester = text_or_empty(data, "attester_session_id");
    s.retracts = text_or_empty(data, "retracts_attester");
    s.base = text_or_empty(data, "reviewed_base_sha");
    s.reviewed_head = text_or_empty(data, "reviewed_head_sha");
    s.context = text_or_empty(data, "reviewer_context", &s.context_text);
    // The match is exact, so the "Pass" that random_line also writes is no pass.
    s.pass = s.verdict_text && s.verdict == "pass";
    s.lines = integer(data, "reviewed_line_count");
    s.files = integer(data, "reviewed_file_count");
    s.round = integer(data, "review_round");
    s.findings = data.contains("findings");
    s.dispositions = data.contains("dispositions");
    // contains has to come first, because operator[] on a const object needs the key to exist.
    // Only the boolean true counts.
    s.truncated = data.contains("findings_truncated") && data["findings_truncated"] == true;
    r.attestations.push_back(std::move(s));
  }
  return r;
}

// Copies the fields into strings of its own, in the order Seen declares them.
Seen seen_of(const AttestationLine& a) {
  return Seen{std::string(a.reviewer), std::string(a.head_sha), std::string(a.branch), std::string(a.verdict),
              std::string(a.attester_session_id), std::string(a.retracts_attester), std::string(a.reviewed_base_sha),
              std::string(a.reviewed_head_sha), std::string(a.reviewer_context), a.reviewer_is_text, a.verdict_is_text,
              a.reviewer_context_is_text, a.passed(), a.reviewed_line_count, a.reviewed_file_count, a.review_round,
              a.findings != nullptr, a.dispositions != nullptr, a.findings_truncated};
}

// A random journal line of the shapes journals hold: plain, escaped, repeated
// keys, odd types, torn, and other events.
std::string random_line(std::mt19937& rng) {
  auto pick = [&](std::initializer_list<const char*> xs) { return std::string(*(xs.begin() + rng() % xs.size())); };
  std::string head = pick({"H1", "H2", "", "H1x"});
  std::string branch = pick({"feat", "other", "", "feat2"});
  auto str = [&](const std::string& s) {
    switch (rng() % 4) {
      case 0: return json_text::quote(s);
      case 1: return s.empty() ? std::string("\"\"") : "\"\\u00" + [&] {
                char b[3];
                std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(s[0]));
                return std::string(b);
              }() + s.substr(1) + "\"";
      default: return json_text::quote(s);
    }
  };
  std::string data = "\"head_sha\":" + (rng() % 10 == 0 ? std::string("7") : str(head));
  if (rng() % 3 != 0) data += ",\"branch\":" + str(branch);
  data += ",\"reviewer\":" + (rng() % 8 == 0 ? std::string("null") : str(pick({"code-review", "/sigma", "peer"})));
  if (rng() % 6 != 0) data += ",\"verdict\":" + (rng() % 7 == 0 ? std::string("1") : str(pick({"pass", "fail", "Pass"})));
  if (rng() % 2 == 0) data += ",\"attester_session_id\":" + str(pick({"s1", "s2", ""}));
  if (rng() % 5 == 0) data += ",\"retracts_attester\":" + str("s1");
  if (rng() % 3 == 0) data += ",\"reviewed_base_sha\":" + str("B") + ",\"reviewed_head_sha\":" + str(head);
  if (rng() % 3 == 0) data += ",\"reviewer_context\":" + pick({"\"fresh\"", "\"\"", "3"});
  // The odd values probe the integer rule: a fraction, a negative number, and one too large for 64
  // bits.
  if (rng() % 3 == 0) data += ",\"reviewed_line_count\":" + pick({"0", "12", "1.5", "-3", "99999999999999999999"});
  if (rng() % 3 == 0) data += ",\"reviewed_file_count\":" + pick({"0", "2", "1e1"});
  if (rng() % 3 == 0) data += ",\"review_round\":" + pick({"1", "2", "-1", "2.0"});
  if (rng() % 6 == 0) data += ",\"findings\":[{\"finding_key\":\"k\"}]";
  if (rng() % 8 == 0) data += ",\"dispositions\":[]";
  if (rng() % 8 == 0) data += ",\"findings_truncated\":true";
  // Repeats a key that is already there, so both readers must settle on the same one of the two
  // values.
  if (rng() % 10 == 0) data += ",\"reviewer\":" + str("again");
  if (rng() % 10 == 0) data += ",\"stage\":\"refused\"";
  // The repeated entry makes three in five lines attestations, so that enough of them reach the
  // field comparison.
  std::string type = pick({"review_attestation", "review_attestation", "review_attestation", "review_invocation",
                           "review_coverage"});
  std::string line = "{\"ts\":\"t\",\"type\":" + str(type) + ",\"data\":{" + data + "}}";
  switch (rng() % 12) {
    // Tears the line in the middle. It counts as unreadable only if the plain word
    // review_attestation survived the cut, which an escaped first letter also prevents.
    case 0: return line.substr(0, line.size() / 2);
    case 1: return line + "\r";
    // The type fits and the bytes hold a head, yet data is no object, so no record may come of it.
    case 2: return "{\"type\":\"review_attestation\",\"data\":\"H1\"}";
    default: return line;
  }
}

TEST(ReviewJournal, FindsWhatAWholeReadingFinds) {
  // A fixed seed makes a failing journal come back on the next run.
  std::mt19937 rng(20260101);
  for (int round = 0; round < 60; ++round) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += random_line(rng) + "\n";
    // The pairs cover a match by both keys, by one key with the other empty, and by none: two
    // empty keys must find no attestation and no refusal.
    for (const auto& [branch, head] : std::vector<std::pair<std::string, std::string>>{
             {"feat", "H1"}, {"", "H1"}, {"feat", ""}, {"", ""}, {"other", "H2"}}) {
      Reference want = read_whole(text, branch, head);
      ReviewJournal got(text, branch, head);
      std::vector<Seen> seen;
      for (const AttestationLine& a : got.attestations()) seen.push_back(seen_of(a));
      // Stops the test on a different count, since the loop below indexes both lists by the size
      // of one.
      ASSERT_EQ(seen.size(), want.attestations.size()) << text;
      for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i] == want.attestations[i]) << i << "\n" << text;
      EXPECT_EQ(got.refused_invocations().size(), want.refused) << text;
      EXPECT_EQ(got.unreadable_attestations(), want.unreadable) << text;
    }
  }
}

}  // namespace
}  // namespace jiv::loopcheck::coverage
