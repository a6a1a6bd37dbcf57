#include "core/outside_json.h"

template <class Json> OutsideJson<Json> parseOutsideJson(std::string_view text) {
    OutsideJson<Json> result;
    bool tooDeep = false;
    // `depth` counts the containers around the one starting: 0 for the outermost. A refused
    // container is skipped without being built, so the rest of the text costs no memory.
    const typename Json::parser_callback_t guard =
        [&tooDeep](int depth, typename Json::parse_event_t event, Json&) {
            const bool opens = event == Json::parse_event_t::object_start ||
                               event == Json::parse_event_t::array_start;
            if (opens && depth >= kMaxJsonDepth) {
                tooDeep = true;
                return false;
            }
            return true;
        };
    try {
        result.value = Json::parse(text.begin(), text.end(), guard);
    } catch (const nlohmann::json::exception& e) {
        result.value = Json(Json::value_t::discarded);
        result.fault = JsonFault::malformed;
        result.error = e.what();
        return result;
    }
    if (tooDeep) {
        result.value = Json(Json::value_t::discarded);
        result.fault = JsonFault::tooDeep;
    }
    return result;
}

template OutsideJson<nlohmann::json> parseOutsideJson(std::string_view);
template OutsideJson<nlohmann::ordered_json> parseOutsideJson(std::string_view);
