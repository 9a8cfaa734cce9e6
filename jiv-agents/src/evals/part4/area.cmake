# The fourth part of a lead's evaluation: the reforms documents a lead has yet
# to fill in, found under the lead evaluations beside the plans directory.
jiv_area(
  DEPS base/text os/safe_read plans/plans_path)
