#pragma once
// JSON-RPC 2.0 as the hub speaks it, without the transport: the text of a request and what one received frame
// means for the request waiting on it. HubLink sends and receives these frames over its websocket; the cycle
// benchmark feeds the same reader with frames made in process, so that the daemon's side of the text costs there
// what it costs on the wire.
#include "hubkit/hub_client.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hubkit {

// The hub's answers nest a few levels deep. The JSON library frees nested values recursively, so an answer nested
// many thousand levels deep would overflow the stack once parsed; such a frame is refused before parsing.
inline constexpr int MAX_ANSWER_NESTING = 256;

// True when `text` opens more than MAX_ANSWER_NESTING arrays and objects inside each other (strings skipped).
bool nested_too_deeply(std::string_view text);
// The same with another bound: more than `max_nesting` levels.
bool nested_deeper_than(std::string_view text, int max_nesting);

// {"jsonrpc": "2.0", "id": id, "method": method, "params": params} as one line; `params_text` is the parameters'
// JSON text.
std::string request_frame(long long id, std::string_view method, std::string_view params_text);

// The parameters a read sends, as the operation of the same name sends them, and their JSON text.
Json read_params(Read what, const std::string &id);
std::string read_params_text(Read what, const std::string &id);

// `text` as a JSON string, appended to `out` as the JSON library writes it.
void append_json_string(std::string &out, std::string_view text);

// Where the value of the top-level member `name` lies in the text of a JSON object: [first, last) byte. None
// unless the text's top level reads plainly: one object, no escapes in its keys, that member exactly once. The
// values are skipped, not checked.
std::optional<std::pair<std::size_t, std::size_t>> top_level_member(std::string_view text, std::string_view name);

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
    Json result;   // read(): the answer
    Answer shared; // read_shared(): the answer
    Json error;
};

// Reads the frames of one connection (or of several in turn).
class AnswerReader {
public:
    // At most this many requests' last answers are kept; beyond, the oldest knowledge is dropped.
    static constexpr std::size_t MAX_REMEMBERED = 1024;

    FrameOutcome read(const std::string &frame, long long id);

    // The same, for a request that is repeated (`request` tells it from the others: method and parameters), with the
    // answer as a shared value. When the answer's text equals that of the last answer to the same request, only the
    // rest of the frame is read and the last answer's value is handed out again: an unchanged answer is compared,
    // not parsed. An answer that is remembered keeps its frame as the text to compare the next one with: the frame is
    // taken then (not copied), and left as it was otherwise.
    FrameOutcome read_shared(std::string &&frame, long long id, const std::string &request);
    // The same with a copy of the frame.
    FrameOutcome read_shared(const std::string &frame, long long id, const std::string &request) {
        return read_shared(std::string(frame), id, request);
    }

    // Requests whose last answer is kept.
    std::size_t remembered() const { return _last.size(); }

private:
    struct Last {
        // The frame the answer was read from, and where the result's text lies in it.
        std::string frame;
        std::size_t first = 0;
        std::size_t size = 0;
        Answer answer;
        std::string_view text() const { return std::string_view(frame).substr(first, size); }
    };
    std::map<std::string, Last, std::less<>> _last;
};

} // namespace hubkit
