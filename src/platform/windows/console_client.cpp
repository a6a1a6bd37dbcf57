// The console client's words and wire form.
// Free of Qt: plain C++ and nlohmann/json.
#include "platform/windows/console_client.h"

#include "core/outside_json.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace cli {

namespace {

constexpr std::array<std::string_view, 7> kCommands = {"status", "connect", "disconnect", "select",
                                                       "ping",   "refresh", "quit"};

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string problemOf(const Request& request) {
    const std::string& command = request.command;
    const auto& args = request.arguments;
    if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end())
        return "Неизвестная команда: " + command;
    if (command == "status") {
        if (args.empty() || (args.size() == 1 && args[0] == "--json"))
            return {};
        return "status принимает только --json";
    }
    if (command == "select") {
        if (args.size() == 1 && !isBlank(args[0]))
            return {};
        return "select ждёт один id сервера";
    }
    if (!args.empty())
        return command + " без аргументов";
    return {};
}

// Length of the UTF-8 sequence at `text[i]`, or 0 when it is not a valid one.
size_t sequenceLength(const std::string& text, size_t i) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    unsigned minimum = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    unsigned code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

Parsed parseArguments(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        return {std::nullopt, "Не указана команда"};
    Request request{arguments[0], {arguments.begin() + 1, arguments.end()}};
    std::string problem = problemOf(request);
    if (!problem.empty())
        return {std::nullopt, std::move(problem)};
    return {std::move(request), {}};
}

std::string usageText() {
    return "Использование:\n"
           "  lumivor-cli status [--json]    состояние работающей программы\n"
           "  lumivor-cli connect            включить VPN\n"
           "  lumivor-cli disconnect         выключить VPN\n"
           "  lumivor-cli select ID          выбрать сервер\n"
           "  lumivor-cli ping               измерить задержку серверов\n"
           "  lumivor-cli refresh            обновить подписку\n"
           "  lumivor-cli quit               закрыть программу\n"
           "Коды выхода: 0 готово, 1 программа не запущена, 2 неверный вызов,\n"
           "3 отказ или ошибка.";
}

std::chrono::milliseconds replyWaitFor(const std::string& command) {
    if (command == "connect" || command == "select")
        return 240s;
    if (command == "ping")
        return 90s;
    if (command == "refresh")
        return 60s;
    return 20s;
}

std::string encodeRequest(const Request& request) {
    nlohmann::ordered_json json;
    json["command"] = request.command;
    json["arguments"] = request.arguments;
    // Invalid UTF-8 in an argument travels replaced, never as an exception.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

std::optional<Reply> decodeReply(const std::string& received) {
    const size_t end = received.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    // What comes over the pipe is outside input: nesting is bounded before anything copies it.
    const auto parsed = parseOutsideJson(std::string_view(received).substr(0, end));
    const nlohmann::json& json = parsed.value;
    if (!parsed.ok() || !json.is_object() || !json.contains("exitCode") ||
        !json["exitCode"].is_number_integer())
        return std::nullopt;
    Reply reply;
    reply.exitCode = json["exitCode"].get<int>();
    if (json.contains("output") && json["output"].is_string())
        reply.output = json["output"].get<std::string>();
    if (json.contains("error") && json["error"].is_string())
        reply.error = json["error"].get<std::string>();
    return reply;
}

std::string printable(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = sequenceLength(text, i);
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        const bool c0 =
            length == 1 && (lead < 0x20 || lead == 0x7F) && lead != '\n' && lead != '\t';
        const bool c1 =
            length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (!c0 && !c1)
            result.append(text, i, length);
        i += length;
    }
    return result;
}

} // namespace cli
