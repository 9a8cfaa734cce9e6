/*
 * Feeds the folds short lists of reads and compares the keys or bytes that come out. Each string
 * in a list is one read, so a sequence spread over several strings checks that the pending bytes
 * carry over. The flush is a separate last call without bytes. Where a test passes its own pending
 * buffer, it can look at what is left or continue from it in another run.
 */
#include "mux/input/folds.h"

#include <gtest/gtest.h>

namespace jiv::client::input_folds {
namespace {

using M = ModalKey::Kind;
using N = NavKey::Kind;
using S = SearchKey::Kind;

// Each fold over reads, then the flush when asked.
template <class F>
auto run(F fold, std::vector<std::string> reads, bool flush, Pending* keep = nullptr) {
  // Without a buffer from the caller, a run starts with nothing pending, so the table cases cannot
  // affect one another.
  Pending local;
  Pending& p = keep ? *keep : local;
  // The result type follows the fold, a vector of keys or, for the selector, a string; the range
  // insert below works on both.
  decltype(fold(p, Read{})) out{};
  for (const auto& r : reads) {
    auto got = fold(p, Read{r});
    out.insert(out.end(), got.begin(), got.end());
  }
  if (flush) {
    auto got = fold(p, std::nullopt);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

ModalKey mk(M k) { return ModalKey{k, 0, proto::Dir::Left}; }
// The cast is required because braces refuse the narrowing from char to uint8_t.
ModalKey mc(char c) { return ModalKey{M::Char, static_cast<uint8_t>(c), proto::Dir::Left}; }
ModalKey ms(proto::Dir d) { return ModalKey{M::Shift, 0, d}; }

TEST(ModalFold, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool flush;
    std::vector<ModalKey> want;
  };
  // In the control byte case ESC "[1" is pending when the carriage return arrives; it is neither
  // final nor parameter, so the sequence is dropped and Enter comes out. In the ctrl arrow case
  // the buffer ends in 5 rather than 2, so the final A matches no shifted arrow and gives nothing.
  const std::vector<Case> cases = {
      {"arrows split across reads", {"\x1b", "[", "A\x1b[B"}, false, {mk(M::Up), mk(M::Down)}},
      {"cr and lf", {"\r\n"}, false, {mk(M::Enter), mk(M::Enter)}},
      {"escape then x", {"\x1bx"}, false, {mk(M::Esc), mc('x')}},
      {"lone escape waits for the flush", {"\x1b"}, true, {mk(M::Esc)}},
      {"home end", {"\x1b[H\x1b[F\x1b[1~\x1b[4~"}, false, {mc('g'), mc('G'), mc('g'), mc('G')}},
      {"pages", {"\x1b[5~\x1b[6~"}, false, {mk(M::PageUp), mk(M::PageDown)}},
      {"delete gives nothing", {"\x1b[3~q"}, false, {mc('q')}},
      {"shift arrows", {"\x1b[1;2B\x1b[1;2D"}, false, {ms(proto::Dir::Down), ms(proto::Dir::Left)}},
      {"ctrl arrow gives nothing", {"\x1b[1;5A"}, false, {}},
      {"escape restarts a sequence", {"\x1b[1\x1b[A"}, false, {mk(M::Up)}},
      {"control byte ends a sequence", {"\x1b[1\rz"}, false, {mk(M::Enter), mc('z')}},
      {"utf8 one key per byte", {"\xc3\xa9"}, false, {mc('\xc3'), mc('\xa9')}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(fold_modal_keys, c.reads, c.flush), c.want) << c.name;
}

TEST(SelectorFold, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool shifted, flush;
    std::string want;
  };
  // A shifted arrow without the flag gives an empty string, not the plain letter, because plain
  // letters need the final right after ESC "[". In the escape escape case the first ESC is
  // delivered by the second, and the second by the flush.
  const std::vector<Case> cases = {
      {"arrows as letters", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, false, false, "kjlh"},
      {"split arrow", {"\x1b", "[B"}, false, false, "j"},
      {"shifted with the flag", {"\x1b[1;2B"}, true, false, "J"},
      {"shifted without the flag", {"\x1b[1;2B"}, false, false, ""},
      {"escape then q passes only the escape", {"\x1bq"}, false, false, "\x1b"},
      {"escape escape", {"\x1b\x1b"}, false, true, "\x1b\x1b"},
      {"plain bytes", {"ab\r"}, false, false, "ab\r"},
      {"delete gives nothing", {"\x1b[3~"}, false, false, ""},
      {"flush with a sequence pending", {"\x1b["}, false, true, ""},
  };
  for (const auto& c : cases) {
    // Binds the flag, since run calls a fold with just the buffer and the read.
    auto fold = [&](Pending& p, Read r) { return fold_selector_keys_mode(p, r, c.shifted); };
    EXPECT_EQ(run(fold, c.reads, c.flush), c.want) << c.name;
  }
}

TEST(NavAndSearchFolds, Table) {
  using NK = std::vector<NavKey>;
  EXPECT_EQ(run(fold_nav_input, {"\x1b", "[A"}, false), (NK{{N::Up, 0}}));
  // Only the first sequence has its final at a pending length of two; the other two end with
  // parameters held and give no key.
  EXPECT_EQ(run(fold_nav_input, {"\x1b[Z\x1b[1;2A\x1b[3~"}, false), (NK{{N::BackTab, 0}}));
  EXPECT_EQ(run(fold_nav_input, {"\x1bx"}, false), (NK{{N::Esc, 0}, {N::Char, 'x'}}));
  EXPECT_EQ(run(fold_nav_input, {"\x1b"}, true), (NK{{N::Esc, 0}}));

  using SK = std::vector<SearchKey>;
  // Search keys have no Enter kind, so both line break bytes reach the owner as characters.
  EXPECT_EQ(run(fold_search_input, {"\r\n"}, false), (SK{{S::Char, '\r'}, {S::Char, '\n'}}));
  EXPECT_EQ(run(fold_search_input, {"\x1b[A\x1b[3~"}, false), SK{});
  // The first 16 bytes are held, the 17th empties the buffer, the rest are typed.
  const std::string long_seq = "\x1b[" + std::string(15, '1') + "xyz";
  // The sequence is 17 bytes before the x. Cutting it after 16 shows the buffer exactly full
  // between the two runs.
  Pending p;
  EXPECT_EQ(run(fold_search_input, {long_seq.substr(0, 16)}, false, &p), SK{});
  EXPECT_EQ(p.size(), 16u);
  EXPECT_EQ(run(fold_search_input, {long_seq.substr(16)}, false, &p),
            (SK{{S::Char, 'x'}, {S::Char, 'y'}, {S::Char, 'z'}}));
}

TEST(Folds, FlushKeepsAnUnfinishedSequence) {
  Pending p;
  // The flush leaves ESC "[" in place, and the modal fold then completes it with A, since the
  // folds share one format for pending bytes.
  EXPECT_TRUE(run(fold_search_input, {"\x1b["}, true, &p).empty());
  EXPECT_EQ(p, "\x1b[");
  EXPECT_EQ(run(fold_modal_keys, {"A"}, false, &p), std::vector<ModalKey>{mk(M::Up)});
}

}  // namespace
}  // namespace jiv::client::input_folds
