#include "amqp/delivery.hpp"

namespace korvane::amqp {

namespace {

// Every JSON number the agent reads counts as a double-precision value.
std::string numberText(const Json& value) {
    auto text = writeJson(Json(value.get<double>()));
    return text ? *text : std::string("NaN");
}

void append(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += "map[";
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ' ';
                first = false;
                out += key;
                out += ':';
                append(out, member);
            }
            out += ']';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            for (size_t i = 0; i < value.size(); ++i) {
                if (i > 0) out += ' ';
                append(out, value[i]);
            }
            out += ']';
            break;
        }
        case Json::value_t::string: out += value.get_ref<const std::string&>(); break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: out += numberText(value); break;
        default: out += "null"; break;
    }
}

}  // namespace

std::string mapForm(const Json& value) {
    std::string out;
    append(out, value);
    return out;
}

Expected<std::string> describeDelivery(std::string_view body) {
    auto value = readJson(body);
    if (!value) return value.error();
    if (value->is_null()) return std::string("map[]");
    if (!value->is_object())
        return Error{"json: cannot unmarshal " + std::string(jsonKindName(*value)) + " into value of type object"};
    return mapForm(*value);
}

}  // namespace korvane::amqp
