# Path templates of the plans subsystem: "~" expansion, environment references
# and the {project} and {vault} placeholders, resolved to a loose absolute path.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config home/paths os/bounded_cmd os/env os/safe_read)
