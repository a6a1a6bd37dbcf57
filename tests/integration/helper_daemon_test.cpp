// The helper as a separate root process in a private network namespace made by the test, with
// a veth uplink and a default gateway, the stand-in core as its core run under an unused uid,
// and clients of other uids speaking to it through a socket bridge started with setpriv.
#include "core/xray_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <csignal>
#include <deque>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The uid and gid the helper is told to run the core as; the status checks below expect 61234 in
// every Uid and Gid field of the core. No account is expected to own it.
constexpr uid_t kCoreUid = 61234;
// The user that starts the tunnel and so becomes its owner; its own geo folder is made for it in
// SetUp.
constexpr uid_t kOwnerUid = 61235;
// A second user with a geo folder of its own, used to check what the helper refuses to anyone but
// the owner.
constexpr uid_t kOtherUid = 61236;
// The server host put into the configuration and into serverIps; tests look up its /32 route to
// see what the helper added or removed.
const QString kServer = QStringLiteral("203.0.113.5");

// Returns stdout followed by stderr, so an error printed by ip, nft or grep shows up in the text;
// the exit status is ignored, and a command still running after 10 s yields whatever it printed so
// far.
QString run(const QString& command) {
    QProcess shell;
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    shell.waitForFinished(10000);
    return QString::fromLocal8Bit(shell.readAllStandardOutput() + shell.readAllStandardError());
}

// True only when the shell ended within 10 s, exited normally and returned 0; in an `&&` chain any
// failing step makes it false.
bool runOk(const QString& command) {
    QProcess shell;
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    return shell.waitForFinished(10000) && shell.exitStatus() == QProcess::NormalExit &&
           shell.exitCode() == 0;
}

// Empty when there is no host route for the address, otherwise the route line; tests compare with
// empty for "removed" and search for "via <gateway>" for the path.
QString routeTo(const QString& address) {
    return run(QStringLiteral("ip -4 route show %1/32").arg(address)).trimmed();
}

// "Name:\tvalue" from /proc/<pid>/status.
QString statusField(pid_t pid, const char* name) {
    // An unreadable or missing entry, as for a process that is gone, gives an empty string, which
    // isZombieOrGone counts as ended.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    // The colon keeps a name from matching a longer field that starts with it; the value is
    // trimmed, so "Uid:\t0\t0\t0\t0" gives "0\t0\t0\t0" with the inner tabs kept.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(name) + ':'))
            return QString::fromLatin1(line.mid(qstrlen(name) + 1).trimmed());
    }
    return {};
}

// Empty when the reply carries no "error" key, so contains() and startsWith() checks then fail
// instead of throwing.
QString errorOf(const Json& reply) {
    return QString::fromStdString(reply.value("error", std::string()));
}

// A process that has exited but not been reaped keeps its /proc entry in state Z, so both an empty
// state and a state starting with Z count as ended.
bool isZombieOrGone(pid_t pid) {
    const QString state = statusField(pid, "State");
    return state.isEmpty() || state.startsWith(QLatin1Char('Z'));
}

