/*
 * Parses the program's command line into a mode and a control request, checks each command's
 * arguments, and acts as a client that sends the request to the running instance over its control
 * channel. parseCommandLine reads the leading options, then passes the first non-option word and
 * the words after it to usageProblem. runCommandClient and activateRunningInstance both send
 * through sendWithRetry, which retries only while no instance answers. The reply's output, error
 * text and exit code go back to the user through printText, which escapes control characters with
 * printableText.
 */
#include "app/command_line.h"

#include "core/app_info.h"
#include "platform/helper_client.h"
#include "platform/single_instance.h"

#include <QElapsedTimer>
#include <QThread>
#include <cstdio>

using namespace std::chrono_literals;

namespace {

// These are the only commands usageProblem accepts. "activate", which activateRunningInstance
// sends, is not among them, so it cannot be given on the command line.
const QStringList kCommands = {QStringLiteral("status"),     QStringLiteral("connect"),
                               QStringLiteral("disconnect"), QStringLiteral("select"),
                               QStringLiteral("ping"),       QStringLiteral("refresh"),
                               QStringLiteral("quit"),       QStringLiteral("allow-lan")};

// A second start may come while the first is still starting and not yet listening.
constexpr auto kStartingInstanceWait = 3s;

// Retries every 100 ms only while the outcome is noInstance, until connectWindow has passed since
// the first try; any other outcome returns at once. The window bounds only the retries: the
// attempt that reaches an instance still waits up to replyWaitFor for its reply, for example 240 s
// for "connect".
ControlClient::Result sendWithRetry(const QString& channelName, const ControlRequest& request,
                                    std::chrono::milliseconds connectWindow) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (true) {
        const auto result =
            ControlClient::send(channelName, request, 2s, replyWaitFor(request.command));
        if (result.outcome != ControlClient::Outcome::noInstance ||
            std::chrono::milliseconds(elapsed.elapsed()) >= connectWindow)
            return result;
        QThread::msleep(100);
    }
}

} // namespace

QString printableText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const bool control = c.category() == QChar::Other_Control && c != QLatin1Char('\n') &&
                             c != QLatin1Char('\t');
        if (control)
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(c.unicode()), 4, 16,
                                               QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Empty text prints nothing. Otherwise exactly one trailing newline is ensured and the stream is
// flushed at once, so lines written to stdout and stderr keep their order on a shared terminal.
void printText(FILE* stream, const QString& text) {
    if (text.isEmpty())
        return;
    QByteArray bytes = printableText(text).toUtf8();
    if (!bytes.endsWith('\n'))
        bytes += '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

QString versionText() {
    return QString::fromLatin1(appinfo::kProductTitle) + QLatin1Char(' ') +
           QString::fromLatin1(appinfo::kVersion);
}

// Options count only before the first word without a dash, so in "status --json" the --json stays
// a command argument. --help and --version return at once, ignoring any later words, and an
// unknown option is a usage error. For example, "--autostart connect" sets autostart and gives the
// command "connect".
CommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    qsizetype i = 0;
    for (; i < arguments.size() && arguments[i].startsWith('-'); ++i) {
        const QString& option = arguments[i];
        if (option == QStringLiteral("--autostart")) {
            line.autostart = true;
        } else if (option == QStringLiteral("--help") || option == QStringLiteral("-h")) {
            line.mode = CommandLine::Mode::help;
            return line;
        } else if (option == QStringLiteral("--version")) {
            line.mode = CommandLine::Mode::version;
            return line;
        } else {
            line.mode = CommandLine::Mode::usageError;
            line.problem = QStringLiteral("Неизвестный параметр: ") + option;
            return line;
        }
    }
    // Only options, or no arguments at all: the mode stays at its default and no request is filled
    // in.
    if (i == arguments.size())
        return line;
    line.request.command = arguments[i];
    line.request.arguments = arguments.mid(i + 1);
    line.problem = usageProblem(line.request);
    line.mode = line.problem.isEmpty() ? CommandLine::Mode::command : CommandLine::Mode::usageError;
    return line;
}

