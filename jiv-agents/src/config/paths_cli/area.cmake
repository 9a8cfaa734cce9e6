# Configured path values: the live lookup (a YAML JIV_CONFIG or the TOML files),
# override checks and templates, and the plans, state and global events places.
jiv_area(
  DEPS base/result base/text config/agents_config home/paths os/atomic_file os/bounded_cmd os/env os/safe_read plans/plans_path
  LIBS yaml-cpp)
