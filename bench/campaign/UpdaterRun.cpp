/*
 * Starts the updater with QProcess and runs a local event loop until the process finishes, reading
 * standard error line by line to spot the success, cancel and fatal lines and the kill plan's
 * trigger. Three timers act on the run: killTimer sends the planned SIGKILL, termTimer follows a
 * SIGTERM with SIGKILL after a grace, and watch polls every 100 ms against the bound from
 * boundMs(). After the loop the log, exit status and flags are sorted into an End in a fixed
 * order: sanitizer report, an overrun recorded by the watch, failure to start, planned kill,
 * success, logged failure, bare exit code 1 or 2. Whatever is left stays Broken with its reason in
 * `why`.
 */
#include "UpdaterRun.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <csignal>

namespace {
// All of these are matched as substrings anywhere in a line, and later in the whole log.
const QString succeededLine = QStringLiteral("Update successfully finished");
const QString cancelledLine = QStringLiteral("Update cancelled");
// The fatal errors' texts the window logs before it opens their box.
const QStringList fatalLines = {
    QStringLiteral("Unable to get temp directory."), QStringLiteral("Unable to create temp directory."),
    QStringLiteral("is missing, cannot proceed."), QStringLiteral("No client type specified"),
    QStringLiteral("No client version specified")};
// Any of these anywhere in the log makes the run Broken, whatever else it did.
const QStringList sanitizerMarks = {QStringLiteral("ERROR: AddressSanitizer"),
                                    QStringLiteral("ERROR: LeakSanitizer"), QStringLiteral("runtime error:"),
                                    QStringLiteral("WARNING: ThreadSanitizer")};
// After a success line the process starts the client a second later and ends.
constexpr int exitAfterSuccessMs = 15000;
// Time between SIGTERM and the SIGKILL that follows if the process still runs.
constexpr int termGraceMs = 3000;
} // namespace

// E.g. "SIGKILL 1500 ms after the start" for a timed plan, or the delay, match count and pattern
// for a line-triggered one.
QString UpdaterRun::KillPlan::describe() const
{
    if (!active)
        return QStringLiteral("no kill");
    if (afterMs >= 0)
        return QStringLiteral("SIGKILL %1 ms after the start").arg(afterMs);
    return QStringLiteral("SIGKILL %1 ms after log line #%2 matching /%3/")
        .arg(delayMs)
        .arg(count)
        .arg(line.pattern());
}

QString UpdaterRun::endName(End end)
{
    switch (end) {
    case End::Succeeded:
        return QStringLiteral("succeeded");
    case End::Failed:
        return QStringLiteral("failed (reported)");
    case End::Killed:
        return QStringLiteral("killed");
    case End::Broken:
        return QStringLiteral("BROKEN");
    }
    return {};
}

