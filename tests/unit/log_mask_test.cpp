#include "core/log_mask.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char* name;
    const char* input;
    const char* expected;
    QStringList knownKeys = {};
};

std::ostream& operator<<(std::ostream& os, const MaskCase& c) {
    return os << c.name;
}

class LogMask : public testing::TestWithParam<MaskCase> {};

} // namespace

TEST_P(LogMask, MasksSecretsAndKeepsTheRest) {
    EXPECT_EQ(maskLogSecrets(QString::fromUtf8(GetParam().input), GetParam().knownKeys),
              QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogMask,
    testing::Values(
        MaskCase{"plain text stays", "[INFO] 05.03.2026 09:00:00 | Подключено",
                 "[INFO] 05.03.2026 09:00:00 | Подключено"},
        MaskCase{"uuid in a vless link",
                 "vless://1b2c3d4e-aaaa-4bbb-8ccc-0123456789ab@10.0.0.1:443?security=reality",
                 "vless://********-****-****-****-********89ab@10.0.0.1:443?security=reality"},
        MaskCase{"upper-case uuid in json", R"("id": "1B2C3D4E-AAAA-4BBB-8CCC-0123456789AB",)",
                 R"("id": "********-****-****-****-********89AB",)"},
        MaskCase{"two uuids on a line",
                 "a 00000000-0000-0000-0000-000000000001 b 11111111-2222-3333-4444-555555555555",
                 "a ********-****-****-****-********0001 b ********-****-****-****-********5555"},
        MaskCase{"longer hex run is not a uuid", "x0000000000-0000-0000-0000-000000000001",
                 "x0000000000-0000-0000-0000-000000000001"},
        MaskCase{"key in a subscription query",
                 "GET https://example.com/api.php?a=sub&k=Abc_def-123456 failed",
                 "GET https://example.com/api.php?a=sub&k=••••3456 failed"},
        MaskCase{"key first in the query", "/api.php?k=secretKEY99&a=sub",
                 "/api.php?k=••••EY99&a=sub"},
        MaskCase{"key in a lumi link", "added LUMI://add/mykey_777 ok",
                 "added LUMI://add/••••_777 ok"},
        MaskCase{"known key anywhere", "key=zz9988776655 again zz9988776655.",
                 "key=••••6655 again ••••6655.", QStringList{QStringLiteral("zz9988776655")}},
        MaskCase{"known key inside a longer word stays", "xzz9988776655", "xzz9988776655",
                 QStringList{QStringLiteral("zz9988776655")}},
        MaskCase{"too short a known key is ignored", "abc abc", "abc abc",
                 QStringList{QStringLiteral("abc")}},
        MaskCase{"masked key stays masked", "Ключ: ••••2345", "Ключ: ••••2345"}));
