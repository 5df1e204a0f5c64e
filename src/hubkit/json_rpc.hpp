#pragma once
// JSON-RPC 2.0 as the hub speaks it, without the transport: the text of a request and what one received frame
// means for the request waiting on it. HubLink sends and receives these frames over its websocket; the cycle
// benchmark feeds the same reader with frames made in process, so that the daemon's side of the text costs there
// what it costs on the wire.
#include "hubkit/hub_client.hpp"

#include <string>

namespace hubkit {

// The hub's answers nest a few levels deep. The JSON library frees nested values recursively, so an answer nested
// many thousand levels deep would overflow the stack once parsed; such a frame is refused before parsing.
inline constexpr int MAX_ANSWER_NESTING = 256;

// True when `text` opens more than MAX_ANSWER_NESTING arrays and objects inside each other (strings skipped).
bool nested_too_deeply(const std::string &text);

// {"jsonrpc": "2.0", "id": id, "method": method, "params": params} as one line.
std::string request_frame(long long id, const std::string &method, const Json &params);

// What one frame received while request `id` waits for its answer turned out to be.
struct FrameOutcome {
    enum class Kind {
        Answer,       // the request's answer: `result`
        Skip,         // a notification of the hub or the answer to another request: read the next frame
        TooDeep,      // nested more than MAX_ANSWER_NESTING levels; not parsed
        NotJsonRpc,   // not JSON, or not a JSON object
        Error,        // an error answer: `error` is its "error" member; `ours` tells whether it carries our id
        NoMatchingId, // carries neither our id nor another request's
        NoResult,     // our id, but neither "result" nor "error"
    };
    Kind kind = Kind::Skip;
    bool ours = false;
    Json result;
    Json error;
};

// Reads the frames of one connection.
class AnswerReader {
public:
    FrameOutcome read(const std::string &frame, long long id);
};

} // namespace hubkit
