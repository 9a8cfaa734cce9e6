# The post-merge sync of the canonical checkout: its configuration, its synced
# markers, and how far the checkout lags behind merged work.
jiv_area(
  DEPS base/result base/text base/time_text config/agents_config home/paths
  LIBS nlohmann_json::nlohmann_json)
