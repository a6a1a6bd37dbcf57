#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class CoreRunner;
class HostRoutes;
class QNetworkAccessManager;

// What start-up knows when it picks the way to run the core.
struct CoreRunnerSetup {
    QString appFolder;    // the local core is "core/lumivor-core" below it
    QString runFolder;    // this user's run folder
    QString helperSocket; // where the privileged helper would listen
    QString helperConfig; // the helper's settings file (the core it runs)
    QNetworkAccessManager* network = nullptr;
    HostRoutes* routes = nullptr;
    std::function<QCoro::Task<>()> leftoverKiller; // for a local core
};

// The privileged helper runs the core when its socket is there (an installed package on
// Linux); otherwise the program runs the core as its own child (a build tree, the demo, tests,
// Windows, where the program itself runs elevated).
std::unique_ptr<CoreRunner> chooseCoreRunner(const CoreRunnerSetup& setup);