// Polls every 20 ms; done() is evaluated at least once even with a zero limit, and true wins over
// an expired deadline only if it is seen before the time check.
template <typename Predicate> bool waitFor(Predicate done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// A client of the helper as another user: the bridge, started through setpriv, copies lines
// both ways.
class Client {
public:
    // setpriv sets real and effective uid and gid to the given uid and clears supplementary groups
    // before running the bridge, so the bridge reaches the socket as that user only; the gid is
    // taken equal to the uid.
    Client(const QString& socket, uid_t uid) {
        process_.start(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=%1").arg(uid),
                        QStringLiteral("--regid=%1").arg(uid), QStringLiteral("--clear-groups"),
                        QStringLiteral(QVPN_HELPER_BRIDGE), socket});
        process_.waitForStarted(5000);
    }
    ~Client() { close(); }

    // Killing the bridge drops its connection to the helper; the destructor does the same, which
    // the tests use to model a program that was killed.
    void close() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

    // Bytes go to the bridge's stdin, which it copies to the helper; waits up to 3 s for them to
    // be written.
    void sendRaw(const QByteArray& bytes) {
        process_.write(bytes);
        process_.waitForBytesWritten(3000);
    }

    // Sends one JSON line, then reads lines until one whose "id" equals the sent one; event lines
    // read meanwhile are queued for event(), other lines are dropped. At the deadline or when the
    // bridge stops it returns {"timedOut":true}, so an "ok" check then fails instead of hanging.
    Json request(Json message, std::chrono::milliseconds limit = 15s) {
        const auto id = message["id"];
        sendRaw(QByteArray::fromStdString(message.dump()) + '\n');
        const auto end = std::chrono::steady_clock::now() + limit;
        // A line with an "event" key is never taken as the reply, even if it also carries an id.
        while (auto line = nextLine(end)) {
            if (line->contains("event"))
                events_.push_back(*line);
            else if ((*line)["id"] == id)
                return *line;
        }
        return Json{{"timedOut", true}};
    }

    // Ids start at 1001 and rise per call, so each reply is matched to its own request and never
    // to a startRequest, which uses id 1.
    Json ask(const char* op) { return request(Json{{"id", ++lastId_}, {"op", op}}); }

    // The next event named `name` (earlier others are kept), or null.
    Json event(const char* name, std::chrono::milliseconds limit = 10s) {
        // Queued events are searched oldest first, so an event that arrived during a request() is
        // found; otherwise one more line is read and the queue rescanned. Null comes back at the
        // deadline or once the bridge has stopped with no full line buffered.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)["event"] == name) {
                    Json found = *it;
                    events_.erase(it);
                    return found;
                }
            }
            auto line = nextLine(end);
            if (!line)
                return nullptr;
            // Every line read here is queued, so an event of another name stays available to a
            // later call.
            events_.push_back(*line);
        }
    }

    // True when the bridge process finished within the limit.
    bool connectionClosed(std::chrono::milliseconds limit) {
        return process_.waitForFinished(static_cast<int>(limit.count()));
    }

