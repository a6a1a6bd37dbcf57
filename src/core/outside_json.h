#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// JSON from outside the program (the service, the core, a link, a file) is parsed only through
// parseOutsideJson. Copying, dumping or comparing a value recurses once per level of nesting,
// so a 1 MiB answer of "[[[..." would run the stack out; nesting deeper than kMaxJsonDepth is
// refused while parsing, before anything can touch the value.
inline constexpr int kMaxJsonDepth = 100;

enum class JsonFault {
    none,
    malformed, // not JSON at all, or not UTF-8
    tooDeep,   // arrays and objects nested deeper than kMaxJsonDepth
};

template <class Json> struct OutsideJson {
    Json value; // discarded unless fault is none
    JsonFault fault = JsonFault::none;
    std::string error; // the parser's own message when malformed

    bool ok() const { return fault == JsonFault::none; }
};

// Parses `text` as one JSON value. Never throws for bad input.
template <class Json = nlohmann::json> OutsideJson<Json> parseOutsideJson(std::string_view text);

extern template OutsideJson<nlohmann::json> parseOutsideJson(std::string_view);
extern template OutsideJson<nlohmann::ordered_json> parseOutsideJson(std::string_view);
