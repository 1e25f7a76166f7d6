#pragma once

#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>

// One start of the real updater, unattended (`update --nouser TYPE VERSION`), watched until it
// ends by itself, is killed as planned, or overruns its bound.
//
// The end of a run by itself: "Update successfully finished" and then exit 0 (after the client's
// start script has been started); "Update cancelled" (the window then stays open with its box,
// so the run is stopped with SIGTERM, then SIGKILL); a fatal error's line (its box waits, likewise
// stopped) or exit code 1 or 2. Anything else is a fault of the updater: an exit by a signal the
// campaign did not send, another exit code, a sanitizer report on standard error, or no end
// within the bound (a hang).
class UpdaterRun
{
public:
    enum class End { Succeeded, Failed, Killed, Broken };

    struct KillPlan
    {
        bool active = false;
        // After this many milliseconds from the start, or ...
        int afterMs = -1;
        // ... `delayMs` after the `count`-th log line matching `line`.
        QRegularExpression line;
        int count = 1;
        int delayMs = 0;
        QString describe() const;
    };

    struct Result
    {
        End end = End::Broken;
        QString why; // for Broken: what was wrong
        QString log;
        int exitCode = -1;
        qint64 elapsedMs = 0;
        bool killLanded = false;
    };

    // `command` starts the updater (a wrapper may come first); `environment` is complete.
    // `boundMs()` is asked while the run goes on, so that stalls injected meanwhile extend it.
    static Result run(const QString& program, const QStringList& arguments, const QString& workingDirectory,
                      const QProcessEnvironment& environment, const KillPlan& kill,
                      const std::function<qint64()>& boundMs);

    static QString endName(End end);
};