private:
    // A complete buffered line is returned at once without waiting; only when none is buffered
    // does it wait for more output, for at most the time left. A partial trailing line stays in
    // buffer_ for the next call.
    std::optional<Json> nextLine(std::chrono::steady_clock::time_point end) {
        for (;;) {
            const qsizetype newline = buffer_.indexOf('\n');
            if (newline >= 0) {
                const QByteArray line = buffer_.left(newline);
                buffer_.remove(0, newline + 1);
                // With buffer_ "{A}\n{B" this parses "{A}" and leaves "{B" buffered.
                return Json::parse(line.constData(), line.constData() + line.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // The remaining time is rounded down to whole milliseconds, so less than 1 ms left
            // counts as expired.
            if (left.count() <= 0 || process_.state() == QProcess::NotRunning)
                return std::nullopt;
            // Returns as soon as any output arrives; an incomplete line just makes the loop wait
            // again.
            process_.waitForReadyRead(static_cast<int>(left.count()));
            buffer_ += process_.readAllStandardOutput();
        }
    }

    QProcess process_;
    // Bytes read from the bridge not yet split into lines.
    QByteArray buffer_;
    // Event messages read but not yet claimed by event(), in arrival order.
    std::deque<Json> events_;
    // Last id used by ask().
    int lastId_ = 1000;
};

// Fixed credentials; only the host varies, so two configurations differ just in their server.
VlessEndpoint endpoint(const QString& host) {
    VlessEndpoint e;
    e.uuid = "11111111-2222-3333-4444-555555555555";
    e.host = host;
    e.security = "reality";
    e.sni = "www.example.com";
    e.pbk = "PBK";
    e.sid = "ab12";
    return e;
}

// The program's own kind of configuration, with geo matchers, so the core needs the geo files.
Json programConfig(const QString& server) {
    const RoutingProfile profile = RoutingProfile::fromJson(Json::parse(R"({
        "ProxySites": ["geosite:youtube"], "DirectIp": ["geoip:ru"], "RemoteDNSIP": "9.9.9.9",
        "DomesticDNSIP": "77.88.8.1", "DomainStrategy": "AsIs", "GlobalProxy": true})"));
    // One endpoint at the given host, with the same profile passed for both profile arguments.
    return buildConfig({endpoint(server)}, profile, profile);
}

class HelperDaemonTest : public testing::Test {
protected:
    // Each step that needs root or kernel support skips rather than fails. unshare moves this
    // whole test process into a new network namespace, so the helper and every shell command
    // started later inherit it and the host's routes are not touched.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (private network namespace, other uids)";
        if (::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a private network namespace";
        // A new namespace holds only lo; the veth pair gives qv0 an address on its subnet so that
        // a default route via the gateway can be added. Nothing answers at the gateway; only
        // routes are checked.
        if (!runOk(QStringLiteral(
                "ip link set lo up && ip link add qv0 type veth peer name qv1 && "
                "ip addr add 10.77.0.2/24 dev qv0 && ip link set qv0 up && ip link set qv1 up && "
                "ip route add default via 10.77.0.1 dev qv0")))
            GTEST_SKIP() << "cannot set up the namespace's uplink";
        // The temporary folder is opened to 0755 so the unprivileged bridge users can reach the
        // socket inside it.
        ASSERT_TRUE(folder_.isValid());
        ::chmod(QFile::encodeName(folder_.path()).constData(), 0755);
        socket_ = folder_.filePath(QStringLiteral("helper.sock"));
        runDir_ = folder_.filePath(QStringLiteral("run"));
        // Each user gets a geo folder of its own, so one user's folder can be offered to the
        // helper by another.
        makeGeoDir(kOwnerUid);
        makeGeoDir(kOtherUid);
    }

    // SIGTERM, then SIGKILL after 10 s, gives the helper its chance to remove routes, policy and
    // files before the namespace goes.
    void TearDown() override {
        stopDaemon();
        // The namespace (and every route in it) goes with this test process.
    }

    QString geoDir(uid_t uid) const { return folder_.filePath(QStringLiteral("geo-%1").arg(uid)); }

    // Two files with known contents, each owned by the uid, in a folder of mode 0700 owned by the
    // uid, so only that user and root can read them; the content "geo data of geosite.dat" is what
    // the copy check compares.
    void makeGeoDir(uid_t uid) {
        const QString dir = geoDir(uid);
        QDir().mkpath(dir);
        for (const char* name : {"geoip.dat", "geosite.dat"}) {
            QFile file(dir + QLatin1Char('/') + QLatin1String(name));
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray("geo data of ") + name);
            file.close();
            ::chown(QFile::encodeName(file.fileName()).constData(), uid, uid);
        }
        ::chown(QFile::encodeName(dir).constData(), uid, uid);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }

    // Each coreEnvironment entry is split at its first '=': "A=b=c" sets A to "b=c".
    void startDaemon(const QStringList& coreEnvironment = {}) {
        daemon_ = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The core runs as an unprivileged uid, and /dev/net/tun may be root's only here (the
        // helper passes its environment on to the core).
        environment.insert(QStringLiteral("STANDIN_CORE_NO_ADAPTER"), QStringLiteral("1"));
        for (const QString& entry : coreEnvironment)
            environment.insert(entry.section(QLatin1Char('='), 0, 0),
                               entry.section(QLatin1Char('='), 1));
        daemon_->setProcessEnvironment(environment);
        // The helper's stderr goes to the test's stderr for diagnostics; its stdout stays unread
        // in the QProcess.
        daemon_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The core's uid and gid are both kCoreUid; the run dir is where tests later read
        // core.pid, host-routes.txt and the core's files.
        daemon_->start(QStringLiteral(QVPN_HELPER),
                       {QStringLiteral("--socket"), socket_, QStringLiteral("--run-dir"), runDir_,
                        QStringLiteral("--core"), QStringLiteral(QVPN_STANDIN_CORE),
                        QStringLiteral("--core-uid"), QString::number(kCoreUid),
                        QStringLiteral("--core-gid"), QString::number(kCoreUid),
                        QStringLiteral("--config"), folder_.filePath(QStringLiteral("none.conf"))});
        ASSERT_TRUE(daemon_->waitForStarted(5000));
        // start() returns before the helper listens; the socket file appearing is taken as the
        // sign that it does.
        ASSERT_TRUE(waitFor([this] { return QFileInfo::exists(socket_); }, 10s))
            << "the helper never listened";
    }

    // Does nothing when the helper never started or has already ended, so TearDown can call it
    // after a test that killed it.
    void stopDaemon() {
        if (daemon_ && daemon_->state() != QProcess::NotRunning) {
            daemon_->terminate();
            if (!daemon_->waitForFinished(10000)) {
                daemon_->kill();
                daemon_->waitForFinished(3000);
            }
        }
    }

    // Id 1, serverIps holding just the server host, and the given uid's geo folder; tests override
    // fields to build refused requests.
    Json startRequest(uid_t uid, const QString& server = kServer) {
        Json request;
        request["id"] = 1;
        request["op"] = "start";
        request["config"] = programConfig(server);
        request["serverIps"] = Json::array({server.toStdString()});
        request["geoDir"] = geoDir(uid).toStdString();
        return request;
    }

    // The first space-separated field of core.pid: "4321 ..." gives 4321. A missing file or a
    // non-number gives 0, which tests read as "no core recorded".
    pid_t recordedCorePid() const {
        QFile record(runDir_ + QStringLiteral("/core.pid"));
        if (!record.open(QIODevice::ReadOnly))
            return 0;
        return record.readAll().split(' ').value(0).toInt();
    }

    // Where the helper keeps the core's own copies of its configuration and geo files.
    QString coreFile(const QString& name) const {
        return runDir_ + QStringLiteral("/core/") + name;
    }

    // Removed with all its contents when the fixture is destroyed.
    QTemporaryDir folder_;
    QString socket_;
    QString runDir_;
    std::unique_ptr<QProcess> daemon_;
};

} // namespace

