# A Magic Wormhole client for one file: the mailbox server over a WebSocket, the
# SPAKE2 key agreement, encrypted peer messages, and the file offer, answer and
# transit (direct or relayed) with its acknowledgement. Nothing on disk.
jiv_area(
  DEPS base/result base/text
  LIBS Boost::headers Threads::Threads nlohmann_json::nlohmann_json Sodium::sodium
  EMBED pgp_words_txt=data/pgp_words.txt
  # The tests meet Debian's wormhole program and transit relay as the peer.
  DEPS base/testkit)