// Returns an empty string for a valid request, else the message to show. select rejects an id made
// only of spaces, and every command not checked above must have no arguments.
QString usageProblem(const ControlRequest& request) {
    const QString& command = request.command;
    const QStringList& args = request.arguments;
    if (!kCommands.contains(command))
        return QStringLiteral("Неизвестная команда: ") + command;
    if (command == QStringLiteral("status")) {
        if (args.isEmpty() || (args.size() == 1 && args[0] == QStringLiteral("--json")))
            return {};
        return QStringLiteral("status принимает только --json");
    }
    if (command == QStringLiteral("allow-lan")) {
        if (args.size() == 1 &&
            (args[0] == QStringLiteral("on") || args[0] == QStringLiteral("off")))
            return {};
        return QStringLiteral("allow-lan ждёт on или off");
    }
    if (command == QStringLiteral("select")) {
        if (args.size() == 1 && !args[0].trimmed().isEmpty())
            return {};
        return QStringLiteral("select ждёт один id сервера");
    }
    if (!args.isEmpty())
        return command + QStringLiteral(" без аргументов");
    return {};
}

QString usageText() {
    return QStringLiteral("Использование:\n"
                          "  lumivor [--autostart]      открыть окно (свёрнутым при --autostart)\n"
                          "  lumivor --help | --version эта справка | версия программы\n"
                          "  lumivor status [--json]    состояние работающей программы\n"
                          "  lumivor connect            включить VPN\n"
                          "  lumivor disconnect         выключить VPN\n"
                          "  lumivor select ID          выбрать сервер\n"
                          "  lumivor ping               измерить задержку серверов\n"
                          "  lumivor refresh            обновить подписку\n"
                          "  lumivor allow-lan on|off   разрешить или запретить локальную сеть\n"
                          "  lumivor quit               закрыть программу\n"
                          "Коды выхода: 0 готово, 1 программа не запущена, 2 неверный вызов,\n"
                          "3 отказ или ошибка.");
}

// Any command not listed here, "activate" included, gets 20 s.
std::chrono::milliseconds replyWaitFor(const QString& command) {
    // A connection attempt: subscription (20 s), geo files (60 s each), latency test, core
    // start. A latency test: the test core's start and two measurements.
    if (command == QStringLiteral("connect") || command == QStringLiteral("select"))
        return 240s;
    if (command == QStringLiteral("ping"))
        return 90s;
    if (command == QStringLiteral("refresh"))
        return 60s;
    return 20s;
}

int runCommandClient(const QString& channelName, const ControlRequest& request) {
    // The 1 s window covers an instance that has started but is not yet listening.
    const auto result = sendWithRetry(channelName, request, 1s);
    switch (result.outcome) {
    // Only "disconnect" falls back to the helper. A refusal goes to stderr with the failed code;
    // success prints "VPN выключен" to stdout.
    case ControlClient::Outcome::noInstance:
        // A tunnel kept by the helper after the program ended can still be switched off.
        if (request.command == QStringLiteral("disconnect") &&
            helperSocketPresent(helperSocketPath())) {
            const std::optional<QString> refusal = stopTunnelThroughHelper(helperSocketPath(), 15s);
            printText(refusal ? stderr : stdout, refusal.value_or(QStringLiteral("VPN выключен")));
            return refusal ? exitcode::failed : exitcode::done;
        }
        printText(stderr, QStringLiteral("Q-VPN не запущен"));
        return exitcode::noInstance;
    case ControlClient::Outcome::noReply:
        printText(stderr, QStringLiteral("Q-VPN не ответил"));
        return exitcode::failed;
    case ControlClient::Outcome::notOurs:
        printText(stderr, QStringLiteral("Сокет управления открыт другим пользователем, ответ не "
                                         "принят: ") +
                              channelName);
        return exitcode::failed;
    case ControlClient::Outcome::replied:
        break;
    }
    // A reply's output, error text and exit code are passed through unchanged; printText skips
    // either text when it is empty.
    printText(stdout, result.reply.output);
    printText(stderr, result.reply.error);
    return result.reply.exitCode;
}

Activation activateRunningInstance(const QString& channelName) {
    // Raising an existing window directly comes first. The control channel is used only if that
    // fails, waiting up to kStartingInstanceWait for an instance that is still starting. A reply
    // whose code is not done is read as the instance closing.
    allowAnyProcessToTakeForeground();
    if (bringRunningWindowForward())
        return Activation::activated;
    const auto result =
        sendWithRetry(channelName, ControlRequest{QStringLiteral("activate"), {}},
                      std::chrono::duration_cast<std::chrono::milliseconds>(kStartingInstanceWait));
    if (result.outcome != ControlClient::Outcome::replied)
        return Activation::noAnswer;
    return result.reply.exitCode == exitcode::done ? Activation::activated : Activation::closing;
}
