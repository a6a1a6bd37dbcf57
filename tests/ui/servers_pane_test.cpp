/*
 * Tests for the servers pane over a fixture controller: the ping badge thresholds, the empty-state
 * texts and header buttons, and the list model following the controller's state. The list model is
 * checked to update through dataChanged instead of resets, to fall back when a stored selection is
 * missing, and to mark rows from selection and pings. A held URL test keeps the ping button
 * spinning so the second press can be checked. The message banners are checked for their button
 * rules, actions, dismissal and plain-text rendering. A last test covers how the shared server
 * list is copied and how the model turns state changes into the narrowest row ranges.
 */
#include "support/ui_fixture.h"
#include "ui/server_list.h"
#include "ui/servers_pane.h"
#include "ui/style/palette.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/message_banner.h"
#include "ui/widgets/ticking.h"

#include <QLabel>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using testsupport::runTask;
using uifixture::Fixture;

namespace {

struct Pane {
    // The single callback counts opens of the key section. The counter is declared before pane, so
    // it exists before any callback can fire.
    explicit Pane(Fixture& f) : pane(f.controller.get(), [this] { ++openedKey; }) {
        pane.resize(400, 640);
        pane.show();
        QCoreApplication::processEvents();
    }
    int openedKey = 0;
    ServersPane pane;
};

// Builds a service message whose title carries the id, so banners can be told apart. The url, days
// and button fields stay empty unless given.
AppMessage message(const QString& id, std::optional<QString> button, std::optional<QString> action,
                   std::optional<QUrl> url = std::nullopt, std::optional<int> days = std::nullopt,
                   QString text = QStringLiteral("Текст")) {
    AppMessage m;
    m.id = id;
    m.title = QStringLiteral("Заголовок ") + id;
    m.text = text;
    m.button = button;
    m.action = action;
    m.url = url;
    m.days = days;
    return m;
}

} // namespace

TEST(PingBadge, ThresholdsTextsAndColours) {
    const struct {
        int ms;
        const char* text;
        QRgb colour;
    } cases[] = {
        {-1, "нет ответа", palette::dangerRed}, {0, "0 мс", palette::lightGreen},
        {87, "87 мс", palette::lightGreen},     {149, "149 мс", palette::lightGreen},
        {150, "150 мс", palette::lightAmber},   {399, "399 мс", palette::lightAmber},
        {400, "400 мс", palette::dangerRed},    {2500, "2500 мс", palette::dangerRed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PingBadge::text(c.ms), QString::fromUtf8(c.text)) << c.ms;
        EXPECT_EQ(PingBadge::colour(c.ms), c.colour) << c.ms;
    }
}

TEST(ServersEmpty, TextsAndAddKeyButton) {
    // A key, no list, no error.
    {
        Fixture f;
        // notFound leaves the key stored but no servers listed. Reload stays enabled so the list
        // can be fetched again, ping is disabled because there is nothing to measure, and the
        // add-key button stays hidden because a key exists.
        f.subscription = [](const QString&) -> SubscriptionInfo {
            throw SubscriptionException(SubscriptionError::notFound);
        };
        f.started();
        ASSERT_TRUE(f.controller->state().servers.empty());
        Pane p(f);
        EXPECT_FALSE(p.pane.showsList());
        EXPECT_TRUE(p.pane.reloadButton()->isEnabled());
        EXPECT_FALSE(p.pane.pingButton()->isEnabled());
        EXPECT_FALSE(p.pane.empty()->addKeyButton()->isVisibleTo(&p.pane));
        // The error text replaces the loading text.
        EXPECT_EQ(p.pane.empty()->text(), QStringLiteral("Ключ не найден"));
    }
    // No key: ask for one; both header buttons disabled.
    {
        Fixture f;
        // The held trial keeps the pane without a key. Without a key the reload button is disabled
        // too, and the empty state offers the add-key button, which calls the key callback once.
        Latch hold;
        f.api.trialLatch = &hold;
        f.started(std::nullopt);
        Pane p(f);
        EXPECT_EQ(p.pane.empty()->text(),
                  QStringLiteral("Добавьте ключ доступа,\nчтобы увидеть серверы"));
        EXPECT_FALSE(p.pane.reloadButton()->isEnabled());
        EXPECT_FALSE(p.pane.pingButton()->isEnabled());
        LightButton* add = p.pane.empty()->addKeyButton();
        ASSERT_TRUE(add->isVisibleTo(&p.pane));
        EXPECT_EQ(add->text(), QStringLiteral("Добавить ключ"));
        QTest::mouseClick(add, Qt::LeftButton);
        EXPECT_EQ(p.openedKey, 1);
        hold.open();
    }
}

