#include "hubkit/json_rpc.hpp"

#include "hubkit/json_text.hpp"

#include <utility>

namespace hubkit {

bool nested_too_deeply(const std::string &text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_ANSWER_NESTING)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::string request_frame(long long id, const std::string &method, const Json &params) {
    Json req = Json::object();
    req["jsonrpc"] = "2.0";
    req["id"] = id;
    req["method"] = method;
    req["params"] = params;
    return req.dump();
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

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Moves `i` past the value starting there: a string, an object or list (by its brackets, strings skipped) or a
// bare word (number, true, false, null). False when there is none.
bool skip_value(std::string_view text, std::size_t &i) {
    const std::size_t n = text.size();
    if (i >= n)
        return false;
    const char first = text[i];
    if (first == '"') {
        for (++i; i < n; ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"') {
                ++i;
                return true;
            }
        }
        return false;
    }
    if (first == '{' || first == '[') {
        int depth = 0;
        bool in_string = false;
        for (; i < n; ++i) {
            const char c = text[i];
            if (in_string) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                ++i;
                return true;
            }
        }
        return false;
    }
    const std::size_t start = i;
    while (i < n && !blank(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
        ++i;
    return i > start;
}

} // namespace

std::optional<std::pair<std::size_t, std::size_t>> top_level_member(std::string_view text, std::string_view name) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < n && blank(text[i]))
            ++i;
    };
    skip_blanks();
    if (i >= n || text[i] != '{')
        return std::nullopt;
    ++i;
    skip_blanks();
    std::optional<std::pair<std::size_t, std::size_t>> found;
    while (i < n && text[i] == '"') {
        const std::size_t key_start = ++i;
        while (i < n && text[i] != '"' && text[i] != '\\')
            ++i;
        if (i >= n || text[i] != '"')
            return std::nullopt; // unterminated, or an escape: the key may not read as it is written
        const std::string_view key = text.substr(key_start, i - key_start);
        ++i;
        skip_blanks();
        if (i >= n || text[i] != ':')
            return std::nullopt;
        ++i;
        skip_blanks();
        const std::size_t value_start = i;
        if (!skip_value(text, i))
            return std::nullopt;
        if (key == name) {
            if (found)
                return std::nullopt;
            found.emplace(value_start, i);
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
            return i == n ? found : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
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

FrameOutcome AnswerReader::read(const std::string &frame, long long id) {
    FrameOutcome out;
    if (nested_too_deeply(frame)) {
        out.kind = FrameOutcome::Kind::TooDeep;
        return out;
    }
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

FrameOutcome AnswerReader::read_shared(const std::string &frame, long long id, const std::string &request) {
    FrameOutcome out;
    if (nested_too_deeply(frame)) {
        out.kind = FrameOutcome::Kind::TooDeep;
        return out;
    }
    const auto span = top_level_member(frame, "result");
    auto last = _last.find(request);
    if (span && last != _last.end() &&
        std::string_view(frame).substr(span->first, span->second - span->first) == last->second.text) {
        // The rest of the frame is read in full; the result's text is the one read last time.
        std::string rest;
        rest.reserve(frame.size() - (span->second - span->first) + 4);
        rest.append(frame, 0, span->first).append("null").append(frame, span->second, std::string::npos);
        std::optional<Json> envelope = parse_json(rest);
        if (!envelope || !envelope->is_object()) {
            out.kind = FrameOutcome::Kind::NotJsonRpc;
            return out;
        }
        Json::iterator result;
        out.kind = classify(*envelope, id, out, result);
        if (out.kind == FrameOutcome::Kind::Answer)
            out.shared = last->second.answer;
        return out;
    }
    out = read(frame, id);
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
