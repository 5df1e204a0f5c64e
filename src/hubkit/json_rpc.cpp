#include "hubkit/json_rpc.hpp"

#include "hubkit/json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstring>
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
    // From quote to quote; a quote after an odd number of backslashes is part of the string.
    const char *const begin = text.data() + i + 1;
    const char *const end = text.data() + text.size();
    const char *from = begin;
    while (from < end) {
        const auto *quote = static_cast<const char *>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
        if (quote == nullptr)
            return false;
        std::size_t backslashes = 0;
        while (quote - backslashes > begin && quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0) {
            i = static_cast<std::size_t>(quote - text.data()) + 1;
            return true;
        }
        from = quote + 1;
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
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        out += Json(std::string(text)).dump();
        return;
    }
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    out += text;
    out += '"';
}

std::string request_frame(long long id, std::string_view method, std::string_view params_text) {
    std::string out;
    write_request_frame(out, id, method, params_text);
    return out;
}

void write_request_frame(std::string &out, long long id, std::string_view method, std::string_view params_text) {
    constexpr std::string_view HEAD = R"({"jsonrpc":"2.0","id":)";
    constexpr std::string_view METHOD = R"(,"method":)";
    constexpr std::string_view PARAMS = R"(,"params":)";
    const fmt::format_int id_text(id);
    out.clear();
    out.reserve(HEAD.size() + id_text.size() + METHOD.size() + method.size() + 2 + PARAMS.size() + params_text.size() +
                1);
    out.append(HEAD).append(id_text.data(), id_text.size()).append(METHOD);
    append_json_string(out, method);
    out.append(PARAMS).append(params_text).push_back('}');
}

std::string read_params_text(Read what, const std::string &id) {
    std::string out;
    write_read_params_text(out, what, id);
    return out;
}

