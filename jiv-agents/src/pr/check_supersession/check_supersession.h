#pragma once
// A re-run check is listed once per run; only its newest run speaks for the
// commit, so an old failure stops counting once the check passes again.

#include "base/json_text/json_text.h"

namespace jiv::check_supersession {

/// Whether one check entry (a check run or a commit status) is a failure: a
/// check that has not completed never is; a "fail" or "cancel" bucket is; else
/// its conclusion (its state when the conclusion is not usable) is one of the
/// failing conclusions, ignoring ASCII case. Anything not an object is not.
bool is_failure(const json_text::Json& check);

/// For each check, keyed by (check run, name, workflow) or (status, context),
/// only its newest entry by "startedAt" (else "createdAt") compared as bytes,
/// a failure winning a tie, at the place where the check first appears; entries
/// with no key stay as they are. A value that is not an array comes back as it is.
json_text::Json latest_per_name(const json_text::Json& checks);

}  // namespace jiv::check_supersession
