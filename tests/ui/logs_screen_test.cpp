// The logs screen over a real controller and log: the two texts, copy, save to the Desktop
// (or the temporary folder), clear, and the masking of secrets in what leaves the program.
#include "support/env_scope.h"
#include "support/ui_fixture.h"
#include "ui/logs_screen.h"
#include "ui/notice_bar.h"
#include "ui/widgets/buttons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

using testsupport::EnvScope;
using uifixture::Fixture;

namespace {

// TMPDIR and HOME point at fresh temporary folders and USERPROFILE is removed, so the save
// location depends only on these folders. The Desktop created in SetUp makes it the default
// target.
struct LogsScreenTest : ::testing::Test {
    Fixture f;
    QTemporaryDir home;
    QTemporaryDir temp;
    EnvScope env;
    std::unique_ptr<LogsScreen> screen;

    void SetUp() override {
        env.set("TMPDIR", temp.path().toUtf8());
        env.unset("USERPROFILE");
        env.set("HOME", home.path().toUtf8());
        QDir(home.path()).mkpath(QStringLiteral("Desktop"));
        f.started();
    }
    QString corePath() const { return f.controller->coreLogFile(); }
    // Creates the log's folder first, since it may not exist yet. Opening a QFile WriteOnly
    // truncates it, so each call replaces the previous contents.
    void writeCore(const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(corePath()).absolutePath());
        QFile file(corePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    LogsScreen& open() {
        screen = std::make_unique<LogsScreen>(f.controller.get(), corePath());
        screen->resize(700, 600);
        screen->show();
        f.settle();
        return *screen;
    }
    // Returns an empty string when there is no bar or it is hidden, so a test can tell "no notice"
    // apart from a shown one.
    QString snack() const {
        NoticeBar* bar = NoticeBar::of(screen.get());
        return bar && bar->isVisible() ? bar->text() : QString();
    }
    // Returns an empty string when the file cannot be read, which then fails the content checks.
    static QString read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The expected name has a timestamp to the second; every save test compares the returned path
    // with it.
    QString expectedFile(const QString& dir) const {
        return QDir(dir).filePath(QStringLiteral("kestravpn-logs-2026-03-05T09-00-00.txt"));
    }
};

} // namespace

TEST_F(LogsScreenTest, ApplicationTabShowsTheSummaryThenTheLogAndOpensAtTheEnd) {
    // 200 lines overflow a 600 px tall area, so the scroll bar gets a range. The wait gives the
    // scroll to the end up to a second, since it can happen after layout.
    for (int i = 0; i < 200; ++i)
        f.log.info(QStringLiteral("строка %1").arg(i));
    LogsScreen& logs = open();
    EXPECT_EQ(logs.tab(), 0);
    // The text is the summary, a blank line, then the log lines joined by newlines.
    const QString expected = f.controller->configSummary() + QStringLiteral("\n\n") +
                             f.log.lines().join(QLatin1Char('\n'));
    EXPECT_EQ(logs._appText(), expected);
    EXPECT_EQ(logs.textArea()->toPlainText(), expected);
    QScrollBar* bar = logs.textArea()->verticalScrollBar();
    testsupport::waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); },
                           std::chrono::seconds(1));
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(logs.chip(0)->isChecked());
    EXPECT_EQ(logs.copyButton()->toolTip(), QStringLiteral("Копировать"));
    EXPECT_EQ(logs.saveButton()->toolTip(), QStringLiteral("Сохранить в файл на рабочий стол"));
    EXPECT_EQ(logs.clearButton()->toolTip(), QStringLiteral("Очистить"));
}

TEST_F(LogsScreenTest, CoreTextKeepsTheLast1500LinesOrExplainsWhyThereAreNone) {
    LogsScreen& logs = open();
    EXPECT_EQ(logs._coreText(), QStringLiteral("Журнал ядра пуст: VPN ещё не включался."));

    QByteArray lines;
    for (int i = 1; i <= 1501; ++i)
        lines += "line " + QByteArray::number(i) + "\r\n";
    writeCore(lines);
    const QStringList shown = logs._coreText().split(QLatin1Char('\n'));
    ASSERT_EQ(shown.size(), 1500);
    EXPECT_EQ(shown.first(), QStringLiteral("line 2"));
    EXPECT_EQ(shown.last(), QStringLiteral("line 1501"));

    // 0xFF and 0xFE are not valid UTF-8, so reading fails and the text starts with the explanation
    // instead of showing garbled bytes.
    writeCore("ok\n\xff\xfe broken\n");
    EXPECT_TRUE(logs._coreText().startsWith(QStringLiteral("Не удалось прочитать журнал ядра: ")));
}

