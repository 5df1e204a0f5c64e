#include "hubkit/json_rpc.hpp"

#include "hubkit/json_text.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <utility>

namespace hubkit {

namespace {

// Character classes for the scans below: everything else is plain.
enum CharClass : unsigned char { PLAIN, QUOTE, BACKSLASH, OPEN, CLOSE, BLANK, COMMA, COLON };

constexpr std::array<unsigned char, 256> CLASSES = [] {
    std::array<unsigned char, 256> classes{};
    classes['"'] = QUOTE;
    classes['\\'] = BACKSLASH;
    classes['['] = classes['{'] = OPEN;
    classes[']'] = classes['}'] = CLOSE;
    classes[' '] = classes['\t'] = classes['\n'] = classes['\r'] = BLANK;
    classes[','] = COMMA;
    classes[':'] = COLON;
    return classes;
}();

unsigned char class_of(char c) {
    return CLASSES[static_cast<unsigned char>(c)];
}

// Moves `i` (at an opening quote) past the string. False when it does not end.
bool skip_string(std::string_view text, std::size_t &i) {
    const std::size_t n = text.size();
    for (++i; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\')
            ++i;
    }
    return false;
}

// What one pass over a frame found.
struct Scan {
    bool too_deep = false;
    bool plain = false; // the top level read plainly (see top_level_member); `member` is known
    std::optional<std::pair<std::size_t, std::size_t>> member;
};

// Moves `i` past the value starting there: a string, an object or list (by its brackets, strings skipped, counting
// the nesting from `depth`) or a bare word (number, true, false, null). False when there is none, or when it is
// nested too deeply (then `scan.too_deep`).
bool skip_value(std::string_view text, std::size_t &i, int depth, Scan &scan) {
    const std::size_t n = text.size();
    if (i >= n)
        return false;
    switch (class_of(text[i])) {
    case QUOTE:
        return skip_string(text, i);
    case OPEN: {
        int inside = 0;
        while (i < n) {
            switch (class_of(text[i])) {
            case QUOTE:
                if (!skip_string(text, i))
                    return false;
                continue;
            case OPEN:
                if (depth + ++inside > MAX_ANSWER_NESTING) {
                    scan.too_deep = true;
                    return false;
                }
                break;
            case CLOSE:
                if (--inside == 0) {
                    ++i;
                    return true;
                }
                break;
            default:
                break;
            }
            ++i;
        }
        return false;
    }
    default: {
        const std::size_t start = i;
        while (i < n && class_of(text[i]) != BLANK && class_of(text[i]) != COMMA && class_of(text[i]) != CLOSE)
            ++i;
        return i > start;
    }
    }
}

// One pass over the text of a frame: its nesting, and where the top-level member `name` lies.
Scan scan_frame(std::string_view text, std::string_view name) {
    Scan scan;
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < n && class_of(text[i]) == BLANK)
            ++i;
    };
    auto plainly = [&]() -> bool {
        skip_blanks();
        if (i >= n || text[i] != '{')
            return false;
        ++i;
        skip_blanks();
        while (i < n && text[i] == '"') {
            const std::size_t key_start = ++i;
            while (i < n && text[i] != '"' && text[i] != '\\')
                ++i;
            if (i >= n || text[i] != '"')
                return false; // unterminated, or an escape: the key may not read as it is written
            const std::string_view key = text.substr(key_start, i - key_start);
            ++i;
            skip_blanks();
            if (i >= n || text[i] != ':')
                return false;
            ++i;
            skip_blanks();
            const std::size_t value_start = i;
            if (!skip_value(text, i, 1, scan))
                return false;
            if (key == name) {
                if (scan.member)
                    return false;
                scan.member.emplace(value_start, i);
            }
            skip_blanks();
            if (i < n && text[i] == ',') {
                ++i;
                skip_blanks();
                continue;
            }
            if (i < n && text[i] == '}') {
                ++i;
                skip_blanks();
                return i == n;
            }
            return false;
        }
        return false;
    };
    scan.plain = plainly();
    if (!scan.plain) {
        // Whatever the text is, its nesting is judged over all of it.
        scan.member.reset();
        scan.too_deep = nested_too_deeply(text);
    }
    return scan;
}

