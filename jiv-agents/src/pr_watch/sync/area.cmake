# The post-merge sync of the canonical checkout: its configuration, its synced
# markers, its runners of outside programs, and how far the checkout lags
# behind merged work.
jiv_area(
  DEPS backlog/pr_url base/result base/text base/time_text claims/store client/rpc config/agents_config home/paths os/bounded_cmd os/env pr_watch/canonical_check
  LIBS nlohmann_json::nlohmann_json)
