/*
 * Saves each environment variable's value, or the fact that it was unset, the first time set or
 * unset touches it. When the scope ends, every saved variable is put back. Copying is deleted so
 * that the restore runs only once.
 */
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>
#include <utility>
#include <vector>

namespace testsupport {

// Sets or removes environment variables for one test, and restores them after.
class EnvScope {
public:
    EnvScope() = default;
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

    void set(const char* name, const QByteArray& value) {
        remember(name);
        qputenv(name, value);
    }
    void unset(const char* name) {
        remember(name);
        qunsetenv(name);
    }
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }

private:
    // Only the first touch of a name is saved. A set followed by another set therefore still
    // restores the value from before the scope, not the one in between.
    void remember(const char* name) {
        for (const auto& entry : saved_)
            if (entry.first == name)
                return;
        saved_.emplace_back(QByteArray(name), qEnvironmentVariableIsSet(name)
                                                  ? std::optional<QByteArray>(qgetenv(name))
                                                  : std::nullopt);
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

} // namespace testsupport