TEST(ServersEmpty, LoadingTextWithoutError) {
    Fixture f;
    Latch hold;
    // fetchLatch holds the subscription fetch. make() builds the controller without starting it,
    // and init() is called but not awaited, so settle() only lets it reach the held fetch.
    f.fetchLatch = &hold;
    f.keyStore.key = QStringLiteral("key12345");
    f.make();
    // init waits for the subscription: the state has a key and no servers yet.
    auto init = f.controller->init();
    f.settle();
    Pane p(f);
    ASSERT_TRUE(f.controller->state().maskedKey);
    ASSERT_FALSE(f.controller->state().error);
    // A key with no servers and no error shows the loading text.
    EXPECT_EQ(p.pane.empty()->text(), QStringLiteral("Загружаем серверы…"));
    EXPECT_FALSE(p.pane.empty()->addKeyButton()->isVisibleTo(&p.pane));
    // The list arrives: the same pane shows it.
    hold.open();
    runTask(std::move(init));
    EXPECT_TRUE(p.pane.showsList());
    EXPECT_EQ(p.pane.model()->rowCount(), 4);
}

TEST(ServerList, RowsFollowSelectionAndPingsWithoutReset) {
    Fixture f;
    // Only two addresses get a latency. The third server has no entry, so pingAll reports −1 for
    // it.
    f.latency = {{QStringLiteral("10.0.0.1:443"), 87}, {QStringLiteral("10.0.0.2:443"), 212}};
    f.started();
    Pane p(f);
    ServerListModel* model = p.pane.model();
    ASSERT_TRUE(p.pane.showsList());
    ASSERT_EQ(model->rowCount(), 4);
    // The reset count is recorded so later steps can prove that pings and selection arrive as
    // dataChanged without a model reset.
    const int resets = model->resets();
    EXPECT_TRUE(model->isSelected(0)); // "auto" is the fallback
    EXPECT_FALSE(model->latency(1));

    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    runTask(f.controller->pingAll());
    EXPECT_EQ(model->latency(1), 87);
    EXPECT_EQ(model->latency(2), 212);
    EXPECT_EQ(model->latency(3), -1); // no answer
    EXPECT_EQ(model->resets(), resets);
    EXPECT_GE(changed.count(), 1);

    // A click selects through the controller; the mark follows the next state.
    const QRect row2 = p.pane.list()->visualRect(model->index(2));
    // The click goes to the viewport at the row's centre. The selection travels through the
    // controller and comes back with the next state, hence the wait.
    QTest::mouseClick(p.pane.list()->viewport(), Qt::LeftButton, {}, row2.center());
    ASSERT_TRUE(testsupport::waitUntil([&] { return model->isSelected(2); }));
    EXPECT_EQ(f.controller->state().selectedId, QStringLiteral("10.0.0.2:443"));
    EXPECT_FALSE(model->isSelected(0));
    EXPECT_EQ(model->resets(), resets);

    // Keyboard: Enter on the current row chooses it.
    p.pane.list()->setFocus();
    p.pane.list()->setCurrentIndex(model->index(3));
    QTest::keyClick(p.pane.list(), Qt::Key_Return);
    ASSERT_TRUE(testsupport::waitUntil([&] { return model->isSelected(3); }));
}

TEST(ServerList, MissingStoredSelectionMarksFallback) {
    Fixture f;
    // The stored id matches no listed server. The state keeps it as stored, but the model marks
    // only the fallback row, and the loop counts exactly one marked row.
    f.serverStore.write(QStringLiteral("10.9.9.9:443"));
    f.started();
    Pane p(f);
    EXPECT_EQ(f.controller->state().selectedId, QStringLiteral("10.9.9.9:443"));
    EXPECT_TRUE(p.pane.model()->isSelected(0));
    int selected = 0;
    for (int i = 0; i < p.pane.model()->rowCount(); ++i)
        selected += p.pane.model()->isSelected(i);
    EXPECT_EQ(selected, 1);
}

