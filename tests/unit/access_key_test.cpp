#include "core/access_key.h"
#include "core/device_info.h"
#include "core/service_settings.h"
#include "platform/device_identity.h"
#include "support/fake_tools.h"
#include "support/run_task.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

struct KeyCase {
    const char* input;
    const char* expected; // nullptr: none
};

class ParseAccessKey : public testing::TestWithParam<KeyCase> {};

TEST_P(ParseAccessKey, ReducesEveryShapeToTheCode) {
    const auto result = parseAccessKey(QString::fromUtf8(GetParam().input));
    if (GetParam().expected == nullptr)
        EXPECT_FALSE(result.has_value()) << result.value_or("").toStdString();
    else
        EXPECT_EQ(result.value_or("<none>"), QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAccessKey,
    testing::Values(KeyCase{"abc123", "abc123"}, KeyCase{"  Ab_c-9Z \n", "Ab_c-9Z"},
                    KeyCase{"abcde", nullptr}, // 5 characters
                    KeyCase{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                    KeyCase{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                            nullptr}, // 65 characters
                    KeyCase{"abc 123", nullptr}, KeyCase{"ключ123", nullptr},
                    KeyCase{"lumi://add/key12345", "key12345"}, KeyCase{"lumi://add/", nullptr},
                    KeyCase{"LUMI://add/key12345", nullptr},
                    KeyCase{"https://q-vpn.net/sub/key12345", "key12345"},
                    KeyCase{"https://q-vpn.net/sub/key12345/", "key12345"},
                    KeyCase{"HTTP://q-vpn.net/key12345?x=1#frag", "key12345"},
                    KeyCase{"lumi://add/https://q-vpn.net/sub/key12345", "key12345"},
                    KeyCase{"https://q-vpn.net/api.php?a=sub&k=key12345", nullptr},
                    KeyCase{"https://q-vpn.net/", nullptr}, KeyCase{"https://q-vpn.net", nullptr},
                    KeyCase{"ftp://q-vpn.net/sub/key12345", nullptr},
                    KeyCase{"vless://key12345@host:443", nullptr}, KeyCase{"", nullptr},
                    KeyCase{"https://q-vpn.net/sub/bad key", nullptr},
                    // An encoded slash belongs to its segment: "a/key12345" is no key.
                    KeyCase{"https://q-vpn.net/sub/a%2Fkey12345", nullptr},
                    KeyCase{"https://q-vpn.net/sub/key12345%2F", nullptr},
                    KeyCase{"https://q-vpn.net/sub/key%2D12345", "key-12345"},
                    // Line breaks decoded from the address are no part of a key.
                    KeyCase{"https://x.example/abcdef%0A", nullptr},
                    KeyCase{"https://x.example/abcdef%0D%0A", nullptr},
                    KeyCase{"https://x.example/%0Aabcdef", nullptr},
                    KeyCase{"lumi://add/https://x.example/abcdef%0A", nullptr},
                    KeyCase{"abcdef%0A", nullptr}));

TEST(AccessKey, KeyCodeIsTheWholeText) {
    const QString notCodes[] = {"abcdef\n", "abcdef\r\n", "\nabcdef", "abc\ndef",
                                QStringLiteral("abcdef") + QChar(0)};
    for (const QString& code : notCodes)
        EXPECT_FALSE(isKeyCode(code)) << code.toStdString();
    EXPECT_TRUE(isKeyCode(QStringLiteral("abcdef")));
}

TEST(AccessKey, MaskAndSubscriptionUri) {
    EXPECT_EQ(maskKey("abcdefgh"), QString::fromUtf8("••••efgh"));
    ServiceSettings settings = ServiceSettings::defaults();
    settings.serviceBase = QUrl("https://127.0.0.1:8443");
    setServiceSettings(settings);
    EXPECT_EQ(subscriptionUri("key12345").toString(),
              "https://127.0.0.1:8443/api.php?a=sub&k=key12345");
    setServiceSettings(ServiceSettings::defaults());
}

TEST(DeviceInfo, HeadersInOrderWithEmptyValuesKept) {
    const DeviceInfo info = DeviceInfo::make("guid", "Windows 10 build", "DESK-1", "Windows");
    const auto headers = info.headers();
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[0], std::make_pair(QByteArray("user-agent"), QByteArray("Lumivor/0.2.15")));
    EXPECT_EQ(headers[1].first, "x-hwid");
    EXPECT_EQ(headers[2], std::make_pair(QByteArray("x-device-os"), QByteArray("Windows")));
    EXPECT_EQ(headers[3], std::make_pair(QByteArray("x-ver-os"), QByteArray()));
    EXPECT_EQ(headers[4], std::make_pair(QByteArray("x-device-model"), QByteArray("DESK-1")));
}

TEST(DeviceInfo, IdentifierIsThePrefixOfTheDigest) {
    const QByteArray full =
        QCryptographicHash::hash("lumivor:ABC-def", QCryptographicHash::Sha256).toHex();
    EXPECT_EQ(hwidFromMachineId("ABC-def"), QString::fromLatin1(full.left(32)));
    const QString none = hwidFromMachineId("");
    EXPECT_EQ(none.size(), 32);
    EXPECT_EQ(none, none.toLower());
    EXPECT_EQ(DeviceInfo::make("", "Linux 6.1.0-18-amd64 x", "h", "Linux").osVersion, "6.1.0");
}

TEST(DeviceInfo, MachineGuidFromRegOutput) {
    const QString output = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                           "    MachineGuid    REG_SZ    4C4C4544-0042-Ab10-8058\r\n"
                           "    MachineGuid    REG_SZ    second\r\n";
    EXPECT_EQ(machineGuidFromRegOutput(output), "4C4C4544-0042-Ab10-8058");
    EXPECT_EQ(machineGuidFromRegOutput("ERROR: not found"), "");
}

TEST(DeviceInfo, WindowsLoaderRunsTheRegistryQuery) {
    FakeTools tools;
    tools.add("reg", {.standardOutput = "    MachineGuid    REG_SZ    GUID-1\r\n"});
    const DeviceInfo info = testsupport::runTask(loadWindowsDeviceInfo());
    const auto calls = tools.calls("reg");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, QStringList({"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography",
                                               "/v", "MachineGuid"}));
    EXPECT_EQ(info.hwid, hwidFromMachineId("GUID-1"));
    EXPECT_EQ(info.deviceOs, "Windows");
}

