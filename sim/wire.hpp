#pragma once
// What the simulator's websocket server asks of whatever answers the hub's methods.
// The server owns transport, framing and authentication; the handler owns the household and
// decides, per call, whether to answer normally or to misbehave (fault injection).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace quellis::sim {

using WireJson = nlohmann::ordered_json;

// The JSON-RPC error code of the simulated hub's error answers unless a fault names another.
inline constexpr int SIM_HUB_ERROR_CODE = -32000;

struct WireReply {
    enum class Kind {
        Normal,    // send `result` as the JSON-RPC result
        Error,     // send a JSON-RPC error with `error` as its message
        Malformed, // send `raw` as the frame, unchanged (not valid JSON, or not a valid envelope)
        Drop,      // close the connection without answering
        Stall,     // answer nothing for `stall_s` seconds, then answer normally with `result`
        Lost,      // answer nothing, ever; the connection goes on with the next request
        Bytes,     // write `raw` to the TCP connection as it stands (websocket frames made by hand, or a part of
                   // one): in pieces of `piece_bytes` (0: at once) `stall_s` seconds apart; then close the
                   // connection when `close_after`, else read the next request
    };
    Kind kind = Kind::Normal;
    WireJson result;
    std::string error;
    // Error: the JSON-RPC error code; 0: SIM_HUB_ERROR_CODE.
    int error_code = 0;
    std::string raw;
    double stall_s = 0;
    std::size_t piece_bytes = 0;
    bool close_after = false;
};

class WireHandler {
public:
    virtual ~WireHandler() = default;
    // One hub method call (handshake excluded: the server authenticates itself).
    virtual WireReply handle(const std::string &method, const WireJson &params) = 0;
    // Asked at every handshake before the server authenticates: Normal lets the server answer it; Error, Drop, Stall
    // and Lost answer it so instead (a hub that is busy starting up, or that refuses every login).
    virtual WireReply handshake_reply() { return {}; }
    // While true the server refuses new connections (closes its listening socket).
    virtual bool refuse_connections() const = 0;
    // While true the server accepts new connections but never answers their websocket upgrade (a hub that hangs);
    // asked once per connection as it is accepted.
    virtual bool hang_upgrades() const { return false; }
};

} // namespace quellis::sim