// Where the value of the top-level member `name` starts, scanning only the members before it; none unless that
// much of the text reads plainly.
std::optional<std::size_t> member_start(std::string_view text, std::string_view name) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < n && class_of(text[i]) == BLANK)
            ++i;
    };
    skip_blanks();
    if (i >= n || text[i] != '{')
        return std::nullopt;
    ++i;
    skip_blanks();
    Scan ignored;
    while (i < n && text[i] == '"') {
        const std::size_t key_start = ++i;
        while (i < n && text[i] != '"' && text[i] != '\\')
            ++i;
        if (i >= n || text[i] != '"')
            return std::nullopt;
        const std::string_view key = text.substr(key_start, i - key_start);
        ++i;
        skip_blanks();
        if (i >= n || text[i] != ':')
            return std::nullopt;
        ++i;
        skip_blanks();
        if (key == name)
            return i;
        if (!skip_value(text, i, 1, ignored))
            return std::nullopt;
        skip_blanks();
        if (i >= n || text[i] != ',')
            return std::nullopt;
        ++i;
        skip_blanks();
    }
    return std::nullopt;
}

// True when a value whose text is `value` ends at `end` of `text`: strings, lists and objects end with their last
// character, a bare word (a number) only before what may follow a value.
bool value_ends_at(std::string_view text, std::size_t end, std::string_view value) {
    const unsigned char first = value.empty() ? static_cast<unsigned char>(PLAIN) : class_of(value.front());
    if (first == QUOTE || first == OPEN)
        return true;
    if (end >= text.size())
        return true;
    const unsigned char next = class_of(text[end]);
    return next == BLANK || next == COMMA || next == CLOSE;
}

} // namespace

bool nested_too_deeply(std::string_view text) {
    return nested_deeper_than(text, MAX_ANSWER_NESTING);
}

