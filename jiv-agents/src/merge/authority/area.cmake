# Merge authority as the stop decision reads it: the command that records an
# attended operator's grant for one PR head, the grant's subject and phrase; and
# the merge slot of a base branch (its reading, take and release over the claim store).
jiv_area(
  DEPS base/result base/shell_quote base/text claims/store home/paths os/bounded_cmd
  TEST_LIBS jiv_claims_store_testing)
