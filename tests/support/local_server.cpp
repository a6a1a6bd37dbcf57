#include "support/local_server.h"

#include "core/service_settings.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <stdexcept>

namespace {

struct TestPki {
    QTemporaryDir dir;
    QString caCert;
    QString serverCert;
    QString serverKey;
};

// Waits up to 30 seconds, and throws with the command line and openssl's standard error on a
// timeout or a nonzero exit.
void runOpenssl(const QStringList& args, const QString& workDir) {
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + args.join(' ').toStdString() + "\n" +
                                 p.readAllStandardError().toStdString());
}

// A CA and a server certificate for 127.0.0.1 and localhost, made once per process. The CA's
// key is deleted as soon as the server certificate is signed; the folder goes when the process
// ends normally.
TestPki& pki() {
    // A function-local static, so the certificates are generated on the first call only and every
    // later call returns the same files.
    static const std::unique_ptr<TestPki> instance = [] {
        auto p = std::make_unique<TestPki>();
        const QString d = p->dir.path();
        QFile ext(d + "/server.ext");
        ext.open(QIODevice::WriteOnly);
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        ext.close();
        // A self-signed CA with an unencrypted key (-nodes), valid for two days, allowed to sign
        // certificates.
        runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                    "/CN=Q-VPN test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"},
                   d);
        runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                   d);
        // Signs the server request with the CA and applies the extensions from server.ext;
        // -CAcreateserial writes ca.srl.
        runOpenssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
                    "server.ext"},
                   d);
        // Only ca.pem, server.pem and server.key remain afterwards.
        for (const char* done : {"ca.key", "ca.srl", "server.csr"})
            QFile::remove(d + "/" + done);
        p->caCert = d + "/ca.pem";
        p->serverCert = d + "/server.pem";
        p->serverKey = d + "/server.key";
        return p;
    }();
    return *instance;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        // Any status without a case here gets the generic phrase "Status"; the numeric code is
        // still sent unchanged.
        return "Status";
    }
}

} // namespace

// handle() stores header names in lower case, so lowering the asked name makes the match
// case-insensitive. The first match wins, and a missing header gives an empty array.
QByteArray LocalServer::Request::header(const QByteArray& name) const {
    const QByteArray lower = name.toLower();
    for (const auto& [key, value] : headers)
        if (key == lower)
            return value;
    return {};
}

QString LocalServer::Request::queryItem(const QString& name) const {
    return QUrlQuery(url).queryItemValue(name, QUrl::FullyDecoded);
}

void LocalServer::setMaxPendingConnections(int count) {
    server_->setMaxPendingConnections(count);
}

QString LocalServer::caFile() {
    return pki().caCert;
}

QString LocalServer::serverCertificateFile() {
    return pki().serverCert;
}

QString LocalServer::serverKeyFile() {
    return pki().serverKey;
}

void LocalServer::trustTestCa() {
    // Trust is attempted once per process and the result is kept, so after a failed first attempt
    // every later call throws.
    static bool done = [] { return trustExtraCertificates(caFile()); }();
    if (!done)
        throw std::runtime_error("test CA could not be trusted");
}

LocalServer::LocalServer(Scheme scheme, QObject* parent) : QObject(parent), scheme_(scheme) {
    if (scheme_ == Scheme::Https) {
        auto* ssl = new QSslServer;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        QFile certFile(pki().serverCert);
        QFile keyFile(pki().serverKey);
        certFile.open(QIODevice::ReadOnly);
        keyFile.open(QIODevice::ReadOnly);
        config.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
        // The key is read as EC, to match the prime256v1 key that pki() generates.
        config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem));
        config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients present no certificate
        ssl->setSslConfiguration(config);
        ssl->setHandshakeTimeout(5000);
        server_.reset(ssl);
        trustTestCa();
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this,
            &LocalServer::onConnection);
    // Hundreds of clients may connect at once (latency tests); the default backlog of 50
    // would drop their connection attempts into second-long retries.
    server_->setListenBacklogSize(1024);
    // Port 0 asks the system for a free port; port() reads back the one chosen.
    if (!server_->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("local server could not listen");
}

LocalServer::~LocalServer() {
    server_->close();
}

void LocalServer::route(const QString& path, Response response) {
    // The response is copied into the handler, so every request to this path gets the same answer.
    routes_[path] = [response](const Request&) { return response; };
}

void LocalServer::route(const QString& path, Handler handler) {
    // A later route for the same path replaces the earlier one.
    routes_[path] = std::move(handler);
}

void LocalServer::clearRoutes() {
    routes_.clear();
}

quint16 LocalServer::port() const {
    return server_->serverPort();
}

QString LocalServer::base() const {
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(scheme_ == Scheme::Https ? "https" : "http")
        .arg(port());
}

QUrl LocalServer::url(const QString& pathAndQuery) const {
    return QUrl(base() + pathAndQuery);
}

// Matches the path exactly, whatever the query.
std::vector<LocalServer::Request> LocalServer::requestsTo(const QString& path) const {
    std::vector<Request> result;
    for (const Request& r : requests_)
        if (r.path == path)
            result.push_back(r);
    return result;
}

void LocalServer::onConnection() {
    // Drains every pending connection. Each socket is parented to the server, and its heap buffer
    // is deleted when the socket is destroyed.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        auto* buffer = new QByteArray;
        connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            handle(socket, buffer);
        });
        // Bytes that arrived before readyRead was connected would otherwise wait for the next read
        // signal.
        if (socket->bytesAvailable() > 0) {
            buffer->append(socket->readAll());
            handle(socket, buffer);
        }
    }
}

