#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// Runs one program to its end and measures it from the outside: wall time from the spawn, the
// time at which each line of its standard error arrived, and the peak resident memory (the
// largest high-water mark, VmHWM, of the program and of every process below it, looked at every
// few milliseconds; a process that lives shorter than that may be missed). Standard output is
// discarded.
//
// Blocking and single-threaded: the caller's event loop does not run meanwhile, so nothing of
// the caller competes with the program for the cores.
class MeasuredProcess
{
public:
    struct Line
    {
        double seconds = 0; // since the spawn, to the millisecond
        QString text;
    };

    // Extra environment variables on top of this process's environment.
    void setEnvironment(const QMap<QString, QString>& variables) { m_environment = variables; }
    void setWorkingDirectory(const QString& dir) { m_workingDirectory = dir; }

    // Runs `program` with `args` and waits at most `timeoutSeconds` (then kills it). False when it
    // could not be started, was killed or did not exit with 0; errorString() then says why.
    bool run(const QString& program, const QStringList& args, double timeoutSeconds = 600);

    double seconds() const { return m_seconds; }
    long peakKiB() const { return m_peakKiB; }
    int exitCode() const { return m_exitCode; }
    const QList<Line>& lines() const { return m_lines; }
    QString errorString() const { return m_error; }
    // The time the first line starting with `prefix` arrived, or -1.
    double lineTime(const QString& prefix) const;
    // All lines, for a report of what went wrong.
    QString log() const;

private:
    QMap<QString, QString> m_environment;
    QString m_workingDirectory;
    double m_seconds = 0;
    long m_peakKiB = 0;
    int m_exitCode = -1;
    QList<Line> m_lines;
    QString m_error;
};
