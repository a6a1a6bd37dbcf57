#include "app/core_runner_choice.h"

#include "core/app_info.h"
#include "platform/core_runner.h"
#include "platform/helper_client.h"
#include "platform/helper_core_runner.h"

#include <QDir>

std::unique_ptr<CoreRunner> chooseCoreRunner(const CoreRunnerSetup& setup) {
    if (helperSocketPresent(setup.helperSocket))
        return std::make_unique<HelperCoreRunner>(setup.helperSocket, setup.runFolder,
                                                  helperCoreExecutable(setup.helperConfig),
                                                  *setup.network);
    const QString coreFolder = QDir(setup.appFolder).filePath(QStringLiteral("core"));
    return std::make_unique<XrayCoreRunner>(coreFolder, setup.runFolder, *setup.routes,
                                            *setup.network, CoreRunnerLimits{},
                                            setup.leftoverKiller);
}