bool nested_deeper_than(std::string_view text, int max_nesting) {
    int depth = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        switch (class_of(text[i])) {
        case QUOTE:
            // An unterminated string runs to the end: nothing more to count.
            if (!skip_string(text, i))
                return false;
            --i;
            break;
        case OPEN:
            if (++depth > max_nesting)
                return true;
            break;
        case CLOSE:
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

void append_json_string(std::string &out, std::string_view text) {
    // Printable ASCII without quote and backslash stands as it is; anything else as the JSON library writes it.
    bool plain = true;
    for (char c : text)
        plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (!plain) {
        out += Json(std::string(text)).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

std::string request_frame(long long id, std::string_view method, std::string_view params_text) {
    std::string out;
    out.reserve(48 + method.size() + params_text.size());
    out += R"({"jsonrpc":"2.0","id":)";
    out += std::to_string(id);
    out += R"(,"method":)";
    append_json_string(out, method);
    out += R"(,"params":)";
    out += params_text;
    out += '}';
    return out;
}

std::string read_params_text(Read what, const std::string &id) {
    std::string out;
    switch (what) {
    case Read::state_types:
        out = R"({"thingClassId":)";
        break;
    case Read::state_vals:
        out = R"({"thingId":)";
        break;
    default:
        return "{}";
    }
    append_json_string(out, id);
    out += '}';
    return out;
}

Json read_params(Read what, const std::string &id) {
    switch (what) {
    case Read::state_types:
        return Json{{"thingClassId", id}};
    case Read::state_vals:
        return Json{{"thingId", id}};
    default:
        return Json::object();
    }
}

std::optional<std::pair<std::size_t, std::size_t>> top_level_member(std::string_view text, std::string_view name) {
    Scan scan = scan_frame(text, name);
    if (scan.too_deep)
        return std::nullopt;
    return scan.member;
}

namespace {

// What a parsed frame means for request `id`; the result stays in the frame.
FrameOutcome::Kind classify(Json &answer, long long id, FrameOutcome &out, Json::iterator &result) {
    using Kind = FrameOutcome::Kind;
    auto id_it = answer.find("id");
    if (id_it == answer.end() && answer.contains("method"))
        return Kind::Skip; // a notification of the hub, not our answer
    out.ours = id_it != answer.end() && id_it->is_number_integer() && id_it->get<long long>() == id;
    if (id_it != answer.end() && id_it->is_number_integer() && !out.ours)
        return Kind::Skip; // the answer to some other request
    if (auto err = answer.find("error"); err != answer.end()) {
        out.error = std::move(*err);
        return Kind::Error;
    }
    if (!out.ours)
        return Kind::NoMatchingId;
    result = answer.find("result");
    return result == answer.end() ? Kind::NoResult : Kind::Answer;
}

} // namespace

namespace {

// A frame known not to be nested too deeply, parsed and read for request `id`.
FrameOutcome read_parsed(std::string_view frame, long long id) {
    FrameOutcome out;
    std::optional<Json> answer = parse_json(frame);
    if (!answer || !answer->is_object()) {
        out.kind = FrameOutcome::Kind::NotJsonRpc;
        return out;
    }
    Json::iterator result;
    out.kind = classify(*answer, id, out, result);
    if (out.kind == FrameOutcome::Kind::Answer)
        out.result = std::move(*result);
    return out;
}

} // namespace

FrameOutcome AnswerReader::read(const std::string &frame, long long id) {
    if (nested_too_deeply(frame)) {
        FrameOutcome out;
        out.kind = FrameOutcome::Kind::TooDeep;
        return out;
    }
    return read_parsed(frame, id);
}

FrameOutcome AnswerReader::read_shared(std::string &&frame, long long id, const std::string &request) {
    auto last = _last.find(request);
    if (last != _last.end()) {
        // The text read last time, where this frame's result starts: then the frame is that text in another
        // envelope. Only the envelope is read: the frame with `null` for the result must be a plain JSON-RPC answer
        // with that one result. Its nesting is the envelope's, as the text was read at that place before.
        const std::string_view text = last->second.text();
        const std::optional<std::size_t> start = member_start(frame, "result");
        if (start && frame.compare(*start, text.size(), text) == 0 &&
            value_ends_at(frame, *start + text.size(), text)) {
            std::string rest;
            rest.reserve(frame.size() - text.size() + 4);
            rest.append(frame, 0, *start).append("null").append(frame, *start + text.size(), std::string::npos);
            // The envelope as the hub usually writes it needs no reading.
            if (rest == R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":null})") {
                FrameOutcome out;
                out.kind = FrameOutcome::Kind::Answer;
                out.ours = true;
                out.shared = last->second.answer;
                return out;
            }
            const Scan envelope = scan_frame(rest, "result");
            if (!envelope.too_deep && envelope.member && envelope.member->first == *start &&
                envelope.member->second == *start + 4) {
                FrameOutcome out = read_parsed(rest, id);
                if (out.kind == FrameOutcome::Kind::Answer) {
                    out.result = Json();
                    out.shared = last->second.answer;
                }
                return out;
            }
        }
    }
    const Scan scan = scan_frame(frame, "result");
    if (scan.too_deep) {
        FrameOutcome out;
        out.kind = FrameOutcome::Kind::TooDeep;
        return out;
    }
    FrameOutcome out = read_parsed(frame, id);
    if (out.kind != FrameOutcome::Kind::Answer)
        return out;
    // Kept for the next frame when its text could be found: then this value stands for that text.
    out.shared = Answer(share(std::move(out.result)), scan.member.has_value());
    out.result = Json();
    if (const auto &span = scan.member) {
        if (last == _last.end() && _last.size() >= MAX_REMEMBERED)
            _last.clear();
        // The frame itself is kept: a copy of its result's text would cost as much again.
        _last[request] = Last{std::move(frame), span->first, span->second - span->first, out.shared};
    }
    return out;
}

} // namespace hubkit
