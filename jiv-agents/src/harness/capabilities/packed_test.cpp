// The packed contract the programs embed: its records equal the parse of the
// canonical TOML document, field by field, and the packed form reads back whatever
// it holds and refuses damaged bytes.

#include "harness/capabilities/packed.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/capabilities/json_form.h"

namespace jiv::embedded {
// Needs extern, because a const at namespace scope would otherwise have internal linkage and not
// refer to the embedded bytes.
extern const std::string_view harness_capabilities_packed;
}

namespace hc = jiv::harness_capabilities;
namespace jt = jiv::json_text;

namespace {

// ADD_FAILURE records the error and lets the function go on, since the fatal ASSERT macros work
// only in functions returning void. After a failed parse the caller therefore gets an empty
// contract.
hc::HarnessContract canonical() {
  std::string text = jiv::testing::read_file(
      jiv::testing::source_path("jiv-agents/src/harness/capabilities/data/harness_capabilities.toml"));
  auto c = hc::HarnessContract::parse(text);
  if (!c) ADD_FAILURE() << c.error().message();
  return c ? *c : hc::HarnessContract{};
}

// A std::map iterates in key order, so two key lists compare equal whatever the order of
// insertion.
template <class M>
std::vector<std::string> keys(const M& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// The instrument fields one by one, so that a difference names its field.
template <class D>
void expect_same_instrument(const std::string& what, const D& want, const D& got) {
  // Serves both ProbeDecl and JourneyDecl, which share these six fields.
  EXPECT_EQ(got.kind, want.kind) << what;
  EXPECT_EQ(got.authority, want.authority) << what;
  EXPECT_EQ(got.pattern, want.pattern) << what;
  EXPECT_EQ(got.control, want.control) << what;
  EXPECT_EQ(got.marker, want.marker) << what;
  EXPECT_EQ(got.reason, want.reason) << what;
  // The whole-record comparison also catches a field with no line of its own above, such as a
  // JourneyDecl's reader.
  EXPECT_TRUE(got == want) << what;
}

}  // namespace

TEST(PackedContract, PackagedRecordsEqualTheCanonicalParse) {
  const hc::HarnessContract want = canonical();
  // Stops the test if the parse fell back to the empty contract, which could otherwise match
  // another empty one.
  ASSERT_EQ(want.harness.size(), 10u);
  auto got = hc::HarnessContract::packaged();
  ASSERT_OK(got);

  EXPECT_EQ(got->map_version, want.map_version);
  // Fatal on purpose: with equal key lists, the at() lookups in the loop cannot throw.
  ASSERT_EQ(keys(got->harness), keys(want.harness));
  for (const auto& [name, row] : want.harness) {
    const auto& packed_row = got->harness.at(name);
    // Comparing JSON text makes a failure print both rows, where the equality check below prints
    // only false.
    EXPECT_EQ(jt::python_dumps(hc::to_json(packed_row)), jt::python_dumps(hc::to_json(row))) << name;
    // Equality covers every field, also those the JSON form leaves out.
    EXPECT_TRUE(packed_row == row) << name;
  }
  ASSERT_EQ(keys(got->probe), keys(want.probe));
  for (const auto& [key, p] : want.probe) expect_same_instrument("probe " + key, p, got->probe.at(key));
  ASSERT_EQ(keys(got->journeys), keys(want.journeys));
  for (const auto& [id, j] : want.journeys) {
    expect_same_instrument("journey " + id, j, got->journeys.at(id));
    EXPECT_EQ(got->journeys.at(id).reader, j.reader) << id;
  }
  EXPECT_TRUE(*got == want);
}

TEST(PackedContract, CacheServesThePackedRecordsOnce) {
  const hc::HarnessContract want = canonical();
  auto first = hc::packaged_cache().get();
  ASSERT_OK(first);
  EXPECT_TRUE(first->get() == want);
  auto again = hc::packaged_cache().get();
  // The same address means the second get handed out the stored records, not an equal copy.
  EXPECT_EQ(&again->get(), &first->get());
  EXPECT_EQ(hc::packaged_cache().parses(), 1);
}

TEST(PackedContract, EveryKindOfValueReadsBack) {
  // Values no checked contract holds, to exercise the form itself.
  hc::HarnessContract c = canonical();
  // The numeric limits show up any narrowing or lost sign on the way through the bytes.
  c.map_version = std::numeric_limits<uint32_t>::max();
  auto& row = c.harness.at("claude");
  row.send_keys_enter_delay_ms = std::numeric_limits<int64_t>::min();
  row.session_binding.timeout_ms = std::numeric_limits<uint64_t>::max();
  // The explicit length is needed because the constructor taking only a pointer would stop at the
  // NUL and keep just "nul".
  row.beat = std::string("nul\0inside é \U0001F600", 17);
  row.efforts = std::vector<std::string>{};  // present and empty differs from absent
  row.models.reset();
  // The last value is a present false, which must not read back as an absent built_in.
  row.native_verb_meta["/x"] = {"", hc::VerbRisk::SessionEnding, false};
  row.conversion.reset();
  row.hooks["session_state"].wiring = hc::HookWiring{{{"a", "b"}}, "none"};
  c.harness["zz-extra"] = hc::HarnessCapabilities{};
  c.harness["zz-extra"].send_keys_enter_delay_ms = -1;
  c.probe.clear();

  auto back = hc::detail::unpack(hc::detail::pack(c));
  ASSERT_OK(back);
  EXPECT_TRUE(*back == c);
  // These single checks name the field that was lost, which the whole-contract equality cannot do.
  EXPECT_EQ(back->harness.at("claude").beat, row.beat);
  EXPECT_TRUE(back->harness.at("claude").efforts.has_value());
  EXPECT_FALSE(back->harness.at("claude").models.has_value());
  EXPECT_EQ(back->harness.at("zz-extra").send_keys_enter_delay_ms, -1);

  auto empty = hc::detail::unpack(hc::detail::pack(hc::HarnessContract{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty == hc::HarnessContract{});
}

TEST(PackedContract, DamagedBytesAreAnError) {
  const std::string packed(jiv::embedded::harness_capabilities_packed);
  // The cuts below rely on this size. A cut longer than the data would give back the whole valid
  // form, and a size under 97 would make the loop's step zero.
  ASSERT_GT(packed.size(), 1000u);
  // The third entry is the intact form plus one byte, so unpack must account for the whole input
  // and not stop after the last record.
  std::vector<std::string> damaged = {"", "not a packed contract", packed + "x", "X" + packed.substr(1)};
  for (size_t n : {1, 10, 29, 30, 31, 32, 40, 100}) damaged.push_back(packed.substr(0, n));
  // Spreads cuts over the whole form: 9700 bytes would give a step of 100 and cuts at 0, 100, up
  // to 9600. As n stays below the size, the intact form is never among them.
  for (size_t n = 0; n < packed.size(); n += packed.size() / 97) damaged.push_back(packed.substr(0, n));
  // A huge count where a list's size stands.
  std::string huge = packed.substr(0, 31) + std::string(9, '\xff') + '\x01';
  // No data follows the count, so unpack has to return an error here and not throw while making
  // room for that many items.
  damaged.push_back(huge);
  for (const auto& bytes : damaged) {
    auto r = hc::detail::unpack(bytes);
    ASSERT_FALSE(r) << bytes.size() << " bytes";
    EXPECT_EQ(r.error().message(), "harness capability contract: the packed contract form is damaged");
  }
}
