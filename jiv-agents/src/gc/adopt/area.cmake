# Whether a row the fleet did not spawn may still be retired: a finished
# adopted session, or one whose origin proves it dead.
jiv_area(
  DEPS drivers/claude gc/native os/process_proof registry/row registry/state)