TEST_F(HelperDaemonTest, StartRunsTheCoreAsItsUserWithTwoCapabilitiesThenStopCleansUp) {
    startDaemon();
    Client owner(socket_, kOwnerUid);
    // Before any start: nothing runs and there is no owner.
    Json hello = owner.ask("hello");
    EXPECT_EQ(hello["ok"], true);
    EXPECT_EQ(hello["version"], 1);
    EXPECT_EQ(hello["running"], false);
    EXPECT_TRUE(hello["owner"].is_null());
    // Every event check below relies on this subscription.
    EXPECT_EQ(owner.ask("subscribe")["ok"], true);

    const Json started = owner.request(startRequest(kOwnerUid));
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(started["id"], 1);
    EXPECT_FALSE(owner.event("started").is_null());
    // The core's lines may arrive in more than one output event.
    bool sawCoreLine = false;
    // Ends at the first output event whose lines carry the core's marker text, or when no output
    // event comes within 10 s.
    while (!sawCoreLine) {
        const Json output = owner.event("output");
        if (output.is_null())
            break;
        // The lines array is dumped to one string and searched, so the check works whichever
        // element holds the marker.
        sawCoreLine = QString::fromStdString(output["lines"].dump()).contains("stand-in core");
    }
    EXPECT_TRUE(sawCoreLine);

    // The server's host route goes through the uplink's gateway, and it is recorded.
    EXPECT_TRUE(routeTo(kServer).contains(QStringLiteral("via 10.77.0.1")))
        << routeTo(kServer).toStdString();
    QFile record(runDir_ + QStringLiteral("/host-routes.txt"));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    // The record holds the server address alone, once trailing whitespace is trimmed.
    EXPECT_EQ(record.readAll().trimmed(), kServer.toUtf8());
    record.close();

    // The core: the given uid and gid, no groups, exactly the two capabilities everywhere.
    const pid_t core = recordedCorePid();
    ASSERT_GT(core, 0);
    // The four fields are real, effective, saved and filesystem ids.
    EXPECT_EQ(statusField(core, "Uid"), QStringLiteral("61234\t61234\t61234\t61234"));
    EXPECT_EQ(statusField(core, "Gid"), QStringLiteral("61234\t61234\t61234\t61234"));
    EXPECT_EQ(statusField(core, "Groups"), QString());
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"})
        EXPECT_EQ(statusField(core, set), QStringLiteral("0000000000003000")) << set;
    // With NoNewPrivs set, executing a set-uid or file-capability binary cannot raise the core's
    // privileges.
    EXPECT_EQ(statusField(core, "NoNewPrivs"), QStringLiteral("1"));
    EXPECT_EQ(::getpgid(core), core) << "the core leads a process group of its own";

    // Its configuration and geo files: the core user's, readable by it only.
    for (const QString& name : {QStringLiteral("config.json"), QStringLiteral("geo/geoip.dat"),
                                QStringLiteral("geo/geosite.dat")}) {
        struct stat info = {};
        // lstat, not stat, so a symlink in place of a file is reported as itself instead of
        // followed.
        ASSERT_EQ(::lstat(QFile::encodeName(coreFile(name)).constData(), &info), 0)
            << name.toStdString();
        EXPECT_EQ(info.st_uid, kCoreUid);
        // Masking with 07777 keeps the permission bits plus set-uid, set-gid and sticky.
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name.toStdString();
    }
    QFile geo(coreFile(QStringLiteral("geo/geosite.dat")));
    ASSERT_TRUE(geo.open(QIODevice::ReadOnly));
    // Matches what makeGeoDir wrote for the owner, so the helper copied the owner's own file.
    EXPECT_EQ(geo.readAll(), QByteArray("geo data of geosite.dat"));

    // As owner, this connection also gets owner-only fields: the metrics port and the core's last
    // lines.
    hello = owner.ask("hello");
    EXPECT_EQ(hello["running"], true);
    EXPECT_EQ(hello["owner"], kOwnerUid);
    EXPECT_EQ(hello["mine"], true);
    EXPECT_TRUE(hello["metricsPort"].is_number_integer());
    EXPECT_FALSE(hello["lastLines"].empty());

    EXPECT_EQ(owner.ask("stop")["ok"], true);
    // After the stop, the core must end within 3 s, and its host route, route record and
    // configuration copy must all be gone.
    EXPECT_TRUE(waitFor([core] { return isZombieOrGone(core); }, 3s));
    EXPECT_EQ(routeTo(kServer), QString());
    EXPECT_FALSE(QFileInfo::exists(runDir_ + QStringLiteral("/host-routes.txt")));
    EXPECT_FALSE(QFileInfo::exists(coreFile(QStringLiteral("config.json"))));
    EXPECT_TRUE(owner.event("exited", 500ms).is_null()) << "a requested stop sends no exit event";
    EXPECT_EQ(owner.ask("hello")["running"], false);
    // A second stop with nothing running still replies ok.
    EXPECT_EQ(owner.ask("stop")["ok"], true) << "a stop of nothing is fine";
}

