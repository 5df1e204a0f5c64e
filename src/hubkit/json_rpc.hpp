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
#include <unordered_map>
#include <utility>
#include <vector>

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
// The same written into `out` in place of what it held: a text kept from one request to the next reuses its memory.
void write_request_frame(std::string &out, long long id, std::string_view method, std::string_view params_text);

// The parameters a read sends, as the operation of the same name sends them, and their JSON text (also written into
// `out` in place of what it held).
Json read_params(Read what, const std::string &id);
std::string read_params_text(Read what, const std::string &id);
void write_read_params_text(std::string &out, Read what, const std::string &id);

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

    FrameOutcome read(std::string_view frame, long long id);

    // The same, for a request that is repeated (`request` tells it from the others: method and parameters), with the
    // answer as a shared value. When the answer's text equals that of the last answer to the same request, only the
    // rest of the frame is read and the last answer's value is handed out again: an unchanged answer is compared,
    // not parsed. A list whose text differs is read element by element: an element written as the same element of
    // the last answer was is taken from that answer, only the others are parsed (a device's state values, of which
    // one or two change). The value is the one the whole text reads as. An answer that is remembered keeps its frame
    // as the text to compare the next one with: the frame is taken then (not copied), and left as it was otherwise.
    FrameOutcome read_shared(std::string &&frame, long long id, const std::string &request);
    // The same with a frame that stays the caller's: it is copied only when the answer is remembered (a changed one),
    // so a frame read into a buffer that serves every answer costs nothing more while the answers stay the same.
    FrameOutcome read_shared(std::string_view frame, long long id, const std::string &request);
    FrameOutcome read_shared(const std::string &frame, long long id, const std::string &request) {
        return read_shared(std::string_view(frame), id, request);
    }

    // Requests whose last answer is kept.
    std::size_t remembered() const { return _last.size(); }

    // The elements of changed lists that read_shared parsed, and those it took from the last answer, since the
    // reader was made.
    std::size_t elements_parsed() const { return _elements_parsed; }
    std::size_t elements_taken() const { return _elements_taken; }

private:
    struct Last {
        // The frame the answer was read from, and where the result's text lies in it.
        std::string frame;
        std::size_t first = 0;
        std::size_t size = 0;
        Answer answer;
        // For a list: where each element's text lies in the frame, when it could be told.
        std::vector<std::pair<std::size_t, std::size_t>> elements;
        std::string_view text() const { return std::string_view(frame).substr(first, size); }
        std::string_view element(std::size_t i) const {
            return std::string_view(frame).substr(elements[i].first, elements[i].second - elements[i].first);
        }
    };
    // Looked up once per request: a hash and one bucket, not a walk down a tree comparing keys that begin alike.
    using Remembered = std::unordered_map<std::string, Last>;

    // read_shared() of `frame`, which `owned` holds when the caller leaves it to be taken (else null: copied).
    FrameOutcome _read_shared(std::string_view frame, std::string *owned, long long id, const std::string &request);

    // A list answer whose text differs from the last one (`last`), its elements' texts at `elements`, read element by
    // element into an answer and remembered. None when it cannot be read so (then nothing changed): the whole frame
    // is read instead, and left as it was.
    std::optional<FrameOutcome> _read_changed_list(std::string_view frame, std::string *owned, long long id,
                                                   std::pair<std::size_t, std::size_t> span,
                                                   std::vector<std::pair<std::size_t, std::size_t>> &&elements,
                                                   Remembered::iterator last);
    // Keeps `answer` as the last one to `request` (`last`: where it is kept now, or the end).
    void _remember(Remembered::iterator last, const std::string &request, std::string &&frame,
                   std::pair<std::size_t, std::size_t> span, const Answer &answer,
                   std::vector<std::pair<std::size_t, std::size_t>> &&elements);

    Remembered _last;
    std::size_t _elements_parsed = 0;
    std::size_t _elements_taken = 0;
};

} // namespace hubkit