TEST(ServersHeader, PingSpinsWhileMeasuringAndStaysEnabled) {
    Fixture f;
    f.started();
    Pane p(f);
    EXPECT_EQ(p.pane.pingButton()->toolTip(), QStringLiteral("Проверить пинг"));
    EXPECT_EQ(p.pane.reloadButton()->toolTip(), QStringLiteral("Обновить список"));
    Latch hold;
    // urlTestLatch holds the measurement, so the pinging state lasts until the latch opens. During
    // that time the button spins but stays clickable.
    f.urlTestLatch = &hold;
    QTest::mouseClick(p.pane.pingButton(), Qt::LeftButton);
    f.settle();
    ASSERT_TRUE(f.controller->state().pinging);
    EXPECT_TRUE(p.pane.pingButton()->isSpinning());
    EXPECT_TRUE(p.pane.pingButton()->isEnabled());
    // A second press while measuring is ignored by the controller: one test runs.
    QTest::mouseClick(p.pane.pingButton(), Qt::LeftButton);
    hold.open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !f.controller->state().pinging; }));
    EXPECT_FALSE(p.pane.pingButton()->isSpinning());
}

TEST(MessageBanners, ButtonRulesAndActions) {
    Fixture f;
    // The four messages cover each button rule: a url action with a url, a renew action with 90
    // days, a url action without a url, and no button at all with empty text.
    f.expireAt.reset(); // renewal banners are listed only without an expiry
    f.api.messageList = {
        message(QStringLiteral("url"), QStringLiteral("Открыть"), QStringLiteral("url"),
                QUrl(QStringLiteral("https://example.com/a"))),
        message(QStringLiteral("renew"), QStringLiteral("Продлить"), QStringLiteral("renew"),
                std::nullopt, 90),
        message(QStringLiteral("nourl"), QStringLiteral("Открыть"), QStringLiteral("url")),
        message(QStringLiteral("plain"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                QString()),
    };
    f.started();
    runTask(f.controller->fetchMessages(true));
    Pane p(f);
    const std::vector<MessageBanner*> banners = p.pane.banners();
    ASSERT_EQ(banners.size(), 4u);
    EXPECT_TRUE(banners[0]->actionButton()->isVisibleTo(banners[0]));
    EXPECT_EQ(banners[0]->actionButton()->text(), QStringLiteral("Открыть"));
    EXPECT_TRUE(banners[1]->actionButton()->isVisibleTo(banners[1]));
    EXPECT_FALSE(banners[2]->actionButton()->isVisibleTo(banners[2])); // url absent
    EXPECT_FALSE(banners[3]->actionButton()->isVisibleTo(banners[3]));
    EXPECT_FALSE(banners[3]->textLabel()->isVisibleTo(banners[3])); // empty text
    EXPECT_EQ(banners[0]->closeButton()->toolTip(), QStringLiteral("Скрыть"));

    // The recorder captures renew requests, so the renew click can be checked by its days value.
    // The url click shows up in f.opened.
    uifixture::TariffRecorder tariffs;
    QTest::mouseClick(banners[0]->actionButton(), Qt::LeftButton);
    QTest::mouseClick(banners[1]->actionButton(), Qt::LeftButton);
    f.settle();
    ASSERT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.opened[0], QUrl(QStringLiteral("https://example.com/a")));
    ASSERT_EQ(tariffs.days.size(), 1u);
    EXPECT_EQ(tariffs.days[0], 90);
    // Calling the action slot directly on the url-less banner must open nothing, so f.opened keeps
    // its single entry.
    banners[2]->_act(); // no url: nothing
    f.settle();
    EXPECT_EQ(f.opened.size(), 1u);

    // Closing dismisses through the controller; the banner goes on the next state.
    QTest::mouseClick(banners[0]->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitUntil([&] { return p.pane.banners().size() == 3; }));
    EXPECT_EQ(p.pane.banners()[0]->message().id, QStringLiteral("renew"));
}

TEST(MessageBanners, RenewBannerHiddenWhileCardOffersRenewal) {
    Fixture f;
    f.api.messageList = {
        message(QStringLiteral("renew"), QStringLiteral("Продлить"), QStringLiteral("renew"))};
    // The fixture's default expiry makes the subscription card show, and while it does the renew
    // banner is left out of the list.
    f.started(); // expiry present
    runTask(f.controller->fetchMessages(true));
    Pane p(f);
    EXPECT_TRUE(p.pane.banners().empty());
    EXPECT_TRUE(p.pane.subscriptionCard()->isVisibleTo(&p.pane));
}

