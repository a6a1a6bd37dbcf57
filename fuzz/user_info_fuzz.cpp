// The "subscription-userinfo" header: garbage must give zeros or numbers, never a crash or an
// invalid instant.
#include "core/subscription.h"

#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const UserInfo info = parseUserInfo(text);
    if (info.expire && (!info.expire->isValid() || info.expire->toSecsSinceEpoch() < 1))
        __builtin_trap();
    return 0;
}
