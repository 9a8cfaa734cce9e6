#pragma once
// The store request door: one request body in, one reply document out. The
// keeper's connection threads and the one-shot lane both run it; every failure
// is inside the reply.

#include <cstdint>
#include <string_view>

#include "graph/keeper_serve/store_state.h"

namespace jiv::graph_keeper {

/// The failure form of a reply.
Json err_reply(std::uint64_t id, std::string_view kind, std::string_view message);
/// The success form of a reply.
Json ok_reply(std::uint64_t id, Json result);
/// A request's `id` as the reply echoes it: a non-negative integer, else 0.
std::uint64_t request_id_of(const Json& request);
/// The reply to one request body.
Json handle_request(StoreState& st, std::string_view body);
/// The reply to one parsed request.
Json handle_parsed(StoreState& st, const Json& request);
/// Keeps only the listed members of every object row, in the row's own order.
void project_fields(Rows& rows, const std::vector<std::string>& fields);
/// True for the methods whose `request_id` the write ledger records.
bool is_write_method(std::string_view method);

/// A store method served by an area above this one.
using MethodHandler = Out<Json> (*)(StoreState& st, const Json& params);
/// Installs the handler of `method`; the program does so before it serves. A
/// method without one is answered as unknown.
void set_method_handler(std::string_view method, MethodHandler handler);

}  // namespace jiv::graph_keeper