TEST_F(LogsScreenTest, CopyTakesTheSelectedTabOnly) {
    writeCore("core started\n");
    LogsScreen& logs = open();
    QTest::mouseClick(logs.copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), logs._appText());
    EXPECT_EQ(snack(), QStringLiteral("Скопировано"));

    // After chip(1) is selected, both the shown text and the copy are the core log only.
    QTest::mouseClick(logs.chip(1), Qt::LeftButton);
    EXPECT_EQ(logs.tab(), 1);
    EXPECT_EQ(logs.textArea()->toPlainText(), QStringLiteral("core started"));
    QTest::mouseClick(logs.copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("core started"));
}

TEST_F(LogsScreenTest, SaveWritesBothLogsToTheDesktopAndSaysWhere) {
    LogsScreen& logs = open();
    const QString desktop = QDir(home.path()).filePath(QStringLiteral("Desktop"));
    const QString appText = logs._appText();
    const std::optional<QString> path = logs._save();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, expectedFile(desktop));
    // The core never ran: the fixed text stands in the file.
    EXPECT_EQ(read(*path), appText + QStringLiteral("\n\n========= ЯДРО XRAY =========\n") +
                               QStringLiteral("Журнал ядра пуст: VPN ещё не включался.\n"));
    EXPECT_EQ(snack(), QStringLiteral("Сохранено: ") + QDir::toNativeSeparators(*path) +
                           QStringLiteral(". Приложите файл к письму в поддержку."));
    // A successful save also writes a line to the application log; a failed one must not (626).
    EXPECT_TRUE(f.log.lines().last().endsWith(QStringLiteral("| Логи сохранены в файл")));

    // A second save within the same second overwrites the same file.
    f.log.info(QStringLiteral("ещё"));
    // The same second gives the same name. The file is rebuilt, so the new log line appears in it.
    EXPECT_EQ(logs._save(), path);
    EXPECT_TRUE(read(*path).contains(QStringLiteral("| ещё")));
}