TEST_F(HelperDaemonTest, ACoreThatEndsByItselfIsReportedAndItsRoutesGo) {
    // Passed on to the core through the helper's environment; exitCode 7 is what the exited event
    // must then report.
    startDaemon(
        {QStringLiteral("STANDIN_CORE_LINES=3"), QStringLiteral("STANDIN_CORE_EXIT_CODE=7")});
    Client owner(socket_, kOwnerUid);
    owner.ask("subscribe");
    ASSERT_EQ(owner.request(startRequest(kOwnerUid))["ok"], true);
    // No stop was asked for, so the core ending on its own must produce an exited event carrying
    // the code and last lines.
    const Json exited = owner.event("exited");
    ASSERT_FALSE(exited.is_null());
    EXPECT_EQ(exited["exitCode"], 7);
    EXPECT_FALSE(exited["lines"].empty());
    EXPECT_EQ(routeTo(kServer), QString());
    EXPECT_EQ(owner.ask("hello")["running"], false);
}

TEST_F(HelperDaemonTest, AnotherUserIsRefusedWhileTheTunnelIsNotTheirs) {
    startDaemon();
    // Subscribed while nothing ran: the owner's core is still none of its business.
    Client other(socket_, kOtherUid);
    EXPECT_EQ(other.ask("subscribe")["ok"], true);
    Client owner(socket_, kOwnerUid);
    owner.ask("subscribe");
    ASSERT_EQ(owner.request(startRequest(kOwnerUid))["ok"], true);
    EXPECT_FALSE(owner.event("started").is_null());
    const pid_t core = recordedCorePid();
    EXPECT_TRUE(other.event("output", 300ms).is_null());
    // The 300 ms read above would already have queued a started event, so a short wait is enough
    // here.
    EXPECT_TRUE(other.event("started", 10ms).is_null());

    const Json hello = other.ask("hello");
    EXPECT_EQ(hello["running"], true);
    EXPECT_EQ(hello["owner"], kOwnerUid);
    EXPECT_EQ(hello["mine"], false);
    // Owner-only fields are left out of the reply for another user.
    EXPECT_FALSE(hello.contains("lastLines"));
    EXPECT_FALSE(hello.contains("metricsPort"));
    const std::string refusal = "VPN уже используется другим пользователем системы";
    // Each of these operations is refused with the same text while the owner's tunnel runs.
    for (const char* op : {"stop", "status", "subscribe", "reroute", "protect", "unprotect"}) {
        const Json reply = other.ask(op);
        EXPECT_EQ(reply["ok"], false) << op;
        EXPECT_EQ(reply["error"], refusal) << op;
    }
    // A different server is used so that a route added for it could be seen apart from the
    // owner's.
    const Json start = other.request(startRequest(kOtherUid, QStringLiteral("198.51.100.7")));
    EXPECT_EQ(start["error"], refusal);
    EXPECT_EQ(routeTo(QStringLiteral("198.51.100.7")), QString());
    EXPECT_FALSE(isZombieOrGone(core)) << "the owner's core keeps running";
    EXPECT_EQ(owner.ask("status")["running"], true);
}

