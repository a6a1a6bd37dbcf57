// The private runtime folder of the lock and the control socket: which folder is taken, and
// which are refused because someone else could have put something there.
#include "platform/runtime_folder.h"
#include "support/env_scope.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::EnvScope;

namespace {

mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777 : 0;
}

bool giveAway(const QString& path) {
    return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
}

} // namespace

TEST(RuntimeFolder, TakesTheSessionFolderOrTheUsersOwnFallback) {
    QTemporaryDir session;
    QTemporaryDir temp;
    QTemporaryDir elsewhere;
    const QString inSession = QDir(session.path()).filePath("lumivor");
    const QString fallback =
        QDir(temp.path()).filePath(QStringLiteral("lumivor-%1").arg(::geteuid()));
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(EnvScope&)> arrange;
        QString expected;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"the session's folder",
         [&](EnvScope& env) { env.set("XDG_RUNTIME_DIR", session.path().toUtf8()); }, inSession},
        {"an older folder of ours is closed to others",
         [&](EnvScope& env) {
             env.set("XDG_RUNTIME_DIR", session.path().toUtf8());
             QDir().mkpath(inSession);
             ::chmod(QFile::encodeName(inSession).constData(), 0755);
         },
         inSession},
        {"no session folder", [&](EnvScope& env) { env.unset("XDG_RUNTIME_DIR"); }, fallback},
        {"a relative session folder",
         [&](EnvScope& env) { env.set("XDG_RUNTIME_DIR", "run/user"); }, fallback},
        {"a session folder too long for a socket address",
         [&](EnvScope& env) {
             const QString deep = QDir(session.path()).filePath(QString(100, 'x'));
             QDir().mkpath(deep);
             ::chmod(QFile::encodeName(deep).constData(), 0700);
             env.set("XDG_RUNTIME_DIR", deep.toUtf8());
         },
         fallback},
        {"a link in place of the folder",
         [&](EnvScope& env) {
             env.set("XDG_RUNTIME_DIR", session.path().toUtf8());
             QDir(inSession).removeRecursively();
             QFile::link(elsewhere.path(), inSession);
         },
         fallback},
        {"a session folder of another user",
         [&](EnvScope& env) {
             giveAway(session.path());
             env.set("XDG_RUNTIME_DIR", session.path().toUtf8());
         },
         fallback, true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue;
        EnvScope env;
        env.set("TMPDIR", temp.path().toUtf8());
        c.arrange(env);
        const RuntimeFolder folder = privateRuntimeFolder();
        EXPECT_EQ(folder.path, c.expected) << c.name << ": " << folder.problem.toStdString();
        EXPECT_EQ(modeOf(c.expected), 0700u) << c.name;
        QDir(fallback).removeRecursively();
    }
}

TEST(RuntimeFolder, AFallbackThatIsNotTheUsersOwnIsRefused) {
    QTemporaryDir temp;
    EnvScope env;
    env.unset("XDG_RUNTIME_DIR");
    env.set("TMPDIR", temp.path().toUtf8());
    const QString fallback =
        QDir(temp.path()).filePath(QStringLiteral("lumivor-%1").arg(::geteuid()));

    // A file in its place.
    QFile planted(fallback);
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.close();
    RuntimeFolder folder = privateRuntimeFolder();
    EXPECT_FALSE(folder.usable());
    EXPECT_TRUE(folder.problem.contains("не папка")) << folder.problem.toStdString();
    QFile::remove(fallback);

    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    ASSERT_TRUE(QDir().mkpath(fallback));
    ASSERT_TRUE(giveAway(fallback));
    folder = privateRuntimeFolder();
    EXPECT_FALSE(folder.usable());
    EXPECT_TRUE(folder.problem.contains("принадлежит другому пользователю"))
        << folder.problem.toStdString();
}
