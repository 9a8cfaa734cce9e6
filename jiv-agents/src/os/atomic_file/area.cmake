# Atomic state-file writes (temporary file, fsync, rename).
jiv_area(
  DEPS base/result base/text home/paths os/private_mode)
