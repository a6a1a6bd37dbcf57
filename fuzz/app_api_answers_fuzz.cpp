// Every reader of the account API's answers on arbitrary bytes: each must give a result or an
// AppApiError, never crash or throw anything else.
#include "core/app_api.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto answer = appapi::parseAnswerObject(body);
    if (!answer)
        return 0;
    auto guarded = [](auto&& read) {
        try {
            read();
        } catch (const AppApiError&) {
        }
    };
    guarded([&] {
        for (const AppMessage& message : appapi::readMessages(*answer))
            (void)message.hasButton();
    });
    guarded([&] { (void)appapi::readLogin(*answer); });
    guarded([&] { (void)appapi::readAccountEmail(*answer); });
    guarded([&] { (void)appapi::readPaymentUrl(*answer); });
    guarded([&] {
        for (const Tariff& tariff : appapi::readTariffs(*answer)) {
            (void)tariff.title();
            (void)tariff.perMonth();
        }
    });
    return 0;
}
