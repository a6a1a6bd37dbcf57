// The demo service: everything the program talks to, on 127.0.0.1 over HTTPS with its own
// certificate authority, for trying the program out on one machine.
//
//   demo-service [--env-file PATH]
//
// It prints the settings the program needs (QVPN_SERVICE_URL, QVPN_GEO_URL, QVPN_PROBE_URL,
// QVPN_CA_FILE) and, with --env-file, writes them as shell assignments. E-mail login codes are
// printed here. The VPN servers are stand-in servers (HTTP proxies with chosen delays, one of
// them dead) that the stand-in core carries traffic through. SIGTERM, SIGINT and SIGHUP end it
// in order, so its temporary folder (certificates and keys) goes with it.
#include "support/local_server.h"
#include "support/standin_vpn_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using Response = LocalServer::Response;
using Request = LocalServer::Request;

// Flushing after each line makes login codes and notices show at once even when stdout is a pipe
// or a file, where it would otherwise be block-buffered.
void say(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Status defaults to 200; the body is the compact dump of the JSON value.
Response jsonAnswer(const json& body, int status = 200) {
    return Response{.status = status,
                    .headers = {{"content-type", "application/json"}},
                    .body = QByteArray::fromStdString(body.dump())};
}

// Title and text are both HTML-escaped; %1 is replaced in the title element and in the heading.
Response page(const QString& title, const QString& text) {
    const QString html = QStringLiteral("<!doctype html><meta charset=utf-8><title>%1</title>"
                                        "<h1>%1</h1><p>%2</p>")
                             .arg(title.toHtmlEscaped(), text.toHtmlEscaped());
    return Response{.headers = {{"content-type", "text/html; charset=utf-8"}},
                    .body = html.toUtf8()};
}

// expireAt is kept in UTC; used grows with each subscription download and feeds the reported
// traffic.
struct Account {
    QDateTime expireAt;
    QString email; // empty for a trial without login
    bool trial = false;
    qint64 used = 0;
};

struct Server {
    QString name;
    int delayMs;
    bool dead;
};

class DemoService {
public:
    DemoService() {
        const std::vector<Server> servers = {
            {QStringLiteral("🇩🇪 Франкфурт"), 40, false},
            {QStringLiteral("🇳🇱 Амстердам Wi-Fi"), 90, false},
            {QStringLiteral("🇫🇮 Хельсинки LTE"), 130, false},
            {QStringLiteral("🇸🇬 Сингапур"), 220, false},
            {QStringLiteral("🇺🇸 Нью-Йорк"), 0, true},
        };
        for (const Server& s : servers) {
            auto proxy = std::make_unique<StandinVpnServer>(s.delayMs);
            links_ += vlessLink(proxy->port(), s.name) + '\n';
            // The dead server's link stays in the list, so it shows up in the subscription but
            // cannot be reached.
            if (s.dead)
                proxy->shutDown();
            proxies_.push_back(std::move(proxy));
        }
        // A real service keeps its clients' connections: each request need not be a new
        // TLS handshake.
        service_.setKeepAlive(true);
        service_.route(QStringLiteral("/api.php"), [this](const Request& r) { return api(r); });
        // The payment page opens in the browser, which does not know the demo's authority.
        paymentPage_.route(QStringLiteral("/pay"), [this](const Request& r) { return pay(r); });
        // Both geo files get the same 64 KiB of 'g' bytes.
        const QByteArray geo(64 * 1024, 'g');
        service_.route(QStringLiteral("/geo/geoip.dat"), Response{.body = geo});
        service_.route(QStringLiteral("/geo/geosite.dat"), Response{.body = geo});
        service_.route(QStringLiteral("/generate_204"), Response{.status = 204});
        // The same build entry is offered for Windows and Linux.
        service_.route(QStringLiteral("/dl/app/latest.json"), [](const Request&) {
            // The running version: the program reports that it is up to date.
            const json build = {{"version", "0.2.15"},
                                {"url", "https://127.0.0.1/dl/app/lumivor.tar.gz"},
                                {"sha256", std::string(64, '0')},
                                {"notes", "Демо"}};
            return jsonAnswer({{"windows", build}, {"linux", build}});
        });
        // Each page is rendered once here; the route then serves that fixed response.
        for (const auto& [path, title] : std::map<QString, QString>{
                 {QStringLiteral("/support.html"), QStringLiteral("Поддержка")},
                 {QStringLiteral("/oferta.html"), QStringLiteral("Оферта")},
                 {QStringLiteral("/privacy.html"), QStringLiteral("Политика конфиденциальности")},
                 {QStringLiteral("/app/"), QStringLiteral("Q-VPN для всех устройств")},
                 {QStringLiteral("/news.html"), QStringLiteral("Новости демо-сервиса")}})
            service_.route(path, page(title, QStringLiteral("Страница демо-сервиса.")));
    }

    QString base() const { return service_.base(); }

    QString environment() const {
        return QStringLiteral("QVPN_SERVICE_URL=%1\nQVPN_GEO_URL=%1/geo\nQVPN_PROBE_URL=%1/"
                              "generate_204\nQVPN_CA_FILE=%2\n")
            .arg(base(), LocalServer::caFile());
    }

private:
    static QByteArray vlessLink(quint16 port, const QString& name) {
        return "vless://6f2c1a5e-0000-4000-8000-" +
               QByteArray::number(port).rightJustified(12, '0') +
               "@127.0.0.1:" + QByteArray::number(port) +
               "?security=reality&sni=example.com&pbk=demo-key&sid=ab&type=tcp&flow=xtls-rprx-"
               "vision#" +
               QUrl::toPercentEncoding(name);
    }

    // Parsing does not throw: bad JSON or a non-object body becomes an empty object, so every
    // field then reads as missing.
    static json body(const Request& r) {
        const json parsed = json::parse(r.body.toStdString(), nullptr, false);
        return parsed.is_object() ? parsed : json::object();
    }

    // A missing or non-string field gives an empty QString.
    static QString text(const json& object, const char* name) {
        const auto it = object.find(name);
        return it != object.end() && it->is_string()
                   ? QString::fromStdString(it->get<std::string>())
                   : QString();
    }

    // The key is "demo" plus 16 zero-padded hex digits, so 0xabc gives demo0000000000000abc. An
    // existing entry with the same key would be replaced.
    QString issueKey(Account account) {
        const QString key = QStringLiteral("demo%1").arg(QRandomGenerator::global()->generate64(),
                                                         16, 16, QLatin1Char('0'));
        accounts_[key] = std::move(account);
        return key;
    }

    Response api(const Request& r) {
        // The operation comes from query item a and the account key from k; every action that is
        // not matched below gets a 400.
        const QString action = r.queryItem(QStringLiteral("a"));
        const QString key = r.queryItem(QStringLiteral("k"));
        if (action == QStringLiteral("sub"))
            return subscription(key);
        if (action == QStringLiteral("app_trial")) {
            // A trial account has no e-mail, runs out one day from now and starts with no traffic
            // used.
            const QString issued =
                issueKey({QDateTime::currentDateTimeUtc().addDays(1), QString(), true, 0});
            say(QStringLiteral("Пробный день выдан"));
            return jsonAnswer({{"key", issued.toStdString()}, {"free_day", true}});
        }
        if (action == QStringLiteral("app_code")) {
            // The e-mail is lowercased, so codes and accounts are matched regardless of case.
            const QString email = text(body(r), "email").toLower();
            if (!email.contains('@'))
                return jsonAnswer({{"detail", "Неверный адрес почты"}}, 400);
            const QString code =
                QString::number(QRandomGenerator::global()->bounded(100000, 999999));
            codes_[email] = code;
            say(QStringLiteral("Код для входа %1: %2").arg(email, code));
            return jsonAnswer({{"ok", true}});
        }
        if (action == QStringLiteral("app_login")) {
            const json b = body(r);
            const QString email = text(b, "email").toLower();
            // contains is checked first, so operator[] never inserts an entry for an unknown
            // e-mail.
            if (!codes_.contains(email) || codes_[email] != text(b, "code"))
                return jsonAnswer({{"detail", "Неверный код"}}, 400);
            // Each code works once.
            codes_.erase(email);
            // A later login with the same e-mail returns the existing key without changing its
            // expiry. Trial accounts have an empty e-mail and are never matched here.
            for (const auto& [existing, account] : accounts_)
                if (account.email == email)
                    return jsonAnswer({{"key", existing.toStdString()}, {"free_day", false}});
            const QString issued =
                issueKey({QDateTime::currentDateTimeUtc().addDays(30), email, false, 0});
            return jsonAnswer({{"key", issued.toStdString()}, {"free_day", false}});
        }
        if (action == QStringLiteral("app_msg"))
            return jsonAnswer({{"messages", messages()}});
        if (action == QStringLiteral("renew_info")) {
            const auto it = accounts_.find(key);
            // An unknown key or a trial account without e-mail reports found false.
            if (it == accounts_.end() || it->second.email.isEmpty())
                return jsonAnswer({{"found", false}});
            return jsonAnswer({{"found", true}, {"email", it->second.email.toStdString()}});
        }
        if (action == QStringLiteral("renew"))
            return renew(body(r));
        // Prices are in kopeks: 29900 is 299.00 for 30 days.
        if (action == QStringLiteral("config"))
            return jsonAnswer({{"tariffs",
                                {{{"name", "Q-VPN"},
                                  {"periods",
                                   {{{"days", 30}, {"price_kopeks", 29900}},
                                    {{"days", 90}, {"price_kopeks", 79900}},
                                    {{"days", 360}, {"price_kopeks", 249900}}}}}}}});
        return jsonAnswer({{"detail", "Неизвестная операция"}}, 400);
    }

    // Unknown keys get 404. Each fetch adds 3 MiB to used.
    Response subscription(const QString& key) {
        const auto it = accounts_.find(key);
        if (it == accounts_.end())
            return Response{.status = 404, .body = "not found"};
        Account& account = it->second;
        account.used += 3 * 1024 * 1024; // each download "uses" a little traffic
        // After two fetches used is 6291456, so upload=2097152 and download=6291456. total is 50
        // GiB (53687091200), and expire is in Unix seconds.
        const QByteArray userInfo =
            "upload=" + QByteArray::number(account.used / 3) +
            "; download=" + QByteArray::number(account.used) +
            "; total=" + QByteArray::number(50LL * 1024 * 1024 * 1024) +
            "; expire=" + QByteArray::number(account.expireAt.toSecsSinceEpoch());
        QList<QPair<QByteArray, QByteArray>> headers = {{"subscription-userinfo", userInfo},
                                                        {"routing", routingLink()}};
        // Only trial accounts get this extra header.
        if (account.trial)
            headers.append(qMakePair(QByteArray("x-kestra-trial"), QByteArray("1")));
        // The body is every link line, newline-separated, encoded as base64.
        return Response{.headers = headers, .body = links_.toBase64()};
    }

    // The routing profile of the subscription: the default profile with the geo files of this
    // service.
    QByteArray routingLink() const {
        const json profile = {
            {"ProxySites", {"geosite:youtube", "geosite:telegram"}},
            {"ProxyIp", {"geoip:telegram"}},
            {"DirectSites", {"geosite:private", "domain:ru"}},
            {"DirectIp", {"geoip:private", "geoip:ru"}},
            {"BlockSites", {"geosite:category-ads-all"}},
            {"BlockIp", json::array()},
            {"RemoteDNSDomain", "cloudflare-dns.com"},
            {"RemoteDNSIP", "1.1.1.1"},
            {"DomesticDNSIP", "77.88.8.8"},
            {"DomainStrategy", "IPIfNonMatch"},
            {"DnsHosts", json::object()},
            {"Geoipurl", (base() + QStringLiteral("/geo/geoip.dat")).toStdString()},
            {"Geositeurl", (base() + QStringLiteral("/geo/geosite.dat")).toStdString()},
            {"LastUpdated", "2026-12-01"},
            {"GlobalProxy", "true"}};
        return "lumi://routing/add/" + QByteArray::fromStdString(profile.dump()).toBase64();
    }

    json messages() const {
        return json::array({{{"id", "demo-renew"},
                             {"title", "Скидка на продление"},
                             {"text", "Продлите подписку на 90 дней со скидкой."},
                             {"button", "Продлить"},
                             {"action", "renew"},
                             {"days", 90}},
                            {{"id", "demo-news"},
                             {"title", "Новые серверы"},
                             {"text", "В демо-сервисе появились серверы в Финляндии и Сингапуре."},
                             {"button", "Подробнее"},
                             {"action", "url"},
                             {"url", (base() + QStringLiteral("/news.html")).toStdString()}}});
    }

    Response renew(const json& b) {
        const QString key = text(b, "k");
        // period_days is read only when sent as a string; a JSON number reads as empty, gives 0
        // days and takes the 400 answer.
        const int days = text(b, "period_days").toInt();
        if (!accounts_.contains(key) || days <= 0)
            return jsonAnswer({{"detail", "Не удалось создать платёж"}}, 400);
        // The payment id is the random 64-bit value in hex, without padding.
        const QString payment = QString::number(QRandomGenerator::global()->generate64(), 16);
        payments_[payment] = {key, days};
        // The payment link points at the plain-HTTP page server, not the HTTPS service.
        return jsonAnswer(
            {{"payment_url",
              (paymentPage_.base() + QStringLiteral("/pay?id=") + payment).toStdString()}});
    }

    // Opening the payment page counts as paying: the subscription is extended.
    Response pay(const Request& r) {
        // An unknown or already-used id gets the not-found page.
        const auto it = payments_.find(r.queryItem(QStringLiteral("id")));
        if (it == payments_.end())
            return page(QStringLiteral("Оплата"), QStringLiteral("Платёж не найден."));
        // Key and days are copied out before erase, which invalidates the iterator.
        const auto [key, days] = it->second;
        payments_.erase(it);
        Account& account = accounts_[key];
        // The extension starts from the later of the current expiry and now: with 4 days left, 30
        // days gives 34 from now; after expiry it gives 30 from now.
        const QDateTime from = std::max(account.expireAt, QDateTime::currentDateTimeUtc());
        account.expireAt = from.addDays(days);
        // A paid account no longer carries the trial header.
        account.trial = false;
        say(QStringLiteral("Оплачено %1 дн.").arg(days));
        return page(
            QStringLiteral("Оплата принята"),
            QStringLiteral("Подписка продлена до %1.")
                .arg(account.expireAt.toLocalTime().toString(QStringLiteral("dd.MM.yyyy"))));
    }

    LocalServer service_;
    LocalServer paymentPage_{LocalServer::Scheme::Http};
    std::vector<std::unique_ptr<StandinVpnServer>> proxies_;
    QByteArray links_;
    // Accounts are never removed, so keys stay valid for as long as the process runs.
    std::map<QString, Account> accounts_;
    std::map<QString, QString> codes_;
    // Maps a payment id to the account key and the number of days it buys.
    std::map<QString, std::pair<QString, int>> payments_;
};

// A signal handler may only write a byte; the event loop then quits, and main's return
// destroys what holds the temporary folder.
int signalPipe[2] = {-1, -1};

// write is async-signal-safe; its result is ignored because nothing more can be done inside the
// handler.
extern "C" void onEndSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void quitOnEndSignals(QCoreApplication& app) {
    // If the socket pair cannot be made, no handlers are installed and the signals keep their
    // default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    // The notifier is parented to app, so it is deleted with it; it fires on the main thread once
    // the event loop runs.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("env-file"), QStringLiteral("Write the settings here."),
                      QStringLiteral("path")});
    parser.addHelpOption();
    // process prints help or an option error and exits the process when asked to.
    parser.process(app);
    // Installed before the servers start, so a signal during start-up waits as a byte in the
    // socket until exec runs the loop.
    quitOnEndSignals(app);

    DemoService demo;
    const QString environment = demo.environment();
    if (parser.isSet(QStringLiteral("env-file"))) {
        QFile file(parser.value(QStringLiteral("env-file")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(environment.toUtf8()) < 0) {
            say(QStringLiteral("Не удалось записать ") + file.fileName());
            // Returning destroys demo and its servers, so the temporary folder goes even on this
            // path.
            return 1;
        }
    }
    say(QStringLiteral("Демо-сервис работает: ") + demo.base());
    // trimmed drops the final newline, since say adds its own.
    say(environment.trimmed());
    // Runs until an end signal quits the loop; the return value of exec becomes the exit code.
    return app.exec();
}
