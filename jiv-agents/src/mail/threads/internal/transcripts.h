#pragma once
// The least form of a service of the session subsystems that thread details
// read, kept here until those subsystems land (then callers move to it): the
// token totals a transcript's rows record.

#include <cstdint>
#include <string_view>

namespace jiv::mail_threads::internal {

struct TokenTotals {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
};
/// The sums of message.usage's four token counts over a transcript's rows.
TokenTotals token_totals(std::string_view transcript);

}  // namespace jiv::mail_threads::internal
