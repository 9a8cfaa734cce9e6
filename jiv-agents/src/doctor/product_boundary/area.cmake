# What the doctors observe of the optional companion programs at the product's
# boundary: whether the agent runtime and the graph worker resolve, and whether
# the attach-time digest is on and has its backend.
jiv_area(
  DEPS mux/settings)
# The tests name the built programs as located companions.
jiv_runs_programs(test_doctor_product_boundary)
