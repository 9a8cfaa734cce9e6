# The OTLP log receiver's records that other subsystems read (its port).
jiv_area(
  DEPS base/result base/text os/safe_read)
