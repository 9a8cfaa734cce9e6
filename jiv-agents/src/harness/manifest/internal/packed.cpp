// Packed manifests: little-endian 32-bit counts and integers, each text as its
// length and bytes, the gate tree in prefix order.

#include "harness/manifest/internal/packed.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace jiv::manifest::detail {
namespace {

// Turns a parsed manifest into a compact byte string and back, so that its rules can be rebuilt
// without reading TOML. The bytes carry no field names or tags, so Reader has to consume them in
// exactly the order in which Writer appended them. After a bad read Reader stays failed and hands
// out zeros and empty texts, which lets unpack run on and test ok() afterwards. The equality
// helpers compare two manifests field by field, with patterns judged by their source text.
class Writer {
 public:
  void u32(uint32_t v) {
    // Shifting the value out keeps the byte order independent of the host: 258 is written as 02 01
    // 00 00.
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_ += s;
  }
  void region(const Region& r) {
    u32(static_cast<uint32_t>(r.kind));
    u64(r.lines);
  }
  void gate(const Gate& g) {
    u32(static_cast<uint32_t>(g.kind));
    text(g.text);
    // The child count is written for leaf gates too, as 0, so the reader needs no case per kind.
    u32(static_cast<uint32_t>(g.children.size()));
    for (const auto& c : g.children) gate(c);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == in_.size(); }
  uint32_t u32() {
    // at_ never passes in_.size(), so this subtraction cannot wrap around.
    if (in_.size() - at_ < 4) return fail();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
    at_ += 4;
    return v;
  }
  uint64_t u64() {
    // The low half gets its own statement because the operands of | have no fixed evaluation
    // order, and the halves could be read swapped.
    const uint64_t lo = u32();
    return lo | (static_cast<uint64_t>(u32()) << 32);
  }
  std::string text() {
    const uint32_t n = u32();
    // A failed length read yields 0, which would pass the size test, hence the separate look at
    // ok_.
    if (!ok_ || in_.size() - at_ < n) return fail(), std::string();
    std::string s(in_.substr(at_, n));
    at_ += n;
    return s;
  }
  Region region() {
    Region r;
    const uint32_t kind = u32();
    // OscProgress is the last enumerator; a kind added after it would be refused until this bound
    // moves.
    if (kind > static_cast<uint32_t>(Region::Kind::OscProgress)) fail();
    r.kind = static_cast<Region::Kind>(kind);
    r.lines = u64();
    return r;
  }
  Gate gate(int depth) {
    Gate g;
    const uint32_t kind = u32();
    // The root has depth 0, so 17 levels are accepted; the limit bounds the recursion on damaged
    // bytes.
    if (kind > static_cast<uint32_t>(Gate::Kind::Not) || depth > 16) return fail(), g;
    g.kind = static_cast<Gate::Kind>(kind);
    g.text = text();
    if (ok_ && (g.kind == Gate::Kind::Regex || g.kind == Gate::Kind::LineRegex)) {
      auto re = regex::Regex::compile(g.text);
      if (!re) return fail(), g;
      g.re = std::move(*re);
    }
    const uint32_t n = u32();
    // A child takes at least 12 bytes, so a count above the bytes left is impossible and is
    // refused before any child is read.
    if (n > in_.size() - at_) return fail(), g;
    for (uint32_t i = 0; i < n && ok_; ++i) g.children.push_back(gate(depth + 1));
    return g;
  }

  // Moving to the end makes later reads of a number fail as well; the 0 lets u32 return this call
  // directly.
  uint32_t fail() {
    ok_ = false;
    at_ = in_.size();
    return 0;
  }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

bool same_gate(const Gate& a, const Gate& b) {
  if (a.kind != b.kind || a.text != b.text || a.children.size() != b.children.size() || a.re.has_value() != b.re.has_value())
    return false;
  if (a.re && a.re->pattern() != b.re->pattern()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!same_gate(a.children[i], b.children[i])) return false;
  return true;
}

}  // namespace

std::string pack(const Manifest& m) {
  Writer w;
  w.u32(m.min_engine_version);
  w.u32(static_cast<uint32_t>(m.rules.size()));
  for (const auto& r : m.rules) {
    w.text(r.id);
    w.text(r.state);
    w.u32(static_cast<uint32_t>(r.priority));
    w.region(r.region);
    w.gate(r.gate);
    w.u32(r.context ? 1 : 0);
    if (r.context) {
      w.region(r.context->first);
      w.gate(r.context->second);
    }
    w.u32(r.answer ? 1 : 0);
    if (r.answer) {
      w.text(r.answer->option.pattern());
      w.u32(static_cast<uint32_t>(r.answer->send));
    }
    w.u32(r.skip_state_update ? 1 : 0);
  }
  return w.take();
}

Result<Manifest, ManifestError> unpack(std::string_view bytes) {
  const ManifestError bad{ManifestError::Kind::InvalidToml, "manifest is not valid TOML: the packed manifest is damaged"};
  Reader in(bytes);
  Manifest m;
  m.min_engine_version = in.u32();
  const uint32_t n = in.u32();
  if (n > bytes.size()) return Err(bad);
  for (uint32_t i = 0; i < n && in.ok(); ++i) {
    ManifestRule r;
    r.id = in.text();
    r.state = in.text();
    // Undoes the cast in pack: a priority of -10 travels as 4294967286 and comes back as -10.
    r.priority = static_cast<int32_t>(in.u32());
    r.region = in.region();
    r.gate = in.gate(0);
    if (in.u32()) {
      // The region is read before the emplace call, since the order in which call arguments are
      // evaluated is unspecified.
      Region cr = in.region();
      r.context.emplace(cr, in.gate(0));
    }
    if (in.u32()) {
      auto option = regex::Regex::compile(in.text());
      const uint32_t send = in.u32();
      if (!option || send > 1) return Err(bad);
      r.answer = AnswerGrammar{std::move(*option), static_cast<AnswerGrammar::Send>(send)};
    }
    r.skip_state_update = in.u32() != 0;
    m.rules.push_back(std::move(r));
  }
  // Catches a read that failed inside any rule, and also bytes left over after the last one.
  if (!in.ok() || !in.at_end()) return Err(bad);
  return m;
}

bool same(const Manifest& a, const Manifest& b) {
  if (a.min_engine_version != b.min_engine_version || a.rules.size() != b.rules.size()) return false;
  for (std::size_t i = 0; i < a.rules.size(); ++i) {
    const auto &x = a.rules[i], &y = b.rules[i];
    if (x.id != y.id || x.state != y.state || x.priority != y.priority || !(x.region == y.region) ||
        !same_gate(x.gate, y.gate) || x.skip_state_update != y.skip_state_update ||
        x.context.has_value() != y.context.has_value() || x.answer.has_value() != y.answer.has_value())
      return false;
    if (x.context && (!(x.context->first == y.context->first) || !same_gate(x.context->second, y.context->second)))
      return false;
    if (x.answer && (x.answer->option.pattern() != y.answer->option.pattern() || x.answer->send != y.answer->send))
      return false;
  }
  return true;
}

}  // namespace jiv::manifest::detail