TEST(MessageBanners, ServiceTextIsNeverMarkup) {
    Fixture f;
    // The body holds a link and a bare less-than sign. The title uses plain text format, and the
    // body is escaped: the less-than becomes &lt;, so no link element can form, while the newline
    // becomes <br>.
    AppMessage m = message(QStringLiteral("m"), std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, QStringLiteral("<a href=\"file:///x\">1 < 2</a>\nвторая"));
    m.title = QStringLiteral("<b>Акция</b>");
    f.api.messageList = {m};
    f.started();
    runTask(f.controller->fetchMessages(true));
    Pane p(f);
    ASSERT_EQ(p.pane.banners().size(), 1u);
    MessageBanner* banner = p.pane.banners()[0];
    EXPECT_EQ(banner->titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(banner->titleLabel()->text(), QStringLiteral("<b>Акция</b>"));
    const QString body = banner->textLabel()->text();
    EXPECT_FALSE(body.contains(QStringLiteral("<a ")));
    EXPECT_TRUE(body.contains(QStringLiteral("&lt;a href=")));
    EXPECT_TRUE(body.contains(QStringLiteral("<br>вторая")));
}

namespace {
// Builds a server choice with one endpoint on port 443, whose id is host:443.
ServerChoice single(const QString& host, const QString& title) {
    VlessEndpoint e;
    e.host = host;
    e.port = 443;
    e.name = title;
    ServerChoice c;
    c.id = host + QStringLiteral(":443");
    c.title = title;
    c.endpoints = {e};
    return c;
}
} // namespace

// The state is copied whole on every change; its list must travel as one shared array, and
// the model must tell an untouched list from a changed one without comparing thousands of rows.
TEST(ServerList, SharedListCopiesAndModelUpdatesOnlyWhatChanged) {
    // copyWith changes only the traffic fields. The copied state must hold the very same server
    // array (sharesWith) and compare equal to it.
    const ServerList list = std::vector<ServerChoice>{
        single("10.0.0.1", "A"), single("10.0.0.2", "B"), single("10.0.0.3", "C")};
    AppState state;
    state.servers = list;
    const AppState traffic = state.copyWith({.rx = 10, .tx = 5});
    EXPECT_TRUE(traffic.servers.sharesWith(list));
    EXPECT_EQ(traffic.servers, list);

    ServerListModel model;
    QMap<QString, int> pings{{QStringLiteral("10.0.0.2:443"), 80}};
    model.setState(list, QStringLiteral("10.0.0.1:443"), pings);
    ASSERT_EQ(model.rowCount(), 3);
    const int resets = model.resets();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    struct Step {
        const char* what;
        ServerList servers;
        QString selected;
        QMap<QString, int> pings;
        int firstChangedRow; // -1: no signal
        int lastChangedRow;
        bool reset;
    };
    // equalCopy has the same contents as list but lives in a separate array. renamed differs from
    // both only in the last title.
    const ServerList equalCopy = std::vector<ServerChoice>(list.items());
    std::vector<ServerChoice> renamed = list.items();
    renamed[2].title = QStringLiteral("C2");
    // The steps run in order, each against the model's previous state. An unchanged or equal list
    // sends nothing. A new ping on row 2 sends rows 2..2. Moving the selection from row 0 to row 1
    // sends one signal covering rows 0..1. A changed title resets the model.
    const Step steps[] = {
        {"same list, map and selection", list, QStringLiteral("10.0.0.1:443"), pings, -1, -1,
         false},
        {"equal list in a new array", equalCopy, QStringLiteral("10.0.0.1:443"), pings, -1, -1,
         false},
        {"new latency on the last row",
         equalCopy,
         QStringLiteral("10.0.0.1:443"),
         {{QStringLiteral("10.0.0.2:443"), 80}, {QStringLiteral("10.0.0.3:443"), 300}},
         2,
         2,
         false},
        {"selection moves to the second row",
         equalCopy,
         QStringLiteral("10.0.0.2:443"),
         {{QStringLiteral("10.0.0.2:443"), 80}, {QStringLiteral("10.0.0.3:443"), 300}},
         0,
         1,
         false},
        {"a renamed entry", ServerList(renamed), QStringLiteral("10.0.0.2:443"), {}, -1, -1, true},
    };
    int expectedResets = resets;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        changed.clear();
        model.setState(step.servers, step.selected, step.pings);
        // The bool adds 1 only on the steps that must reset.
        expectedResets += step.reset;
        EXPECT_EQ(model.resets(), expectedResets);
        if (step.firstChangedRow < 0) {
            EXPECT_EQ(changed.count(), 0);
        } else {
            ASSERT_EQ(changed.count(), 1);
            EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), step.firstChangedRow);
            EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), step.lastChangedRow);
        }
    }
    // After the reset the model holds the renamed list, the selection on row 1, and the empty ping
    // map of the last step.
    EXPECT_EQ(model.choice(2).title, QStringLiteral("C2"));
    EXPECT_TRUE(model.isSelected(1));
    EXPECT_FALSE(model.latency(1)); // the map of the last step is empty
}
