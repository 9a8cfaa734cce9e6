# Machine mail: the door through which the system's own machinery sends mail,
# by running `jiv agents mail send` with the sender and origin of its arm.
jiv_area(
  DEPS base/result base/text evidence/scrape home/paths os/bounded_cmd registry/identity registry/self)