void write_read_params_text(std::string &out, Read what, const std::string &id) {
    out.clear();
    switch (what) {
    case Read::state_types:
        out.append(R"({"thingClassId":)");
        break;
    case Read::state_vals:
        out.append(R"({"thingId":)");
        break;
    default:
        out.append("{}");
        return;
    }
    append_json_string(out, id);
    out.push_back('}');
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

namespace {

// True when `frame` is the envelope as the hub usually writes it, {"jsonrpc":"2.0","id":<id>,"result":<result>},
// with the result's text at [start, start + size): then the rest needs no reading.
bool usual_envelope(std::string_view frame, std::size_t start, std::size_t size, long long id) {
    constexpr std::string_view HEAD = R"({"jsonrpc":"2.0","id":)";
    constexpr std::string_view RESULT = R"(,"result":)";
    const fmt::format_int id_text(id);
    const std::string_view id_view(id_text.data(), id_text.size());
    return start == HEAD.size() + id_view.size() + RESULT.size() && frame.size() == start + size + 1 &&
           frame.back() == '}' && frame.starts_with(HEAD) && frame.substr(HEAD.size(), id_view.size()) == id_view &&
           frame.substr(HEAD.size() + id_view.size(), RESULT.size()) == RESULT;
}

// What the frame means for request `id` apart from its result, whose text lies at [start, start + size) and is
// known to be JSON: read with `null` in its place. None when that cannot be told plainly: read the whole frame.
std::optional<FrameOutcome> read_envelope(std::string_view frame, std::size_t start, std::size_t size, long long id) {
    if (usual_envelope(frame, start, size, id)) {
        FrameOutcome out;
        out.kind = FrameOutcome::Kind::Answer;
        out.ours = true;
        return out;
    }
    std::string rest;
    rest.reserve(frame.size() - size + 4);
    rest.append(frame.substr(0, start)).append("null").append(frame.substr(start + size));
    const Scan envelope = scan_frame(rest, "result");
    if (envelope.too_deep || !envelope.member || envelope.member->first != start ||
        envelope.member->second != start + 4)
        return std::nullopt;
    FrameOutcome out = read_parsed(rest, id);
    out.result = Json();
    return out;
}

// Where each element of the list whose text starts at `first` of `text` lies, and where the list ends (`end`, past
// its closing bracket): none unless there is a list whose elements are set apart plainly (blanks and commas), nested
// no deeper than the answers may be. The elements themselves are skipped, not checked.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> list_elements(std::string_view text, std::size_t first,
                                                                              std::size_t &end) {
    const std::size_t n = text.size();
    if (first >= n || text[first] != '[')
        return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    std::size_t i = first + 1;
    auto skip_blanks = [&] {
        while (i < n && class_of(text[i]) == BLANK)
            ++i;
    };
    skip_blanks();
    if (i < n && text[i] == ']') {
        end = i + 1;
        return elements;
    }
    Scan scan;
    while (i < n) {
        const std::size_t start = i;
        if (!skip_value(text, i, 2, scan))
            return std::nullopt;
        elements.emplace_back(start, i);
        skip_blanks();
        if (i < n && text[i] == ',') {
            ++i;
            skip_blanks();
            continue;
        }
        if (i < n && text[i] == ']') {
            end = i + 1;
            return elements;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// `before`, read from `old_text`, as `text` reads when it differs from `old_text` only within the value of one
// member: only that value is read. None when that is not so (another shape, a key written with an escape or given
// twice, a change beyond one value): then the whole text is to be read.
std::optional<Json> with_one_value_read(const Json &before, std::string_view old_text, std::string_view text) {
    if (!before.is_object())
        return std::nullopt;
    const std::size_t n_old = old_text.size(), n_new = text.size(), shorter = std::min(n_old, n_new);
    std::size_t prefix = 0;
    while (prefix < shorter && old_text[prefix] == text[prefix])
        ++prefix;
    std::size_t suffix = 0;
    while (suffix < shorter - prefix && old_text[n_old - 1 - suffix] == text[n_new - 1 - suffix])
        ++suffix;
    // The members of the old text, plainly: the one whose value holds every difference.
    std::size_t i = 0, member = 0;
    std::optional<std::size_t> changed;
    std::size_t value_start = 0, value_end = 0;
    auto skip_blanks = [&] {
        while (i < n_old && class_of(old_text[i]) == BLANK)
            ++i;
    };
    skip_blanks();
    if (i >= n_old || old_text[i] != '{')
        return std::nullopt;
    ++i;
    skip_blanks();
    Scan ignored;
    while (i < n_old && old_text[i] == '"') {
        const std::size_t key_start = ++i;
        while (i < n_old && old_text[i] != '"' && old_text[i] != '\\')
            ++i;
        if (i >= n_old || old_text[i] != '"')
            return std::nullopt;
        const std::string_view key = old_text.substr(key_start, i - key_start);
        ++i;
        skip_blanks();
        if (i >= n_old || old_text[i] != ':')
            return std::nullopt;
        ++i;
        skip_blanks();
        const std::size_t start = i;
        if (!skip_value(old_text, i, 1, ignored))
            return std::nullopt;
        if (member >= before.size())
            return std::nullopt;
        const auto &members = static_cast<const Json::object_t::Container &>(*before.get_ptr<const Json::object_t *>());
        if (members[member].first != key)
            return std::nullopt;
        if (start <= prefix && n_old - suffix <= i) {
            changed = member;
            value_start = start;
            value_end = i;
        }
        ++member;
        skip_blanks();
        if (i < n_old && old_text[i] == ',') {
            ++i;
            skip_blanks();
            continue;
        }
        if (i < n_old && old_text[i] == '}') {
            ++i;
            skip_blanks();
            break;
        }
        return std::nullopt;
    }
    if (i != n_old || member != before.size() || !changed)
        return std::nullopt;
    std::optional<Json> value = parse_json(text.substr(value_start, n_new - (n_old - value_end) - value_start));
    if (!value)
        return std::nullopt;
    // The other members copied, the changed one not: it may be the large one.
    const auto &members = static_cast<const Json::object_t::Container &>(*before.get_ptr<const Json::object_t *>());
    Json out = Json::object();
    auto &copied = static_cast<Json::object_t::Container &>(*out.get_ptr<Json::object_t *>());
    copied.reserve(members.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
        if (m == *changed)
            copied.emplace_back(members[m].first, std::move(*value));
        else
            copied.emplace_back(members[m].first, members[m].second);
    }
    return out;
}

} // namespace

FrameOutcome AnswerReader::read(std::string_view frame, long long id) {
    if (nested_too_deeply(frame)) {
        FrameOutcome out;
        out.kind = FrameOutcome::Kind::TooDeep;
        return out;
    }
    // The envelope as the hub usually writes it: only the result is read.
    if (const std::optional<std::size_t> start = member_start(frame, "result")) {
        std::size_t end = *start;
        Scan ignored;
        if (skip_value(frame, end, 1, ignored) && usual_envelope(frame, *start, end - *start, id))
            if (std::optional<Json> result = parse_json(frame.substr(*start, end - *start))) {
                FrameOutcome out;
                out.kind = FrameOutcome::Kind::Answer;
                out.ours = true;
                out.result = std::move(*result);
                return out;
            }
    }
    return read_parsed(frame, id);
}

FrameOutcome AnswerReader::read_shared(std::string &&frame, long long id, const std::string &request) {
    return _read_shared(frame, &frame, id, request);
}

FrameOutcome AnswerReader::read_shared(std::string_view frame, long long id, const std::string &request) {
    return _read_shared(frame, nullptr, id, request);
}

namespace {
// The frame to keep: the caller's own when it leaves it to be taken, else a copy.
std::string kept_frame(std::string_view frame, std::string *owned) {
    return owned != nullptr ? std::move(*owned) : std::string(frame);
}
} // namespace

FrameOutcome AnswerReader::_read_shared(std::string_view frame, std::string *owned, long long id,
                                        const std::string &request) {
    auto last = _last.find(request);
    if (last != _last.end()) {
        // The text read last time, where this frame's result starts: then the frame is that text in another
        // envelope. Only the envelope is read: the frame with `null` for the result must be a plain JSON-RPC answer
        // with that one result. Its nesting is the envelope's, as the text was read at that place before.
        const std::string_view text = last->second.text();
        const std::optional<std::size_t> start = member_start(frame, "result");
        if (start && frame.compare(*start, text.size(), text) == 0 &&
            value_ends_at(frame, *start + text.size(), text)) {
            if (std::optional<FrameOutcome> out = read_envelope(frame, *start, text.size(), id)) {
                if (out->kind == FrameOutcome::Kind::Answer)
                    out->shared = last->second.answer;
                return std::move(*out);
            }
        }
        // A changed list in the usual envelope: one pass finds its elements, and the rest needs no reading.
        std::size_t end = 0;
        if (start && !last->second.elements.empty())
            if (auto elements = list_elements(frame, *start, end);
                elements && usual_envelope(frame, *start, end - *start, id))
                if (auto out = _read_changed_list(frame, owned, id, {*start, end}, std::move(*elements), last))
                    return std::move(*out);
    }
    const Scan scan = scan_frame(frame, "result");
    if (scan.too_deep) {
        FrameOutcome out;
        out.kind = FrameOutcome::Kind::TooDeep;
        return out;
    }
    if (last != _last.end() && scan.member && !last->second.elements.empty()) {
        std::size_t end = 0;
        if (auto elements = list_elements(frame, scan.member->first, end); elements && end == scan.member->second)
            if (auto out = _read_changed_list(frame, owned, id, *scan.member, std::move(*elements), last))
                return std::move(*out);
    }
    FrameOutcome out = read_parsed(frame, id);
    if (out.kind != FrameOutcome::Kind::Answer)
        return out;
    // Kept for the next frame when its text could be found: then this value stands for that text.
    out.shared = Answer(share(std::move(out.result)), scan.member.has_value());
    out.result = Json();
    if (const auto &span = scan.member) {
        std::vector<std::pair<std::size_t, std::size_t>> elements;
        std::size_t end = 0;
        if (out.shared->is_array())
            if (auto found = list_elements(frame, span->first, end);
                found && end == span->second && found->size() == out.shared->size())
                elements = std::move(*found);
        _remember(last, request, kept_frame(frame, owned), *span, out.shared, std::move(elements));
    }
    return out;
}

std::optional<FrameOutcome> AnswerReader::_read_changed_list(
    std::string_view frame, std::string *owned, long long id, std::pair<std::size_t, std::size_t> span,
    std::vector<std::pair<std::size_t, std::size_t>> &&elements, Remembered::iterator last) {
    const Last &known = last->second;
    const Json &before = *known.answer;
    if (!before.is_array() || before.size() != known.elements.size())
        return std::nullopt;
    const std::string_view text(frame);
    Json list = Json::array();
    auto &values = *list.get_ptr<Json::array_t *>();
    values.reserve(elements.size());
    std::size_t parsed = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto [first, end] = elements[i];
        const std::string_view element = text.substr(first, end - first);
        if (i < before.size() && element == known.element(i)) {
            values.push_back(before[i]);
            continue;
        }
        // Not JSON: the whole frame is read, and tells what it is.
        std::optional<Json> value;
        if (i < before.size())
            value = with_one_value_read(before[i], known.element(i), element);
        if (!value)
            value = parse_json(element);
        if (!value)
            return std::nullopt;
        values.push_back(std::move(*value));
        ++parsed;
    }
    std::optional<FrameOutcome> out = read_envelope(text, span.first, span.second - span.first, id);
    if (!out || out->kind != FrameOutcome::Kind::Answer)
        return out;
    out->shared = Answer(share(std::move(list)), true);
    _elements_parsed += parsed;
    _elements_taken += elements.size() - parsed;
    _remember(last, last->first, kept_frame(frame, owned), span, out->shared, std::move(elements));
    return out;
}

void AnswerReader::_remember(Remembered::iterator last, const std::string &request, std::string &&frame,
                             std::pair<std::size_t, std::size_t> span, const Answer &answer,
                             std::vector<std::pair<std::size_t, std::size_t>> &&elements) {
    Last fresh{std::move(frame), span.first, span.second - span.first, answer, std::move(elements)};
    if (last != _last.end()) {
        last->second = std::move(fresh);
        return;
    }
    if (_last.size() >= MAX_REMEMBERED)
        _last.clear();
    // The frame itself is kept: a copy of its result's text would cost as much again.
    _last.emplace(request, std::move(fresh));
}

} // namespace hubkit