UpdaterRun::Result UpdaterRun::run(const QString& program, const QStringList& arguments,
                                   const QString& workingDirectory, const QProcessEnvironment& environment,
                                   const KillPlan& kill, const std::function<qint64()>& boundMs)
{
    Result result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workingDirectory);
    // Standard output is discarded; only standard error is read and logged.
    process.setStandardOutputFile(QProcess::nullDevice());
    QEventLoop loop;
    QElapsedTimer clock;
    // Once set, sawSuccess blocks planned kills and shortens the watch's limit.
    bool sawSuccess = false;
    bool stopping = false; // SIGTERM sent after the run's end was logged
    bool killed = false;
    int matches = 0;
    QString pending;
    QTimer killTimer;
    killTimer.setSingleShot(true);
    QTimer watch;
    QTimer termTimer;
    termTimer.setSingleShot(true);

    // Does nothing once the process has ended, the success line was seen or a stop began, so a
    // planned kill never lands on a run already ending by itself; `killed` is set only when the
    // signal is actually sent.
    const auto killNow = [&] {
        if (process.state() == QProcess::NotRunning || sawSuccess || stopping)
            return;
        killed = true;
        ::kill(pid_t(process.processId()), SIGKILL);
    };
    QObject::connect(&killTimer, &QTimer::timeout, &loop, killNow);
    // Sends SIGTERM only once and arms the SIGKILL fallback, so repeated cancel or fatal lines
    // don't restart the grace.
    const auto stop = [&] {
        if (stopping || process.state() == QProcess::NotRunning)
            return;
        stopping = true;
        process.terminate();
        termTimer.start(termGraceMs);
    };
    QObject::connect(&termTimer, &QTimer::timeout, &loop, [&] {
        if (process.state() != QProcess::NotRunning)
            ::kill(pid_t(process.processId()), SIGKILL);
    });
    // The unfinished tail stays in `pending` across reads, so a line split over two reads is
    // matched once, whole; e.g. reads "Update succ" and "essfully finished\n" give one success
    // line.
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop, [&] {
        const QString more = QString::fromUtf8(process.readAllStandardError());
        result.log += more;
        pending += more;
        qsizetype end;
        while ((end = pending.indexOf(QLatin1Char('\n'))) >= 0) {
            const QString line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.contains(succeededLine))
                sawSuccess = true;
            if (line.contains(cancelledLine))
                stop();
            for (const QString& fatal : fatalLines) {
                if (line.contains(fatal))
                    QTimer::singleShot(2000, &loop, stop);
            }
            // Only a line-triggered plan (negative afterMs) counts matches, and only until a kill
            // lands; at the count-th match the kill goes out at once or after delayMs, e.g. count
            // 2 with delayMs 300 kills 300 ms after the second matching line.
            if (kill.active && kill.afterMs < 0 && !killed && kill.line.match(line).hasMatch()
                && ++matches == kill.count) {
                if (kill.delayMs == 0)
                    killNow();
                else
                    killTimer.start(kill.delayMs);
            }
        }
    });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // A process that fails to start never emits finished, so this is the other way out of the
    // loop.
    QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            loop.quit();
    });
    // Without the success line the limit is boundMs(), asked anew each tick so that a grown bound
    // counts; after it, the limit is the smaller of that and the success time plus 15000 ms, e.g.
    // success at 4000 ms with a bound of 60000 gives 19000. Only the first overrun records a
    // reason and sends SIGKILL.
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        if (process.state() == QProcess::NotRunning)
            return;
        const qint64 limit =
            sawSuccess ? qMin(boundMs(), qint64(result.elapsedMs) + exitAfterSuccessMs) : boundMs();
        if (clock.elapsed() > limit && result.why.isEmpty()) {
            result.why = sawSuccess
                ? QStringLiteral("no exit %1 ms after the success line").arg(exitAfterSuccessMs)
                : QStringLiteral("hang: no end within %1 ms").arg(limit);
            ::kill(pid_t(process.processId()), SIGKILL);
        }
    });
    // Connected after the parser, so for the same read it runs after sawSuccess may have been set
    // and records when the success line came in; the total overwrites it at the end.
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop, [&] {
        if (sawSuccess && result.elapsedMs == 0)
            result.elapsedMs = clock.elapsed();
    });

    clock.start();
    process.start(program, arguments);
    // The clock started before the process, so afterMs is counted from the start.
    if (kill.active && kill.afterMs >= 0)
        killTimer.start(kill.afterMs);
    watch.start(100);
    // The loop runs if the process is already past Starting or starts within 10 s; otherwise it is
    // skipped and the failure to start is reported below.
    if (process.state() != QProcess::NotRunning || process.waitForStarted(10000))
        loop.exec();
    // Ensures no child outlives run().
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
    // This last tail goes into the log for the checks below but is never parsed line by line, so
    // it cannot set sawSuccess.
    result.log += QString::fromUtf8(process.readAllStandardError());
    const qint64 total = clock.elapsed();
    result.elapsedMs = total;
    // A crash is reported as exit code -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.killLanded = killed;

    // Checked first, so a sanitizer report turns even a success into Broken and replaces any
    // overrun reason the watch recorded.
    for (const QString& mark : sanitizerMarks) {
        if (result.log.contains(mark))
            result.why = QStringLiteral("sanitizer report on standard error (%1)").arg(mark);
    }
    if (!result.why.isEmpty())
        return result;
    if (process.error() == QProcess::FailedToStart) {
        result.why = QStringLiteral("could not start: %1").arg(process.errorString());
        return result;
    }
    const bool cancelled = result.log.contains(cancelledLine);
    bool fatal = false;
    for (const QString& line : fatalLines)
        fatal = fatal || result.log.contains(line);
    // A planned kill counts as Killed only if no end was logged before it; a kill after a cancel
    // or fatal line is judged below as a logged failure.
    if (killed && !sawSuccess && !cancelled && !fatal) {
        result.end = End::Killed;
        return result;
    }
    // After the success line only a normal exit with code 0 is Succeeded; a crash or any other
    // code is Broken.
    if (sawSuccess) {
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            result.why =
                QStringLiteral("success line, then %1 %2")
                    .arg(process.exitStatus() == QProcess::NormalExit ? QStringLiteral("exit code")
                                                                      : QStringLiteral("crash, signal/code"))
                    .arg(process.exitCode());
        else
            result.end = End::Succeeded;
        return result;
    }
    // Failed if the campaign itself stopped or killed the run, or it exited normally with 1 or 2;
    // any other end after a logged failure is Broken.
    if (cancelled || fatal) {
        // Ended by the campaign's SIGTERM (or SIGKILL after it) once the end was logged, or by
        // the fatal box's exit code.
        if (stopping || killed
            || (process.exitStatus() == QProcess::NormalExit
                && (process.exitCode() == 1 || process.exitCode() == 2)))
            result.end = End::Failed;
        else
            result.why = QStringLiteral("ended by signal/code %1 after its failure was logged")
                             .arg(process.exitCode());
        return result;
    }
    // Without any logged end, a normal exit with 1 or 2 still counts as a reported failure.
    if (process.exitStatus() == QProcess::NormalExit
        && (process.exitCode() == 1 || process.exitCode() == 2)) {
        result.end = End::Failed;
        return result;
    }
    // Everything left is Broken, told apart by crash or exit code.
    result.why = process.exitStatus() == QProcess::CrashExit
        ? QStringLiteral("crash: ended by signal %1 without a logged end").arg(process.exitCode())
        : QStringLiteral("exit code %1 without a logged end").arg(process.exitCode());
    return result;
}
