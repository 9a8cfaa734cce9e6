#pragma once
// Screens with an answerable prompt and the digest of the region each prompt's
// fingerprint covers, the digests taken by `b3sum` over the region's bytes. The
// producer that finds prompts on screens and the answer check share them, so both
// sides hash the same bytes.

#include <cstdint>
#include <string_view>
#include <vector>

namespace jiv::proto::records::testing {

struct AnswerScreen {
  std::string_view name;
  std::string_view screen;
  uint64_t region_lines = 0;
  std::string_view region;      ///< the bytes the digest covers
  std::string_view blake3_hex;  ///< b3sum of `region`
};

const std::vector<AnswerScreen>& answer_screens();

}  // namespace jiv::proto::records::testing
