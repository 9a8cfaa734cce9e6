# The first check of a session: whether a lead session may hand the node claim it
# holds to a child it dispatches. It reads the registry, so it sits above it.
jiv_area(
  DEPS claims/store home/paths registry/row registry/state
  TEST_LIBS jiv_claims_store_testing)
