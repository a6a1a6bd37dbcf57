#include "state/app_controller.h"
#include "ui/home_screen.h"

// The one entry to the tariff dialog. The dialog registers itself as the opener; until one is
// registered, opening logs the request so it is never silently lost.
namespace {
QCoro::Task<> logOnly(QWidget*, AppController* controller, std::optional<int> days) {
    controller->log().info(
        QStringLiteral("Тарифы: окно ещё недоступно") +
        (days ? QStringLiteral(" (") + QString::number(*days) + QStringLiteral(" дн.)")
              : QString()));
    co_return;
}

TariffsOpener& opener() {
    static TariffsOpener current = logOnly;
    return current;
}
} // namespace

TariffsOpener setTariffsOpener(TariffsOpener next) {
    TariffsOpener previous = opener();
    opener() = next ? std::move(next) : TariffsOpener(logOnly);
    return previous;
}

QCoro::Task<> showTariffs(QWidget* context, AppController* controller, std::optional<int> days) {
    TariffsOpener open = opener();
    co_await open(context, controller, days);
}
