# The Messages board's model and gather in the mux client: the mail-threads
# document fetched under its bound, the chats store's stamp, the process's last
# good document, the fetch record with its status line, the due rule of a
# gather and how its answer lands, and the collection steps of the columns
# (the agents column's filter and orders, channel scopes, system-mail senders).
jiv_area(
  DEPS base/result base/text base/time_text history/model_catalog mux/admission mux/feed mux/input mux/settings mux/styled mux/view
       mux/wire os/bounded_cmd os/env os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json PkgConfig::TOMLPP)
# The gather tests run the jiv-agents stand-in.
if(TARGET test_mux_messages)
  add_dependencies(test_mux_messages fake_jiv-agents)
endif()
