// The packed form: every record's fields are listed once, below, and both the writer
// and the reader walk that one list. Sizes and integers are LEB128 varints (signed
// ones zigzagged), strings are a size then their bytes, booleans and risk words one
// byte, lists and maps a count then their items (maps in key order), and an optional
// value a presence byte then the value.

#include "harness/capabilities/packed.h"

#include <concepts>
#include <limits>
#include <tuple>
#include <type_traits>

namespace jiv::harness_capabilities::detail {
namespace {

// Marks the form and its layout; a change to the field lists changes it.
constexpr std::string_view kMagic = "jiv-harness-contract-packed/1\n";

template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// clang-format off
template <class R, class V> requires Is<R, ResumeForm>
void fields(R& r, V& v) { v(r.kind, r.tokens, r.pre_exec); }
template <class R, class V> requires Is<R, ResumeStrategy>
void fields(R& r, V& v) { v(r.forms); }
template <class R, class V> requires Is<R, SessionBinding>
void fields(R& r, V& v) { v(r.strategy, r.required, r.timeout_ms); }
template <class R, class V> requires Is<R, ThreadArm>
void fields(R& r, V& v) { v(r.carries, r.passthrough); }
template <class R, class V> requires Is<R, KeeperArm>
void fields(R& r, V& v) {
  v(r.once_refusal, r.carries, r.ready_marker, r.resume_refusal, r.headless_refusal,
    r.once_and_headless_together, r.bypass_flag, r.bypass_always, r.takes_model, r.takes_effort,
    r.takes_add_dir, r.clear_modal, r.passthrough);
}
template <class R, class V> requires Is<R, ModelSwitchStrategy>
void fields(R& r, V& v) { v(r.kind, r.tokens, r.effort_labels, r.status_command, r.status_pattern); }
template <class R, class V> requires Is<R, HookWiring>
void fields(R& r, V& v) { v(r.events, r.blocked); }
template <class R, class V> requires Is<R, HookJob>
void fields(R& r, V& v) { v(r.state, r.via, r.reason, r.wiring); }
template <class R, class V> requires Is<R, VerbMeta>
void fields(R& r, V& v) { v(r.use_when, r.risk, r.built_in); }
template <class R, class V> requires Is<R, ProviderAction>
void fields(R& r, V& v) { v(r.transport, r.method, r.proof); }
template <class R, class V> requires Is<R, MeasuredBy>
void fields(R& r, V& v) { v(r.reader, r.date, r.version); }
template <class R, class V> requires Is<R, FeatureClaim>
void fields(R& r, V& v) { v(r.state, r.verbs, r.measured_by); }
template <class R, class V> requires Is<R, ProbeDecl>
void fields(R& r, V& v) { v(r.kind, r.authority, r.pattern, r.control, r.marker, r.reason); }
template <class R, class V> requires Is<R, JourneyDecl>
void fields(R& r, V& v) { v(r.kind, r.authority, r.pattern, r.control, r.marker, r.reason, r.reader); }
template <class R, class V> requires Is<R, PermissionResponse>
void fields(R& r, V& v) { v(r.supported, r.rule_ids, r.keys); }
template <class R, class V> requires Is<R, ManifestRuleRef>
void fields(R& r, V& v) { v(r.id, r.state); }
template <class R, class V> requires Is<R, ConversionRow>
void fields(R& r, V& v) { v(r.strategy, r.preserves_id, r.refusal); }
template <class R, class V> requires Is<R, HarnessCapabilities>
void fields(R& r, V& v) {
  v(r.permission_bypass, r.mail_header_at, r.beat, r.efforts, r.permission_modes, r.models,
    r.launch_flags, r.resume, r.autonomous_pane, r.route_on_pane, r.loop_participation,
    r.loop_extension, r.command_surface, r.slash_prefix, r.native_verbs, r.native_verb_meta,
    r.review_verbs, r.ready_marker, r.ready_rule_ids, r.manifest_rules, r.send_keys_enter_delay_ms,
    r.submit_keys, r.stop_strategy, r.remove_strategy, r.session_binding, r.state_root_grant,
    r.permission_response, r.resume_strategy, r.model_switch_strategy, r.keeper, r.thread,
    r.features, r.provider_actions, r.hooks, r.conversion);
}
template <class R, class V> requires Is<R, HarnessContract>
void fields(R& r, V& v) { v(r.map_version, r.harness, r.probe, r.journeys); }
// clang-format on

class Writer {
 public:
  std::string out;

