#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// An HTTP/1.1 server on 127.0.0.1 with an OS-chosen port, scripted per path, for testing the
// real HTTP clients. HTTPS uses a test certificate authority generated at test time; clients
// trust it only through trustExtraCertificates(LocalServer::caFile()), never by switching
// verification off. Every connection serves one request and is then closed, unless keep-alive
// was asked for (setKeepAlive).
class LocalServer : public QObject {
    Q_OBJECT
public:
    enum class Scheme { Http, Https };

    struct Request {
        QByteArray method;
        QString path;                                 // without the query
        QString query;                                // decoded query text, without "?"
        QUrl url;                                     // path and query as sent
        QList<QPair<QByteArray, QByteArray>> headers; // names lower-case, in order
        QByteArray body;

        QByteArray header(const QByteArray& name) const;
        QString queryItem(const QString& name) const;
    };

    struct Response {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int delayMs = 0;          // wait before answering
        bool neverAnswer = false; // read the request, then stay silent
        int dropAfterBytes = -1;  // send headers and this many body bytes, then cut the connection
        int stallAfterBytes = -1; // send headers and this many body bytes, then stay silent
        bool omitContentLength = false; // body delimited by closing the connection
        int chunkSize = 0;              // > 0: write the body in pieces this big, 10 ms apart
    };
    using Handler = std::function<Response(const Request&)>;

    explicit LocalServer(Scheme scheme = Scheme::Https, QObject* parent = nullptr);
    ~LocalServer() override;

    void route(const QString& path, Response response);
    void route(const QString& path, Handler handler);
    void clearRoutes();

    // Connections accepted but not yet served that the server holds before it stops accepting
    // (Qt's default is 30; a benchmark with hundreds of clients at once needs more).
    void setMaxPendingConnections(int count);
    // Off by default. On: a connection stays open for the client's next request after each
    // plain answer (no delay, cut, stall, chunks or close-delimited body; those still close
    // it), as a real web server keeps its clients' connections.
    void setKeepAlive(bool on) { keepAlive_ = on; }

    quint16 port() const;
    // "https://127.0.0.1:<port>" + pathAndQuery
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;
    QString base() const; // scheme://127.0.0.1:port, no trailing slash
    std::vector<Request> requests() const { return requests_; }
    std::vector<Request> requestsTo(const QString& path) const;

    // The PEM file of the test certificate authority (created once per test process).
    static QString caFile();
    // Adds the test CA to the process-wide trust (idempotent).
    static void trustTestCa();
    // The PEM files of the server certificate for 127.0.0.1 (issued by that CA) and its key,
    // for servers that do their own TLS.
    static QString serverCertificateFile();
    static QString serverKeyFile();

private:
    void onConnection();
    void handle(QTcpSocket* socket, QByteArray* buffer);
    void answer(QTcpSocket* socket, const Response& response, bool keepOpen = false);
    void writeBody(QTcpSocket* socket, const Response& response, bool keepOpen);
    bool keepsOpenAfter(const Response& response) const;

    Scheme scheme_;
    std::unique_ptr<QTcpServer> server_;
    std::map<QString, Handler> routes_;
    std::vector<Request> requests_;
    bool keepAlive_ = false;
};
