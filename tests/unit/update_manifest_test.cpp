// Which build the manifest offers and whether it is newer decide whether users get updated at
// all, or get offered a build that cannot be verified.
#include "core/update_manifest.h"
#include "support/deep_json.h"

#include <gtest/gtest.h>

using nlohmann::json;

// These cases imply a running version of 0.2.15. The result is the difference of the first number
// that differs: "0.2.9" gives 9 - 15 = -6 and "10.0.0" gives 10 - 0 = 10. A missing or non-numeric
// part counts as 0, so "" gives 0 - 2 = -2 and "0.2" gives 0 - 15 = -15. A "-" or "+" suffix after
// the digits is dropped, but "1a" and "+16" are not numbers. Parts after the third are ignored,
// and a part too long for 64 bits yields only the sign, ±1.
TEST(CompareVersions, ComparesTheFirstThreeNumbersAgainstTheRunningVersion) {
    const std::vector<std::pair<QString, int>> cases{
        {"0.2.16", 1},
        {"0.3.0", 1},
        {"0.2.15", 0},
        {"0.2.15+99", 0},
        {"0.2.9", -6},
        {"1", 1},
        {"0.2.15-beta", 0},
        {"0.2", -15},
        {"", -2},
        {"x.y.z", -2},
        {"0.2.15.7", 0},
        {"0.2.1a", -15},
        {"10.0.0", 10},
        {"0.2.+16", -15},
        {"99999999999999999999.0.0", 1},
        // Parts too long for 64 bits compare by their digits, never as 0.
        {"0.2.100000000000000000000", 1},
        {"0.00000000000000000000000002.15", 0},
        {"0.000000000000000000000000001.0", -1},
    };
    for (const auto& [version, expected] : cases)
        EXPECT_EQ(compareVersions(version), expected) << version.toStdString();
    // The two-argument form compares the two strings with each other rather than with the running
    // version.
    EXPECT_GT(compareVersions("0.2.16", "0.2.15"), 0);
    EXPECT_LT(compareVersions("1.9.9", "2.0.0"), 0);
    // Both third parts overflow 64 bits, so this passes only if they are compared by their digits,
    // shorter being smaller.
    EXPECT_LT(compareVersions("0.2.99999999999999999999", "0.2.100000000000000000000"), 0);
    EXPECT_GT(compareVersions("0.2.100000000000000000001", "0.2.100000000000000000000"), 0);
}

// Only the URL's path counts, so ".exe" in the query string does not make an installer. The fields
// are the version, the URL and the hash.
TEST(UpdateInfo, InstallerIsAnExePathInAnyLetterCase) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"https://q-vpn.net/dl/Setup.exe", true},       {"https://q-vpn.net/dl/SETUP.EXE", true},
        {"https://q-vpn.net/dl/app.zip", false},        {"https://q-vpn.net/dl/app", false},
        {"https://q-vpn.net/dl/app.zip?x=.exe", false},
    };
    for (const auto& [url, installer] : cases)
        EXPECT_EQ((UpdateInfo{"1", QUrl(url), "00"}.isInstaller()), installer) << url;
}

TEST(ParseManifest, ReadsArchiveAndPrefersTheInstaller) {
    // The archive form needs version, url and sha256; keys that are not read, such as "urls" here,
    // are not checked.
    const auto archive = parseManifest(json::parse(R"({"windows":{"version":"0.3.0",
        "url":"https://q-vpn.net/dl/app.zip","sha256":"AB12","notes":"Исправления","urls":[1]}})"));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->version, "0.3.0");
    EXPECT_EQ(archive->url, QUrl("https://q-vpn.net/dl/app.zip"));
    EXPECT_EQ(archive->sha256, "AB12");

    // When setup_url and setup_sha256 are both present, they replace url and sha256 as a pair.
    const auto installer = parseManifest(json::parse(R"({"windows":{"version":"0.3.0",
        "url":"https://q-vpn.net/dl/app.zip","sha256":"aa",
        "setup_url":"https://q-vpn.net/dl/setup.exe","setup_sha256":"bb"}})"));
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->url, QUrl("https://q-vpn.net/dl/setup.exe"));
    EXPECT_EQ(installer->sha256, "bb");
}