// A Russian desktop names its Desktop "Рабочий стол" in the XDG user folders; the saved file
// goes there, readable by the user only.
TEST_F(LogsScreenTest, SaveUsesTheDesktopNamedByTheUserFolders) {
    QTemporaryDir config;
    // user-dirs.dirs names the desktop with $HOME, which must expand to the test's home.
    env.set("XDG_CONFIG_HOME", config.path().toUtf8());
    QFile dirs(config.filePath("user-dirs.dirs"));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
    dirs.close();
    const QString desktop = QDir(home.path()).filePath(QStringLiteral("Рабочий стол"));
    ASSERT_TRUE(QDir().mkpath(desktop));

    LogsScreen& logs = open();
    const std::optional<QString> path = logs._save();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, expectedFile(desktop));
    // With the user bits masked out, only owner read and write may remain: no group, other or
    // execute bits.
    EXPECT_EQ(QFile::permissions(*path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

TEST_F(LogsScreenTest, SaveFallsBackToTheTemporaryFolderForTheUserOnly) {
    struct Case {
        const char* name;
        std::optional<QByteArray> home;
    };
    QTemporaryDir homeWithoutDesktop;
    const Case cases[] = {
        {"home without Desktop", homeWithoutDesktop.path().toUtf8()},
        {"no home", std::nullopt},
    };
    LogsScreen& logs = open();
    for (const Case& c : cases) {
        // Both a home without a Desktop and no HOME at all fall back to TMPDIR.
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        const std::optional<QString> path = logs._save();
        ASSERT_TRUE(path.has_value()) << c.name;
        EXPECT_EQ(*path, expectedFile(temp.path())) << c.name;
        EXPECT_TRUE(QFile::exists(*path)) << c.name;
        // The shared temporary folder: nobody else may read the servers' addresses.
        EXPECT_EQ(QFile::permissions(*path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0)
            << c.name;
        EXPECT_TRUE(snack().contains(QDir::toNativeSeparators(*path))) << c.name;
    }
}

TEST_F(LogsScreenTest, FailedSaveSaysWhyAndLeavesNoPartOfTheFile) {
    const QString desktop = QDir(home.path()).filePath(QStringLiteral("Desktop"));
    const QString fileName = QFileInfo(expectedFile(desktop)).fileName();
    struct Case {
        const char* name;
        std::function<bool()> arrange;
        // What the Desktop holds afterwards, when it can be listed.
        std::optional<QStringList> desktopAfter;
    };
    const Case cases[] = {
        // The bytes are written, then the rename fails: the temporary file must go.
        {"a folder in the way of the file", [&] { return QDir().mkpath(expectedFile(desktop)); },
         QStringList{fileName}},
        // Nothing can be created there, not even by an administrator.
        {"a Desktop that cannot be written",
         [&] {
             // Desktop becomes a link into /proc, where no file can be created. Its contents are
             // not listed afterwards.
             return QDir(desktop).removeRecursively() &&
                    QFile::link(QStringLiteral("/proc/self"), desktop);
         },
         std::nullopt},
    };
    LogsScreen& logs = open();
    const QString prefix = QStringLiteral("Не удалось сохранить логи: ");
    for (const Case& c : cases) {
        ASSERT_TRUE(c.arrange()) << c.name;
        // The folder still resolves to the Desktop, so the failure is reported instead of falling
        // back to the temporary folder.
        ASSERT_EQ(LogsScreen::saveFolder(), desktop) << c.name;
        const int before = static_cast<int>(f.log.lines().size());
        EXPECT_FALSE(logs._save().has_value()) << c.name;
        const QString notice = snack();
        EXPECT_TRUE(notice.startsWith(prefix)) << c.name << ": " << notice.toStdString();
        EXPECT_GT(notice.size(), prefix.size()) << c.name << ": the reason is missing";
        EXPECT_EQ(static_cast<int>(f.log.lines().size()), before) << c.name;
        if (c.desktopAfter)
            EXPECT_EQ(
                QDir(desktop).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                *c.desktopAfter)
                << c.name;
    }
}

TEST_F(LogsScreenTest, SecretsAreMaskedInWhatIsShownCopiedAndSaved) {
    const QString uuid = QStringLiteral("1b2c3d4e-aaaa-4bbb-8ccc-0123456789ab");
    // Both the core log and the application log carry the UUID, and the core log also carries the
    // key twice.
    writeCore(("vless://" + uuid + "@10.0.0.1:443 key key12345 sub /api.php?a=sub&k=key12345\n")
                  .toUtf8());
    f.log.warn(QStringLiteral("outbound ") + uuid);
    LogsScreen& logs = open();
    const std::optional<QString> path = logs._save();
    ASSERT_TRUE(path.has_value());
    // Copying from the core tab means the saved file, the clipboard and the shown text are all
    // checked.
    logs.selectTab(1);
    QTest::mouseClick(logs.copyButton(), Qt::LeftButton);
    for (const QString& text :
         {read(*path), QGuiApplication::clipboard()->text(), logs.textArea()->toPlainText()}) {
        EXPECT_FALSE(text.contains(uuid));
        EXPECT_FALSE(text.contains(QStringLiteral("key12345")));
        // Masking keeps the UUID's last four characters next to the address, so servers can still
        // be told apart.
        EXPECT_TRUE(text.contains(QStringLiteral("89ab@10.0.0.1:443")));
    }
}

TEST_F(LogsScreenTest, ClearEmptiesBothLogsWithoutAsking) {
    writeCore("core line\n");
    f.log.info(QStringLiteral("app line"));
    LogsScreen& logs = open();
    // Clearing from the core tab empties both logs. The core file is truncated to 0 bytes, not
    // deleted, and tab 0 shows only the summary and a blank line.
    logs.selectTab(1);
    QTest::mouseClick(logs.clearButton(), Qt::LeftButton);
    EXPECT_TRUE(f.log.lines().isEmpty());
    EXPECT_TRUE(QFile::exists(corePath()));
    EXPECT_EQ(QFileInfo(corePath()).size(), 0);
    EXPECT_EQ(logs.textArea()->toPlainText(), QString());
    logs.selectTab(0);
    EXPECT_EQ(logs.textArea()->toPlainText(),
              f.controller->configSummary() + QStringLiteral("\n\n"));
}
