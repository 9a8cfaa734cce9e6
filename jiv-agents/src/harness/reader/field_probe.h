#pragma once
// `harness-probe fields`: the declared fields of a harness's contract row
// measured against the installed harness program, one verdict per probe
// declaration, and with `--write` a commented corrected stanza for a person.

#include <string_view>

#include "harness/reader/records.h"

namespace jiv::harness_reader {

/// The field report for `harness`; runs child programs, writes no file, never fails.
Json probe_fields(std::string_view harness, bool live, bool write);

/// The nine commented template lines of a model switch strategy stanza for `harness`.
std::vector<std::string> model_switch_template(std::string_view harness);

}  // namespace jiv::harness_reader
