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

} // namespace

bool nested_too_deeply(std::string_view text) {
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
            if (++depth > MAX_ANSWER_NESTING)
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

std::string request_frame(long long id, std::string_view method, std::string_view params_text) {
    // Method names are plain words; anything else is written as the JSON library writes a string.
    bool plain = !method.empty();
    for (char c : method)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.');
    std::string quoted = plain ? fmt::format("\"{}\"", method) : Json(std::string(method)).dump();
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{}}})", id, quoted, params_text);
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

FrameOutcome AnswerReader::read_shared(const std::string &frame, long long id, const std::string &request) {
    const Scan scan = scan_frame(frame, "result");
    if (scan.too_deep) {
        FrameOutcome out;
        out.kind = FrameOutcome::Kind::TooDeep;
        return out;
    }
    const auto &span = scan.member;
    auto last = _last.find(request);
    if (span && last != _last.end() &&
        std::string_view(frame).substr(span->first, span->second - span->first) == last->second.text) {
        // The rest of the frame is read in full; the result's text is the one read last time.
        std::string rest;
        rest.reserve(frame.size() - (span->second - span->first) + 4);
        rest.append(frame, 0, span->first).append("null").append(frame, span->second, std::string::npos);
        FrameOutcome out = read_parsed(rest, id);
        if (out.kind == FrameOutcome::Kind::Answer) {
            out.result = Json();
            out.shared = last->second.answer;
        }
        return out;
    }
    FrameOutcome out = read_parsed(frame, id);
    if (out.kind != FrameOutcome::Kind::Answer)
        return out;
    out.shared = Answer(std::move(out.result));
    out.result = Json();
    if (span) {
        if (last == _last.end() && _last.size() >= MAX_REMEMBERED)
            _last.clear();
        _last[request] = Last{frame.substr(span->first, span->second - span->first), out.shared};
    }
    return out;
}

} // namespace hubkit
