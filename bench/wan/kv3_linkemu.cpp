// kv3-linkemu: a distant, limited access link on loopback, for benchmarks (see LinkEmulator).
//
//   kv3-linkemu [--rtt-ms 50] [--down-mbit 100] [--up-mbit 20] [--window-kib 4096] FORWARD...
//
// FORWARD is UPSTREAM_PORT (listen on a free port) or LISTEN_PORT:UPSTREAM_PORT, both on
// 127.0.0.1; all forwards share the one link. Prints "forward LISTEN UPSTREAM" for each, then
// "ready", on standard output; runs until SIGTERM or SIGINT, then prints its figures on standard
// error.
#include "LinkEmulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The handler writes to the write end and the event loop watches the read end; both stay -1 until
// pipe2 succeeds.
int signalPipe[2] = {-1, -1};

// A single write() is all the handler does. The pipe is non-blocking, so if it is already full the
// byte is dropped rather than stalling the handler, and one pending byte is enough to quit.
void onSignal(int)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// Fails on text that is not a number and on values outside [low, high]. For example, "0.005" for
// --down-mbit parses but is below 0.01, so it fails.
bool readNumber(const QString& text, double low, double high, double* value)
{
    bool ok = false;
    *value = text.toDouble(&ok);
    return ok && *value >= low && *value <= high;
}

// The range is checked on the unsigned value before it is narrowed, so "65536" fails instead of
// wrapping to 0. Negative or non-numeric text fails in toUInt.
bool readPort(const QString& text, bool zeroAllowed, quint16* port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    *port = quint16(value);
    return ok && value <= 65535 && (zeroAllowed || value > 0);
}
} // namespace

int main(int argc, char* argv[])
{
    // The application object must exist before parser.process(), which reads its arguments.
    // process() also handles --help and bad options itself.
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A distant, limited access link on loopback: TCP forwards through one delayed, "
                       "rate-limited link."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("rtt-ms"), QStringLiteral("Round trip the link adds, in ms."),
                      QStringLiteral("MS"), QStringLiteral("50")});
    parser.addOption({QStringLiteral("down-mbit"), QStringLiteral("Rate towards the clients, Mbit/s."),
                      QStringLiteral("MBIT"), QStringLiteral("100")});
    parser.addOption({QStringLiteral("up-mbit"), QStringLiteral("Rate towards the upstreams, Mbit/s."),
                      QStringLiteral("MBIT"), QStringLiteral("20")});
    parser.addOption({QStringLiteral("window-kib"),
                      QStringLiteral("Per connection and direction: the most sent and not yet read, KiB."),
                      QStringLiteral("KIB"), QStringLiteral("4096")});
    parser.addPositionalArgument(QStringLiteral("forward"),
                                 QStringLiteral("UPSTREAM_PORT or LISTEN_PORT:UPSTREAM_PORT"));
    parser.process(app);

    LinkEmulator::Settings settings;
    double windowKib = 0;
    // Every option has a default, so each value is present. A bad value ends the program with exit
    // code 2, the code used for every usage error.
    if (!readNumber(parser.value(QStringLiteral("rtt-ms")), 0, 10000, &settings.roundTripMs)
        || !readNumber(parser.value(QStringLiteral("down-mbit")), 0.01, 100000, &settings.downMbit)
        || !readNumber(parser.value(QStringLiteral("up-mbit")), 0.01, 100000, &settings.upMbit)
        || !readNumber(parser.value(QStringLiteral("window-kib")), 16, 1024 * 1024, &windowKib)) {
        fprintf(stderr,
                "kv3-linkemu: --rtt-ms 0..10000, --down-mbit and --up-mbit 0.01..100000, "
                "--window-kib 16..1048576\n");
        return 2;
    }
    // KiB become bytes here: 4096 gives 4194304. The allowed range keeps the window between 16384
    // bytes and 1 GiB.
    settings.window = qint64(windowKib * 1024);
    QList<LinkEmulator::Forward> forwards;
    const QStringList arguments = parser.positionalArguments();
    for (const QString& argument : arguments) {
        const QStringList parts = argument.split(QLatin1Char(':'));
        LinkEmulator::Forward forward;
        // "9090" sets only the upstream port. "8080:9090" sets listen 8080 and upstream 9090, and
        // "0:9090" is allowed. Three or more parts, such as "1:2:3", are rejected.
        const bool ok = parts.size() == 1 ? readPort(parts.at(0), false, &forward.upstreamPort)
            : parts.size() == 2           ? readPort(parts.at(0), true, &forward.listenPort)
                && readPort(parts.at(1), false, &forward.upstreamPort)
                                : false;
        if (!ok) {
            fprintf(stderr, "kv3-linkemu: not a forward: %s\n", qPrintable(argument));
            return 2;
        }
        forwards.append(forward);
    }
    if (forwards.isEmpty() || forwards.size() > 64) {
        fprintf(stderr, "kv3-linkemu: give 1 to 64 forwards\n");
        return 2;
    }

    // Signals end the event loop through a pipe, so that the figures are printed from the loop.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    // Zero-initialised, the action has an empty signal mask and no flags.
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // The notifier fires once the handler's byte makes the pipe readable, and the loop then quits.
    QSocketNotifier quit(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quit, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    LinkEmulator emulator(settings);
    if (!emulator.listen(forwards)) {
        fprintf(stderr, "kv3-linkemu: %s\n", qPrintable(emulator.errorString()));
        return 1;
    }
    // The ports are read back from the emulator, not from the parsed list.
    for (const LinkEmulator::Forward& forward : emulator.forwards())
        printf("forward %u %u\n", forward.listenPort, forward.upstreamPort);
    printf("ready\n");
    // Standard output to a pipe is fully buffered, so without this flush a reader waiting for
    // "ready" would see nothing.
    fflush(stdout);
    const int code = app.exec();
    // This runs only after a signal has ended the loop.
    fprintf(stderr, "kv3-linkemu: %s\n", qPrintable(emulator.statistics()));
    return code;
}