void LocalServer::handle(QTcpSocket* socket, QByteArray* buffer) {
    // Once a request has been answered on a connection that will close, later bytes on it are
    // ignored.
    if (socket->property("answered").toBool())
        return;
    const int headerEnd = buffer->indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
    Request request;
    // "GET /a?x=1 HTTP/1.1" gives method GET and target /a?x=1.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    request.url = QUrl::fromEncoded(target);
    request.path = request.url.path();
    request.query = request.url.query(QUrl::FullyDecoded);
    qsizetype contentLength = 0;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        // A line with no colon, or one starting with a colon, has no name and is skipped.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name == "content-length")
            contentLength = value.toLongLong();
    }
    // With headerEnd 100 and a Content-Length of 5, it waits until the buffer holds 109 bytes: 100
    // of headers, 4 of CRLFCRLF and 5 of body.
    if (buffer->size() < headerEnd + 4 + contentLength)
        return; // wait for the rest of the body
    request.body = buffer->mid(headerEnd + 4, contentLength);
    socket->setProperty("answered", true);
    requests_.push_back(request);

    Response response;
    auto it = routes_.find(request.path);
    // Unknown paths get 404 with the body "not found", and the request is still recorded.
    if (it == routes_.end()) {
        response.status = 404;
        response.body = "not found";
    } else {
        response = it->second(request);
    }
    // The socket stays marked as answered and is never written to.
    if (response.neverAnswer)
        return;
    // The bytes of this request are removed and the flag is reset, so a pipelined next request
    // already in the buffer is handled at once.
    if (keepsOpenAfter(response)) {
        // The connection serves the client's next request, which may already be buffered.
        answer(socket, response, true);
        buffer->remove(0, headerEnd + 4 + contentLength);
        socket->setProperty("answered", false);
        if (!buffer->isEmpty())
            handle(socket, buffer);
        return;
    }
    // The QPointer skips a delayed answer when the client has gone in the meantime.
    QPointer<QTcpSocket> guard(socket);
    if (response.delayMs > 0) {
        QTimer::singleShot(response.delayMs, this, [this, guard, response] {
            if (guard)
                answer(guard, response);
        });
    } else {
        answer(socket, response);
    }
}

bool LocalServer::keepsOpenAfter(const Response& response) const {
    // Any delay, cut, stall, missing length or chunking ends the connection after the answer, so
    // only plain responses can keep it open.
    return keepAlive_ && response.delayMs <= 0 && response.dropAfterBytes < 0 &&
           response.stallAfterBytes < 0 && !response.omitContentLength && response.chunkSize <= 0;
}

void LocalServer::answer(QTcpSocket* socket, const Response& response, bool keepOpen) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " +
                      reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    if (!response.omitContentLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += keepOpen ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    socket->write(head);
    writeBody(socket, response, keepOpen);
}

void LocalServer::writeBody(QTcpSocket* socket, const Response& response, bool keepOpen) {
    QByteArray body = response.body;
    // When both are set, dropAfterBytes wins over stallAfterBytes.
    const bool cut = response.dropAfterBytes >= 0 || response.stallAfterBytes >= 0;
    if (response.dropAfterBytes >= 0)
        body = body.left(response.dropAfterBytes);
    else if (response.stallAfterBytes >= 0)
        body = body.left(response.stallAfterBytes);

    QPointer<QTcpSocket> guard(socket);
    // A stall leaves the connection open and silent. A drop aborts it, discarding unsent bytes.
    // Otherwise it closes gracefully after the pending writes.
    auto finish = [guard, response, cut] {
        if (!guard)
            return;
        guard->flush();
        if (response.stallAfterBytes >= 0)
            return; // keep the connection open and silent
        if (cut && response.dropAfterBytes >= 0) {
            guard->abort();
            return;
        }
        guard->disconnectFromHost();
    };
    // On a kept-open connection the body is written and the socket is left ready for the next
    // request.
    if (keepOpen) {
        socket->write(body);
        return;
    }
    if (response.chunkSize <= 0 || body.isEmpty()) {
        socket->write(body);
        // The 50 ms delay gives the truncated bytes time to leave, because abort() discards
        // whatever is still queued.
        if (response.dropAfterBytes >= 0) {
            // Let the bytes leave before the connection is cut.
            QTimer::singleShot(50, this, finish);
        } else {
            finish();
        }
        return;
    }
    // The offset is shared between timer ticks. The pump is parented to the socket, so it goes
    // away with it.
    auto offset = std::make_shared<qsizetype>(0);
    auto* pump = new QTimer(socket);
    pump->setInterval(10);
    // A 25-byte body with chunkSize 10 is written as 10, 10 and 5 bytes, 10 ms apart, and then
    // finish runs.
    connect(pump, &QTimer::timeout, socket, [guard, body, offset, pump, finish, response] {
        if (!guard)
            return;
        guard->write(body.mid(*offset, response.chunkSize));
        *offset += response.chunkSize;
        if (*offset >= body.size()) {
            pump->stop();
            QTimer::singleShot(response.dropAfterBytes >= 0 ? 50 : 0, guard, finish);
        }
    });
    pump->start();
}
