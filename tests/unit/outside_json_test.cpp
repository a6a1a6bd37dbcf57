// Outside JSON nested beyond the limit is refused while it is parsed: a value that deep would
// run the stack out when copied or dumped.
#include "core/outside_json.h"
#include "support/deep_json.h"

#include <gtest/gtest.h>

using testsupport::kHostileJsonDepth;
using testsupport::nestedArrays;
using testsupport::nestedObjects;

namespace {

std::string_view viewOf(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

TEST(OutsideJson, RefusesNestingBeyondTheLimitWhereverItIs) {
    struct Case {
        const char* name;
        QByteArray text;
        JsonFault expected;
    };
    const Case cases[] = {
        {"arrays at the limit", nestedArrays(kMaxJsonDepth), JsonFault::none},
        {"objects at the limit", nestedObjects(kMaxJsonDepth), JsonFault::none},
        {"arrays one beyond", nestedArrays(kMaxJsonDepth + 1), JsonFault::tooDeep},
        {"objects one beyond", nestedObjects(kMaxJsonDepth + 1), JsonFault::tooDeep},
        {"a deep member after a flat one",
         "{\"ok\":[1,2],\"deep\":" + nestedArrays(kMaxJsonDepth) + "}", JsonFault::tooDeep},
        {"as deep as 1 MiB allows", nestedArrays(kHostileJsonDepth), JsonFault::tooDeep},
        {"brackets inside a text", "\"" + QByteArray(kHostileJsonDepth, '[') + "\"",
         JsonFault::none},
        {"not closed", QByteArray(50, '['), JsonFault::malformed},
        {"not UTF-8", "{\"a\":\"\xC3\x28\"}", JsonFault::malformed},
        {"empty", "", JsonFault::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseOutsideJson(viewOf(c.text));
        EXPECT_EQ(parsed.fault, c.expected);
        EXPECT_EQ(parsed.value.is_discarded(), c.expected != JsonFault::none);
        EXPECT_EQ(parsed.error.empty(), c.expected != JsonFault::malformed) << parsed.error;
        const auto ordered = parseOutsideJson<nlohmann::ordered_json>(viewOf(c.text));
        EXPECT_EQ(ordered.fault, c.expected);
    }
}

TEST(OutsideJson, AcceptedValuesAreWholeAndCanBeCopiedAndDumped) {
    const QByteArray limit = nestedArrays(kMaxJsonDepth);
    const auto parsed = parseOutsideJson(viewOf(limit));
    ASSERT_TRUE(parsed.ok());
    const nlohmann::json copy = parsed.value;
    EXPECT_EQ(QByteArray::fromStdString(copy.dump()), limit);

    const auto ordered = parseOutsideJson<nlohmann::ordered_json>(R"({"b":1,"a":[true,null,"x"]})");
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(ordered.value.dump(), R"({"b":1,"a":[true,null,"x"]})");
}

} // namespace
