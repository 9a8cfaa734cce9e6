# The agent rows the mux shows: the attach and resume forms with the operator's
# overrides, the isolated accounts, and the host identity the claim marks are
# judged by.
jiv_area(
  DEPS base/text claims/store config/agents_config harness/capabilities home/paths mux/connections os/env os/safe_read)
