/*
 * Exercises node attribution both through resolve and through its separate steps: name matching,
 * token search, choice of the newest file, the two transcript scans and the conversion to a work
 * state. The rule-heavy parts use tables of cases, each with a label or input that is printed on
 * failure. Tests of resolve compare whole NodeRoute values, so a stray agreeing source or conflict
 * fails them as surely as a wrong node. The transcript tests write real files under tree(), with
 * sizes chosen around the 1 MiB chunk and the 8 MiB budget.
 */
#include "attribution/node_route/node_route.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "registry/row/registry_entry.h"

namespace jiv::node_route {
namespace {

namespace fs = std::filesystem;
using graph_store::SessionIndex;
using testing::tree;
using testing::write_file;
using S = NodeSource;

// Sets just the two fields of the row that resolve reads.
state::RegistryEntry row(std::string name, std::optional<std::string> node = std::nullopt) {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.node = std::move(node);
  return r;
}

// Sets access and modification time alike, with zero nanoseconds, so that equal seconds are a true
// tie. ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not
// the calling test.
void set_mtime(const fs::path& path, long long secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every id gets the same status because resolve uses only the keys.
NodeStatuses statuses(std::initializer_list<std::string> ids) {
  NodeStatuses out;
  for (const auto& id : ids) out[id] = "ready";
  return out;
}

TEST(NodeRoute, CheapSourcesWeighedInOrder) {
  struct Case {
    std::string label;
    SessionIndex index;
    std::string session;
    state::RegistryEntry entry;
    NodeStatuses known;
    // Initialised in the order the members are declared: agreeing, node, conflict, source. An
    // empty `{}` therefore expects a route that found nothing.
    NodeRoute want;
  };
  // "nd-cccc" is known as well, so the conflict case shows a registry id rejected for differing
  // from the session's node, not for being unknown.
  const auto ab = statuses({"nd-aaaa", "nd-bbbb", "nd-cccc"});
  const std::vector<Case> cases = {
      {"registry names the session's second node: agrees",
       {{"s1", {{"nd-aaaa", "ready"}, {"nd-bbbb", "ready"}}}}, "S1", row("w", "nd-bbbb"), ab,
       {{S::Registry}, "nd-aaaa", std::nullopt, S::Sessions}},
      {"registry names another node: conflict, the name is not consulted",
       {{"s1", {{"nd-aaaa", "ready"}}}}, "s1", row("codex-nd-bbbb-1", "nd-cccc"), ab,
       {{}, "nd-aaaa", std::pair{S::Registry, std::string("nd-cccc")}, S::Sessions}},
      {"a name that agrees after the registry",
       {}, "s1", row("codex-nd-aaaa-1", "nd-aaaa"), ab, {{S::Name}, "nd-aaaa", std::nullopt, S::Registry}},
      {"the name by adjacent pair", {}, "s1", row("codex-nd-1f3e-2"), statuses({"nd-1f3e"}),
       {{}, "nd-1f3e", std::nullopt, S::Name}},
      {"ses_ ids keep their case", {{"ses_AbC", {{"nd-aaaa", "ready"}}}}, "ses_AbC", row("w"), ab,
       {{}, "nd-aaaa", std::nullopt, S::Sessions}},
      {"other ids are lower-cased", {{"abc", {{"nd-aaaa", "ready"}}}}, "ABC", row("w"), ab,
       {{}, "nd-aaaa", std::nullopt, S::Sessions}},
      {"a lower-cased ses_ id finds nothing", {{"ses_abc", {{"nd-aaaa", "ready"}}}}, "ses_ABC", row("w"), ab, {}},
      {"a session key with an empty list names nothing", {{"s1", {}}}, "s1", row("w"), ab, {}},
  };
  for (const auto& c : cases) {
    // Passing nullopt for the transcripts confines these cases to the session index, the registry
    // row and the name.
    auto got = resolve(c.entry, c.session, c.index, c.known, std::nullopt);
    EXPECT_EQ(got, c.want) << c.label;
  }
}

TEST(NodeRoute, NameRoute) {
  struct Case {
    std::string name;
    KnownIds known;
    std::optional<std::string> want;
  };
  // The cases follow the order of the rules: adjacent pair first, then suffix with parts of one,
  // three and four bytes before it, then shared suffixes. "nodashname" fails although it is a
  // known id, since a name needs at least two parts.
  const std::vector<Case> cases = {
      {"codex-nd-1f3e-2", {"nd-1f3e"}, "nd-1f3e"},
      {"codex-x-1f3e", {"nd-1f3e", "ab-2222"}, "nd-1f3e"},
      {"codex-xyz-1f3e", {"nd-1f3e"}, "nd-1f3e"},
      {"codex-long-1f3e", {"nd-1f3e"}, std::nullopt},
      {"codex-1f3e-x", {"nd-1f3e", "ab-1f3e"}, std::nullopt},
      // The walk ends at the ambiguous part even though a unique one follows.
      {"codex-1f3e-2222", {"nd-1f3e", "ab-1f3e", "cd-2222"}, std::nullopt},
      {"codex-2222-1f3e", {"nd-1f3e", "ab-1f3e", "cd-2222"}, "cd-2222"},
      {"nodashname", {"nodashname"}, std::nullopt},
      {"nd-1f3e", {}, std::nullopt},
      // An id without a dash is its own suffix.
      {"codex-solo", {"solo"}, "solo"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_route(c.name, c.known), c.want) << c.name;
}

TEST(NodeRoute, NodeTokens) {
  struct Case {
    std::string text;
    KnownIds known;
    std::optional<std::string> want;
  };
  // "nd-1f3e9" must not match "nd-1f3e": the hex digits are taken whole and never shortened to fit
  // a known id. In the same way "xnd" is one run, so "nd-1f3e" is not found inside "xnd-1f3e". Hex
  // digits may be upper case, but the prefix may not, and the three digits of "nd-1f3" are too few
  // even for a known id.
  const std::vector<Case> cases = {
      {"work on nd-1f3e.", {"nd-1f3e"}, "nd-1f3e"},
      {"work on nd-1f3e9 now", {"nd-1f3e"}, std::nullopt},
      {"work on nd-1f3e9 now", {"nd-1f3e", "nd-1f3e9"}, "nd-1f3e9"},
      {"ND-1F3E", {"nd-1f3e"}, std::nullopt},
      {"xnd-1f3e", {"nd-1f3e"}, std::nullopt},
      {"xnd-1f3e", {"xnd-1f3e"}, "xnd-1f3e"},
      {"nd-1F3E", {"nd-1F3E"}, "nd-1F3E"},
      {"nd-1f3", {"nd-1f3"}, std::nullopt},
      {"first ab-9999 then nd-1f3e", {"nd-1f3e", "ab-9999"}, "ab-9999"},
      {"nd-1f3e", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_node_token(c.text, c.known), c.want) << c.text;
}

TEST(NodeRoute, NewestByWholeSeconds) {
  auto a = tree() / "a.jsonl", b = tree() / "b.jsonl", c = tree() / "c.jsonl";
  // The files are written before their times are set, since writing would move the modification
  // time again.
  for (const auto& p : {a, b, c}) write_file(p, "{}\n");
  set_mtime(a, 2000);
  set_mtime(b, 1000);
  set_mtime(c, 2000);
  EXPECT_EQ(newest({a, b, c}), c);  // a tie goes to the later path
  EXPECT_EQ(newest({a, b}), a);
  // A missing file counts as time 0 and loses to 1000 from either position, so this pair of checks
  // shows that the order matters only for ties.
  EXPECT_EQ(newest({tree() / "missing", b}), b);
  EXPECT_EQ(newest({b, tree() / "missing"}), b);
  EXPECT_EQ(newest({}), std::nullopt);
}

TEST(NodeRoute, TranscriptsReadOnlyWhenCheapSourcesAreSilent) {
  const auto known = statuses({"nd-aaaa", "nd-bbbb", "nd-cccc"});
  auto path = tree() / "t.jsonl";
  // Lines the scans must pass over surround the two that count: the assistant line and the
  // non-JSON line come before the first "user" line, and the summary line at the end has no
  // "message". Each of them names "nd-cccc", so taking one by mistake would show in the result.
  write_file(path,
             "{\"type\":\"assistant\",\"message\":\"nd-cccc\"}\n"
             "not json nd-cccc\n"
             "{\"type\":\"user\",\"message\":{\"content\":\"do nd-aaaa\"}}\n"
             "{\"type\":\"user\",\"message\":\"then nd-bbbb\"}\n"
             "{\"type\":\"summary\",\"text\":\"nd-cccc\"}\n");
  // First user line names aaaa; the last line with a "message" names bbbb: they disagree.
  auto got = resolve(row("w"), "s", {}, known, std::vector<fs::path>{path});
  // The node from the front scan stays in place, and the back scan's answer appears only as the
  // conflict.
  EXPECT_EQ(got, (NodeRoute{{}, "nd-aaaa", std::pair{S::TranscriptLast, std::string("nd-bbbb")}, S::TranscriptFirst}));

  write_file(path, "{\"type\":\"user\",\"message\":\"nd-aaaa\"}\n{\"message\":\"still nd-aaaa\"}\n");
  // The second line has no "type", which the back scan does not ask for; the front scan has
  // already stopped at the first line.
  EXPECT_EQ(resolve(row("w"), "s", {}, known, std::vector<fs::path>{path}),
            (NodeRoute{{S::TranscriptLast}, "nd-aaaa", std::nullopt, S::TranscriptFirst}));
  // A cheap source that named a node leaves the transcript unread.
  EXPECT_EQ(resolve(row("w", "nd-cccc"), "s", {}, known, std::vector<fs::path>{path}),
            (NodeRoute{{}, "nd-cccc", std::nullopt, S::Registry}));
  // An empty list, no list and a path that cannot be opened all end in the same empty route. In
  // the last case newest still returns the path, and both scans then find nothing.
  EXPECT_EQ(resolve(row("w"), "s", {}, known, std::vector<fs::path>{}), NodeRoute{});
  EXPECT_EQ(resolve(row("w"), "s", {}, known, std::nullopt), NodeRoute{});
  EXPECT_EQ(resolve(row("w"), "s", {}, known, std::vector<fs::path>{tree() / "missing.jsonl"}), NodeRoute{});
}

TEST(NodeRoute, BackwardScanCarriesALineLongerThanAChunk) {
  const KnownIds known = {"nd-aaaa", "nd-bbbb"};
  auto path = tree() / "long.jsonl";
  // Three chunks long, so at least one whole read falls inside the line and contains no newline.
  std::string filler(3 * 1024 * 1024, 'x');
  // The file is 45 bytes over 3 MiB, so the fourth read covers just those first 45 bytes: the
  // short line and the opening of the long one. Only then is the long line complete and able to
  // parse.
  write_file(path, "{\"message\":\"nd-aaaa\"}\n{\"message\":\"" + filler + " nd-bbbb\"}\n");
  EXPECT_EQ(transcript_last(path, known), "nd-bbbb");
  // With the token at the head of the long line the carry must join the pieces.
  write_file(path, "{\"message\":\"nd-aaaa\"}\n{\"message\":\"nd-bbbb " + filler + "\"}");
  // This file has no final newline, so even the first chunk read is a single piece and goes
  // straight into the carry.
  EXPECT_EQ(transcript_last(path, known), "nd-bbbb");
  // A long last line without the token falls back to the earlier line.
  write_file(path, "{\"message\":\"nd-aaaa\"}\n{\"message\":\"" + filler + "\"}\n");
  // Both lines are settled in the last small read: the long one is joined and rejected, then the
  // scan moves on to the piece before it.
  EXPECT_EQ(transcript_last(path, known), "nd-aaaa");
}

TEST(NodeRoute, BoundedReads) {
  const KnownIds known = {"nd-aaaa", "nd-bbbb"};
  auto path = tree() / "big.jsonl";
  // Filler lines pass every test except the search for an id, so the scans must examine them and
  // go on.
  std::string line = "{\"type\":\"user\",\"message\":\"" + std::string(1000, 'y') + "\"}\n";
  std::string body = "{\"type\":\"user\",\"message\":\"nd-aaaa\"}\n";
  // Nine MiB of plain lines: the first line lies beyond the backward budget.
  while (body.size() < 9 * 1024 * 1024) body += line;
  std::string tail = "{\"type\":\"user\",\"message\":\"nd-bbbb\"}\n";
  write_file(path, body + tail);
  EXPECT_EQ(transcript_first(path, known), "nd-aaaa");
  // The tail is the last line of the file, so the back scan finds it in its first chunk and never
  // comes near the budget.
  EXPECT_EQ(transcript_last(path, known), "nd-bbbb");
  write_file(path, body);
  // Without the tail, the last 8 MiB hold only filler, and "nd-aaaa" at offset 0 is never read.
  EXPECT_EQ(transcript_last(path, known), std::nullopt);
  // The forward read stops at 8 MiB: a token only past it is not seen.
  write_file(path, body.substr(body.find('\n') + 1) + tail);
  // Removing the short first line leaves the body well over 8 MiB, so "nd-bbbb" in the tail lies
  // past the end of the front read.
  EXPECT_EQ(transcript_first(path, known), std::nullopt);
  // A length of 0 returns early in both scans, before any read.
  write_file(path, "");
  EXPECT_EQ(transcript_last(path, known), std::nullopt);
  EXPECT_EQ(transcript_first(path, known), std::nullopt);
}

TEST(NodeRoute, WorkState) {
  using K = graph_store::WorkState::Kind;
  NodeStatuses st = {{"nd-aaaa", "done"}, {"nd-bbbb", "in_progress"}};
  // Sets only `node`, since work_state looks at no other field of the route.
  auto of = [&](std::optional<std::string> node) {
    NodeRoute r;
    r.node = std::move(node);
    return r.work_state(st);
  };
  EXPECT_EQ(of(std::nullopt).kind, K::Unknown);
  auto done = of("nd-aaaa");
  EXPECT_EQ(done.kind, K::AllDone);
  // The finished id is reported in done_ids, whereas an open one appears in node_id, as the last
  // case checks.
  EXPECT_EQ(done.done_ids, std::vector<std::string>{"nd-aaaa"});
  auto open = of("nd-bbbb");
  EXPECT_EQ(open.kind, K::Working);
  EXPECT_EQ(open.status, "in_progress");
  auto unknown = of("nd-zzzz");
  EXPECT_EQ(unknown.kind, K::Working);
  EXPECT_EQ(unknown.node_id, "nd-zzzz");
  // An id the graph lacks still counts as work in progress, with a placeholder status, rather than
  // as no node at all.
  EXPECT_EQ(unknown.status, "unknown");
}

TEST(NodeRoute, Texts) {
  EXPECT_EQ(via_text(S::TranscriptFirst), "via transcript-first");
  // Three sources show that the separator goes only between entries, not before the first or after
  // the last.
  EXPECT_EQ(agreeing_text({S::Registry, S::Name, S::TranscriptLast}), "registry, name, transcript-last");
}

}  // namespace
}  // namespace jiv::node_route
