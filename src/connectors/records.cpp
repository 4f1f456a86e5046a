/*
 * Turns connections, tokens and probe answers into JSON text. The first two go through
 * json::to_text; a probe answer is put together by hand.
 */
#include "connectors/records.h"

#include "json/writer.h"

namespace velmoran::connectors {

std::string to_json(const Connection& connection) {
    return json::to_text(connection);
}

std::string to_json(const std::vector<Connection>& connections) {
    return json::to_text(connections);
}

std::string to_json(const Tokens& tokens) {
    return json::to_text(tokens);
}

std::string_view needs_word(Needs needs) {
    switch (needs) {
        case Needs::Ready:
            return "ready";
        case Needs::Token:
            return "token";
        case Needs::SignIn:
            return "signIn";
        case Needs::ClientId:
            return "clientId";
    }
    // Reached only by a value that is none of the enumerators.
    return "ready";
}

std::string to_json(const ProbeAnswer& answer) {
    std::string out = "{\"url\":";
    json::write_string(out, answer.url);
    out += ",\"needs\":\"";
    // Fixed plain words, so they need no escaping, unlike the url.
    out += needs_word(answer.needs);
    out += "\",\"tools\":[";
    for (std::size_t i = 0; i < answer.tools.size(); ++i) {
        if (i) out += ',';
        out += mcp::tool_to_json(answer.tools[i]);
    }
    out += "]}";
    return out;
}

}  // namespace velmoran::connectors