TEST_F(HelperDaemonTest, TheTunnelOutlivesItsOwnersConnectionAndIsAdoptedByTheNext) {
    startDaemon();
    auto first = std::make_unique<Client>(socket_, kOwnerUid);
    ASSERT_EQ(first->request(startRequest(kOwnerUid))["ok"], true);
    const pid_t core = recordedCorePid();
    // Destroying the client kills its bridge, dropping the owner's connection without a stop.
    first.reset(); // the program was killed

    // Gives the helper time to notice the closed connection; the core and its route must still be
    // there.
    QThread::msleep(300);
    EXPECT_FALSE(isZombieOrGone(core));
    EXPECT_FALSE(routeTo(kServer).isEmpty());

    // A new connection of the same uid is the owner's again without starting anything.
    Client next(socket_, kOwnerUid);
    const Json hello = next.ask("hello");
    EXPECT_EQ(hello["running"], true);
    EXPECT_EQ(hello["mine"], true);
    EXPECT_FALSE(hello["lastLines"].empty());
    EXPECT_EQ(next.ask("subscribe")["ok"], true);
    EXPECT_EQ(next.ask("stop")["ok"], true);
    EXPECT_TRUE(waitFor([core] { return isZombieOrGone(core); }, 3s));
    EXPECT_EQ(routeTo(kServer), QString());
}

TEST_F(HelperDaemonTest, ARestartedHelperSweepsTheCoreAndRoutesOfOneThatDied) {
    startDaemon();
    {
        // The client's scope ends its connection; the tunnel stays.
        Client owner(socket_, kOwnerUid);
        ASSERT_EQ(owner.request(startRequest(kOwnerUid))["ok"], true);
    }
    const pid_t core = recordedCorePid();
    ASSERT_GT(core, 0);
    daemon_->kill(); // no chance to clean up
    daemon_->waitForFinished(3000);
    // A killed helper leaves its socket file behind, and startDaemon waits for that file to
    // appear, so a stale one would make the wait pass at once.
    QFile::remove(socket_);
    ASSERT_FALSE(isZombieOrGone(core));
    ASSERT_FALSE(routeTo(kServer).isEmpty());

    // On start the new helper must end the recorded core and remove its route, host-routes.txt and
    // core.pid.
    startDaemon();
    EXPECT_TRUE(waitFor([core] { return isZombieOrGone(core); }, 3s));
    EXPECT_EQ(routeTo(kServer), QString());
    EXPECT_FALSE(QFileInfo::exists(runDir_ + QStringLiteral("/host-routes.txt")));
    EXPECT_FALSE(QFileInfo::exists(runDir_ + QStringLiteral("/core.pid")));
}

