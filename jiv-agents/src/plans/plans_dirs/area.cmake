# The plans directory of every configured workspace checkout, probed in
# parallel threads and kept in a cache keyed by a fingerprint of its inputs.
jiv_area(
  DEPS base/digest base/text config/agents_config os/env os/safe_read plans/plans_path teams/territory
  LIBS Threads::Threads)
