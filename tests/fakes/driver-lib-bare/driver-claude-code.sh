# A driver library that lacks driver_invoke.
driver_default_max() { echo 3; }
