#include "state/app_controller.h"
#include "ui/home_screen.h"
#include "ui/tariff_dialog.h"

// The one entry to the tariff dialog. Tests and the gallery may install another opener;
// clearing it brings back the dialog.
namespace {
TariffsOpener& opener() {
    static TariffsOpener current = openTariffDialog;
    return current;
}
} // namespace

TariffsOpener setTariffsOpener(TariffsOpener next) {
    TariffsOpener previous = opener();
    opener() = next ? std::move(next) : TariffsOpener(openTariffDialog);
    return previous;
}

QCoro::Task<> showTariffs(QWidget* context, AppController* controller, std::optional<int> days) {
    TariffsOpener open = opener();
    co_await open(context, controller, days);
}
