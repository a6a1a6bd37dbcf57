// Decoding what console tools print, by the system's own code-page tables.
#include "platform/windows/win32_files.h"

#include <gtest/gtest.h>

TEST(ConsoleCodePage, DecodesARussianMessageCapturedInCp866) {
    // "Не удается найти указанный файл." as a Russian cmd.exe prints it.
    const std::string cp866 = "\x8D\xA5 \xE3\xA4\xA0\xA5\xE2\xE1\xEF \xAD\xA0\xA9\xE2\xA8 "
                              "\xE3\xAA\xA0\xA7\xA0\xAD\xAD\xEB\xA9 \xE4\xA0\xA9\xAB.";
    std::wstring text;
    ASSERT_TRUE(win32::decodeCodePage(866, cp866, &text));
    EXPECT_EQ(text, L"Не удается найти указанный файл.");

    // The same bytes read as the Western code page are not Russian: the page matters.
    std::wstring western;
    ASSERT_TRUE(win32::decodeCodePage(1252, cp866, &western));
    EXPECT_NE(western, text);
}

TEST(ConsoleCodePage, EmptyTextAndUnknownPages) {
    std::wstring text = L"left over";
    EXPECT_TRUE(win32::decodeCodePage(866, "", &text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(win32::decodeCodePage(54321, "abc", &text));
    EXPECT_NE(win32::oemCodePage(), 0u);
}