TEST_F(HelperDaemonTest, TerminatingTheHelperStopsTheCoreAndRemovesWhatItAdded) {
    startDaemon();
    Client owner(socket_, kOwnerUid);
    ASSERT_EQ(owner.request(startRequest(kOwnerUid))["ok"], true);
    const pid_t core = recordedCorePid();
    // SIGTERM: the helper must exit normally with code 0, having ended the core, removed the route
    // and removed its socket file.
    daemon_->terminate();
    ASSERT_TRUE(daemon_->waitForFinished(10000));
    EXPECT_EQ(daemon_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon_->exitCode(), 0);
    EXPECT_TRUE(waitFor([core] { return isZombieOrGone(core); }, 3s));
    EXPECT_EQ(routeTo(kServer), QString());
    EXPECT_FALSE(QFileInfo::exists(socket_));
}

TEST_F(HelperDaemonTest, HostileStartsAreRefusedAndStartNothing) {
    startDaemon();
    Client owner(socket_, kOwnerUid);
    Json request = startRequest(kOwnerUid);
    Json extra;
    // An extra inbound listening on all addresses; the whole configuration must be refused with
    // the rejected-configuration text.
    extra["tag"] = "open";
    extra["protocol"] = "http";
    extra["listen"] = "0.0.0.0";
    extra["port"] = 3128;
    request["config"]["inbounds"].push_back(extra);
    Json reply = owner.request(request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(errorOf(reply).startsWith("Конфигурация отклонена"));

    request = startRequest(kOwnerUid);
    // The second address is on the uplink's own subnet and not in the configuration; the whole
    // request is refused and neither address gets a route.
    request["serverIps"] = Json::array({kServer.toStdString(), "10.77.0.9"});
    reply = owner.request(request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(routeTo(QStringLiteral("10.77.0.9")), QString());
    EXPECT_EQ(routeTo(kServer), QString());
    EXPECT_EQ(owner.ask("hello")["running"], false);
    // No core.pid was written, so no core was started.
    EXPECT_EQ(recordedCorePid(), 0);
}

TEST_F(HelperDaemonTest, GeoFilesAreReadWithTheUsersRightsOnly) {
    // A root-only secret, offered as geoip.dat through a link in the user's folder.
    const QString secret = folder_.filePath(QStringLiteral("secret"));
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Owned by root and set to 0600 below, so the owner user cannot read it.
    file.write("root only");
    file.close();
    ::chmod(QFile::encodeName(secret).constData(), 0600);
    const QString link = geoDir(kOwnerUid) + QStringLiteral("/geoip.dat");
    // The regular file made by makeGeoDir is replaced by the link.
    QFile::remove(link);
    ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(), QFile::encodeName(link).constData()),
              0);

    startDaemon();
    Client owner(socket_, kOwnerUid);
    Json reply = owner.request(startRequest(kOwnerUid));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(errorOf(reply).contains("geoip.dat")) << reply.dump();
    EXPECT_TRUE(errorOf(reply).contains("символическая ссылка")) << reply.dump();
    // grep -rl prints the names of files holding the text, and stderr is discarded, so empty
    // output means no copy of the secret anywhere under the run dir.
    EXPECT_EQ(run(QStringLiteral("grep -rl 'root only' %1 2>/dev/null").arg(runDir_)), QString());

    // Another user's folder that this user cannot read is not read either.
    Json request = startRequest(kOwnerUid);
    // Folder of mode 0700 owned by kOtherUid, which the owner user cannot read.
    request["geoDir"] = geoDir(kOtherUid).toStdString();
    reply = owner.request(request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(errorOf(reply).contains("нет доступа")) << reply.dump();
    EXPECT_EQ(owner.ask("hello")["running"], false);
}

TEST_F(HelperDaemonTest, RerouteMovesTheHostRoutesToTheCurrentGateway) {
    startDaemon();
    Client owner(socket_, kOwnerUid);
    ASSERT_EQ(owner.request(startRequest(kOwnerUid))["ok"], true);
    // Second veth pair on a new subnet, and the default route moved to its gateway.
    ASSERT_TRUE(routeTo(kServer).contains(QStringLiteral("via 10.77.0.1")));
    // The uplink changes: the default route now leaves through a second link.
    ASSERT_TRUE(runOk(QStringLiteral(
        "ip link add qw0 type veth peer name qw1 && ip addr add 10.88.0.2/24 dev qw0 && "
        "ip link set qw0 up && ip link set qw1 up && "
        "ip route del default via 10.77.0.1 && ip route add default via 10.88.0.1 dev qw0")));
    // reroute must move the server's host route onto the new default gateway.
    EXPECT_EQ(owner.ask("reroute")["ok"], true);
    EXPECT_TRUE(routeTo(kServer).contains(QStringLiteral("via 10.88.0.1")))
        << routeTo(kServer).toStdString();
    EXPECT_EQ(owner.ask("stop")["ok"], true);
    EXPECT_EQ(routeTo(kServer), QString());
}

TEST_F(HelperDaemonTest, LeakPolicyOutlivesAKilledHelperAndGoesWithUnprotectOrAStop) {
    const auto table = [] { return run(QStringLiteral("nft list table inet lumivor")); };
    // True when "nft list tables" prints the helper's table line among its lines.
    const auto installed = [] {
        return run(QStringLiteral("nft list tables"))
            .split(QLatin1Char('\n'))
            .contains(QStringLiteral("table inet lumivor"));
    };
    startDaemon();
    {
        Client owner(socket_, kOwnerUid);
        // Asks for the leak policy without LAN access.
        const Json reply = owner.request(Json{{"id", 7}, {"op", "protect"}, {"allowLan", false}});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(owner.ask("hello")["protection"], "on");
    }
    // The client's connection has ended, yet the policy stays installed.
    ASSERT_TRUE(installed()) << table().toStdString();
    // The core's own user gets through.
    EXPECT_TRUE(table().contains(QString::number(kCoreUid))) << table().toStdString();

    // Killed: nothing removes the policy, so traffic stays blocked; the next helper rebuilds it
    // from the saved intent.
    daemon_->kill();
    ASSERT_TRUE(daemon_->waitForFinished(5000));
    EXPECT_TRUE(installed());
    // The killed helper left its socket file; see ARestartedHelper test.
    QFile::remove(socket_);
    startDaemon();
    {
        // The policy stays its owner's, though no core runs: another user can neither lift it
        // nor start a tunnel under it.
        Client other(socket_, kOtherUid);
        for (const char* op : {"unprotect", "protect"}) {
            const Json refused = other.ask(op);
            EXPECT_EQ(refused["ok"], false) << op;
            EXPECT_EQ(refused["error"], "VPN уже используется другим пользователем системы");
        }
        // Refused while the owner's policy is in place, and no core.pid gets written.
        const Json start = other.request(startRequest(kOtherUid));
        EXPECT_EQ(start["ok"], false) << start.dump();
        EXPECT_EQ(recordedCorePid(), 0);
    }
    {
        Client owner(socket_, kOwnerUid);
        // The restarted helper reports the policy as still on, and the table is present.
        EXPECT_EQ(owner.ask("hello")["protection"], "on");
        EXPECT_TRUE(installed());
        const Json reply = owner.ask("unprotect");
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(owner.ask("hello")["protection"], "off");
    }
    // unprotect removed the table.
    EXPECT_FALSE(installed()) << table().toStdString();

    // Installed again, then the helper is stopped: the policy goes with it.
    {
        Client owner(socket_, kOwnerUid);
        ASSERT_EQ(owner.request(Json{{"id", 8}, {"op", "protect"}, {"allowLan", true}})["ok"],
                  true);
    }
    ASSERT_TRUE(installed());
    // SIGTERM lets the helper remove the table as it ends.
    stopDaemon();
    EXPECT_FALSE(installed()) << table().toStdString();
}