TEST(DeviceInfo, LinuxLoaderReadsTheMachineId) {
    QTemporaryDir dir;
    QFile f(dir.filePath("machine-id"));
    f.open(QIODevice::WriteOnly);
    f.write("0123456789abcdef\n");
    f.close();
    const DeviceInfo info = loadLinuxDeviceInfo(f.fileName());
    EXPECT_EQ(info.hwid, hwidFromMachineId("0123456789abcdef"));
    EXPECT_EQ(info.deviceOs, "Linux");
    EXPECT_EQ(loadLinuxDeviceInfo(dir.filePath("missing")).hwid, hwidFromMachineId(""));
}

TEST(ServiceSettings, OverridesAcceptOnlyHttpsAddresses) {
    ASSERT_TRUE(ServiceSettings::overridesCompiledIn()); // the option is on for Linux builds
    QProcessEnvironment env;
    env.insert("QVPN_SERVICE_URL", "https://127.0.0.1:8443/");
    env.insert("QVPN_GEO_URL", " https://geo.example/files ");
    env.insert("QVPN_CA_FILE", "/tmp/ca.pem");
    const ServiceSettings settings = ServiceSettings::fromEnvironment(env);
    EXPECT_EQ(settings.apiUrl(), QUrl("https://127.0.0.1:8443/api.php"));
    EXPECT_EQ(settings.geoFileUrl("geoip.dat"), QUrl("https://geo.example/files/geoip.dat"));
    EXPECT_EQ(settings.probeUrl, ServiceSettings::defaults().probeUrl);
    EXPECT_EQ(settings.caFile, "/tmp/ca.pem");

    for (const char* name : {"QVPN_SERVICE_URL", "QVPN_GEO_URL", "QVPN_PROBE_URL"}) {
        for (const char* value :
             {"http://127.0.0.1:8080", "ftp://host/x", "https://", "q-vpn.net"}) {
            QProcessEnvironment bad;
            bad.insert(name, value);
            try {
                ServiceSettings::fromEnvironment(bad);
                ADD_FAILURE() << name << "=" << value << " accepted";
            } catch (const ServiceSettingsError& e) {
                EXPECT_TRUE(e.message().startsWith(QString::fromLatin1(name) + " must be an https"))
                    << e.message().toStdString();
            }
        }
    }
}