  template <class... T>
  void operator()(const T&... xs) {
    (put(xs), ...);
  }

 private:
  void varint(std::uint64_t n) {
    while (n >= 0x80) {
      out += static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    out += static_cast<char>(n);
  }
  void put(const std::string& s) {
    varint(s.size());
    out += s;
  }
  void put(bool b) { out += static_cast<char>(b ? 1 : 0); }
  void put(std::uint32_t n) { varint(n); }
  void put(std::uint64_t n) { varint(n); }
  void put(std::int64_t n) { varint((static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63)); }
  void put(VerbRisk r) { out += static_cast<char>(static_cast<int>(r)); }
  template <class T>
  void put(const std::vector<T>& v) {
    varint(v.size());
    for (const auto& e : v) put(e);
  }
  template <class T>
  void put(const std::map<std::string, T>& m) {
    varint(m.size());
    for (const auto& [k, e] : m) {
      put(k);
      put(e);
    }
  }
  template <class T>
  void put(const std::optional<T>& o) {
    put(o.has_value());
    if (o) put(*o);
  }
  template <class R>
  void put(const R& record) {
    fields(record, *this);
  }
};

// Reads with every length checked against the bytes left; once anything is out of
// place the reader stops and only reports that.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool good() const { return !bad_; }
  bool at_end() const { return at_ == in_.size(); }

  bool expect(std::string_view bytes) {
    if (in_.substr(at_, bytes.size()) != bytes) return !(bad_ = true);
    at_ += bytes.size();
    return true;
  }

  template <class... T>
  void operator()(T&... xs) {
    (get(xs), ...);
  }

 private:
  std::uint64_t varint() {
    std::uint64_t n = 0;
    for (int shift = 0; !bad_; shift += 7) {
      if (at_ >= in_.size() || shift > 63) {
        bad_ = true;
        break;
      }
      auto b = static_cast<unsigned char>(in_[at_++]);
      n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return n;
    }
    return 0;
  }
  // A count of items, each of which takes at least one byte.
  std::size_t count() {
    std::uint64_t n = varint();
    if (n > in_.size() - at_) bad_ = true;
    return bad_ ? 0 : static_cast<std::size_t>(n);
  }
  unsigned char byte(unsigned char max) {
    if (bad_ || at_ >= in_.size()) {
      bad_ = true;
      return 0;
    }
    auto b = static_cast<unsigned char>(in_[at_++]);
    if (b > max) bad_ = true;
    return bad_ ? 0 : b;
  }
  void get(std::string& s) {
    std::size_t n = count();
    if (bad_) return;
    s.assign(in_.substr(at_, n));
    at_ += n;
  }
  void get(bool& b) { b = byte(1) != 0; }
  void get(std::uint32_t& n) {
    std::uint64_t v = varint();
    if (v > std::numeric_limits<std::uint32_t>::max()) bad_ = true;
    n = static_cast<std::uint32_t>(v);
  }
  void get(std::uint64_t& n) { n = varint(); }
  void get(std::int64_t& n) {
    std::uint64_t z = varint();
    n = static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  void get(VerbRisk& r) { r = static_cast<VerbRisk>(byte(2)); }
  template <class T>
  void get(std::vector<T>& v) {
    std::size_t n = count();
    v.clear();
    v.reserve(n);
    for (std::size_t i = 0; i < n && !bad_; ++i) get(v.emplace_back());
  }
  template <class T>
  void get(std::map<std::string, T>& m) {
    std::size_t n = count();
    m.clear();
    for (std::size_t i = 0; i < n && !bad_; ++i) {
      std::string key;
      get(key);
      // Keys come in order, so each entry goes in at the end and is read in place.
      get(m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                         std::forward_as_tuple())
              ->second);
    }
  }
  template <class T>
  void get(std::optional<T>& o) {
    bool present = false;
    get(present);
    o.reset();
    if (present && !bad_) get(o.emplace());
  }
  template <class R>
  void get(R& record) {
    fields(record, *this);
  }

  std::string_view in_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

}  // namespace

std::string pack(const HarnessContract& contract) {
  Writer w;
  w.out = kMagic;
  w(contract);
  return std::move(w.out);
}

Result<HarnessContract, ContractError> unpack(std::string_view bytes) {
  Reader r(bytes);
  HarnessContract contract;
  if (r.expect(kMagic)) r(contract);
  if (!r.good() || !r.at_end()) return Err(ContractError{"the packed contract form is damaged"});
  return contract;
}

}  // namespace jiv::harness_capabilities::detail