// Each of these yields an empty result rather than an exception: the platform member missing or
// not an object, version not a string or missing, a relative URL, a hash missing or null, or an
// installer address without its hash. The last two Windows cases show that a half-given installer
// spoils the archive too.
TEST(ParseManifest, OffersNothingForMissingOrUnusableBuilds) {
    for (
        const char* manifest : {
            R"({})",
            R"({"windows":[]})",
            R"({"windows":{"version":3,"url":"https://a/b.zip","sha256":"aa"}})",
            R"({"windows":{"url":"https://a/b.zip","sha256":"aa"}})",
            R"({"windows":{"version":"1","url":"a/b.zip","sha256":"aa"}})",
            R"({"windows":{"version":"1","url":"https://a/b.zip"}})",
            R"({"windows":{"version":"1","url":"https://a/b.zip","sha256":null}})",
            R"({"windows":{"version":"1","sha256":"aa"}})",
            R"({"windows":{"version":"1","setup_url":"https://a/s.exe","sha256":"aa"}})",
            R"({"windows":{"version":"1","url":"https://a/b.zip","sha256":"aa","setup_url":"https://a/s.exe"}})",
            R"({"linux":{"version":"1","url":"https://a/b.tar.gz","sha256":"aa"}})",
        })
        EXPECT_FALSE(parseManifest(json::parse(manifest))) << manifest;
    // A top-level array is not an error either; it just offers no build.
    EXPECT_FALSE(parseManifest(json::array()));
}

TEST(ParseManifest, MistypedFieldsMakeTheManifestInvalid) {
    // Unlike missing fields, a present url, hash or notes of the wrong type throws UpdateError. A
    // non-string version does not throw; it yields nothing, as above.
    for (const char* manifest : {
             R"({"windows":{"version":"1","url":5,"sha256":"aa"}})",
             R"({"windows":{"version":"1","url":"https://a/b.zip","sha256":["aa"]}})",
             R"({"windows":{"version":"1","setup_url":"https://a/s.exe","setup_sha256":1}})",
             R"({"windows":{"version":"1","url":"https://a/b.zip","sha256":"aa","notes":{}}})",
         })
        EXPECT_THROW(parseManifest(json::parse(manifest)), UpdateError) << manifest;
    // A setup address of another type is simply not an installer.
    EXPECT_TRUE(parseManifest(json::parse(
        R"({"windows":{"version":"1","url":"https://a/b.zip","sha256":"aa","setup_url":7}})")));
}

TEST(ParseManifest, LinuxReadsItsOwnMember) {
    const json manifest = json::parse(R"({
        "windows":{"version":"0.3.0","url":"https://a/w.zip","sha256":"aa"},
        "linux":{"version":"0.3.1","url":"https://a/l.tar.gz","sha256":"bb"}})");
    // The second argument names the platform member to read; without it the "windows" member is
    // read.
    const auto linux = parseManifest(manifest, "linux");
    ASSERT_TRUE(linux);
    EXPECT_EQ(linux->version, "0.3.1");
    EXPECT_EQ(linux->url, QUrl("https://a/l.tar.gz"));
    EXPECT_FALSE(parseManifest(json::parse(R"({"windows":{"version":"1","url":"https://a/w.zip",
        "sha256":"aa"}})"),
                               "linux"));
}

TEST(ReadManifest, ParsesTheBytesAndNamesWhatIsWrongWithThem) {
    const auto build = readManifest(
        R"({"windows":{"version":"0.3.0","url":"https://q-vpn.net/a.zip","sha256":"ab"}})");
    ASSERT_TRUE(build);
    EXPECT_EQ(build->version, "0.3.0");

    // Each pair is input bytes and the start of the expected message. 101 nested arrays exceed the
    // limit of 100; the hostile depth must be refused with the same message instead of being
    // parsed.
    const std::pair<QByteArray, QString> failures[] = {
        {"[1,2]", "Файл версии не JSON-объект"},
        {"{\"windows\":", "[json.exception.parse_error"},
        {"{\"windows\":{\"notes\":" + testsupport::nestedArrays(101) + "}}",
         "Файл версии: JSON вложен глубже 100 уровней"},
        {testsupport::nestedArrays(testsupport::kHostileJsonDepth),
         "Файл версии: JSON вложен глубже 100 уровней"},
    };
    for (const auto& [body, expected] : failures) {
        try {
            // readManifest must throw UpdateError for every entry; returning normally fails the
            // test.
            readManifest(body);
            ADD_FAILURE() << "no error for " << expected.toStdString();
        } catch (const UpdateError& e) {
            EXPECT_TRUE(e.message.startsWith(expected)) << e.message.toStdString();
        }
    }
}
