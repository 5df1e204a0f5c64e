#include "hubkit/json_rpc.hpp"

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

FrameOutcome AnswerReader::read(const std::string &frame, long long id) {
    FrameOutcome out;
    if (nested_too_deeply(frame)) {
        out.kind = FrameOutcome::Kind::TooDeep;
        return out;
    }
    Json answer = Json::parse(frame, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        out.kind = FrameOutcome::Kind::NotJsonRpc;
        return out;
    }
    auto id_it = answer.find("id");
    if (id_it == answer.end() && answer.contains("method"))
        return out; // a notification of the hub, not our answer
    out.ours = id_it != answer.end() && id_it->is_number_integer() && id_it->get<long long>() == id;
    if (id_it != answer.end() && id_it->is_number_integer() && !out.ours)
        return out; // the answer to some other request

    if (auto err = answer.find("error"); err != answer.end()) {
        out.kind = FrameOutcome::Kind::Error;
        out.error = std::move(*err);
        return out;
    }
    if (!out.ours) {
        out.kind = FrameOutcome::Kind::NoMatchingId;
        return out;
    }
    auto result = answer.find("result");
    if (result == answer.end()) {
        out.kind = FrameOutcome::Kind::NoResult;
        return out;
    }
    out.kind = FrameOutcome::Kind::Answer;
    out.result = std::move(*result);
    return out;
}

} // namespace hubkit
