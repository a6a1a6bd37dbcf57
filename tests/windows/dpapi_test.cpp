// The key's DPAPI protection, called for real.
#include "platform/windows/win32_dpapi.h"

#include <gtest/gtest.h>

TEST(KeyProtection, RoundTripsAKeyInTheStoredForm) {
    const std::string key = "Vq3-9xZ_ключ";
    const auto stored = win32::protectKey(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << "Base64 without line breaks: " << *stored;
    EXPECT_EQ(stored->find(key), std::string::npos) << "the key in clear";

    const win32::UnprotectedKey back = win32::unprotectKey(*stored);
    EXPECT_TRUE(back.readable);
    EXPECT_EQ(back.key, key);
    // The file is read trimmed; a line feed after the text changes nothing.
    EXPECT_EQ(win32::unprotectKey(*stored + "\r\n").key, key);
}

TEST(KeyProtection, ForeignOrDamagedTextIsUnreadableNotACrash) {
    const std::string stored = *win32::protectKey("key12345");
    std::string flipped = stored;
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "",
        "not base64 at all!",
        "QW5vdGhlclVzZXI=", // valid Base64 of bytes that are no DPAPI blob
        // A blob of the right shape from another machine: the header of a real one, then noise.
        stored.substr(0, 40) + "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=",
        flipped,
        stored.substr(0, stored.size() / 2),
    };
    for (const std::string& text : cases) {
        const win32::UnprotectedKey result = win32::unprotectKey(text);
        EXPECT_FALSE(result.readable) << text;
        EXPECT_TRUE(result.key.empty()) << text;
    }
}
