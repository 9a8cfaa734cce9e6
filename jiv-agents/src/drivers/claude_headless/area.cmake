# One headless Claude turn (`claude -p`): the argument list, the child's
# environment, a bounded wait and the outcome. It sits above the spawn gate,
# whose QoS wrap it applies, and the claim store, which stamps the child's identity.
jiv_area(
  DEPS base/text claims/store drivers/claude os/bounded_cmd spawn/gate
  LIBS fmt::fmt)
# The benchmark times a turn against the claude stand-in.
add_dependencies(bench_headless fake_claude)
