#include "MeasuredProcess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// The high-water resident set (VmHWM) of `pid` and of every process below it, in KiB. A process
// started from this one inherits this one's resident set as its first peak (the kernel takes the
// memory it replaces at exec() into account), so wait4()'s figure would be this program's size for
// any small tool; the high-water mark of the new program's own memory is not.
long treePeakKiB(pid_t pid)
{
    long peak = 0;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                peak = line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    QFile tasks(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (tasks.open(QIODevice::ReadOnly)) {
        for (const QByteArray& child : tasks.readAll().split(' ')) {
            if (!child.trimmed().isEmpty())
                peak = qMax(peak, treePeakKiB(pid_t(child.trimmed().toLong())));
        }
    }
    return peak;
}

} // namespace

bool MeasuredProcess::run(const QString& program, const QStringList& args, double timeoutSeconds)
{
    m_lines.clear();
    m_error.clear();
    m_exitCode = -1;
    m_peakKiB = 0;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    std::vector<QByteArray> argStore {QFile::encodeName(program)};
    for (const QString& arg : args)
        argStore.push_back(arg.toLocal8Bit());
    std::vector<QByteArray> envStore;
    for (const QString& entry : environment.toStringList())
        envStore.push_back(entry.toLocal8Bit());
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (QByteArray& arg : argStore)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (QByteArray& entry : envStore)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    const QByteArray dir = QFile::encodeName(m_workingDirectory);
    if (!m_workingDirectory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.constData());

    QElapsedTimer clock;
    clock.start();
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        m_error = QStringLiteral("cannot start %1: %2")
                      .arg(program, QString::fromLocal8Bit(std::strerror(spawned)));
        return false;
    }

    QByteArray pending;
    bool killed = false;
    for (;;) {
        const qint64 left = qint64(timeoutSeconds * 1000) - clock.elapsed();
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        m_peakKiB = qMax(m_peakKiB, treePeakKiB(pid));
        pollfd fd {pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, killed ? 1000 : int(qMin<qint64>(left, 5)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[65536];
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // every writer has closed: the program and whatever it started have ended
        const double now = clock.nsecsElapsed() / 1e9;
        pending.append(buffer, got);
        // A reader that wakes for every line makes every write of the program wake it: a cost
        // that lands on the program and that a log file or the journal would not add. Lines are
        // taken a millisecond at a time instead, which is also the resolution of their times.
        ::usleep(1000);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            m_lines.append({now, QString::fromLocal8Bit(pending.left(end))});
            pending.remove(0, end + 1);
        }
    }
    ::close(pipeFds[0]);
    if (!pending.isEmpty())
        m_lines.append({clock.nsecsElapsed() / 1e9, QString::fromLocal8Bit(pending)});

    int status = 0;
    rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) { }
    m_seconds = clock.nsecsElapsed() / 1e9;
    Q_UNUSED(usage);
    if (killed) {
        m_error = QStringLiteral("%1 did not end within %2 s").arg(program).arg(timeoutSeconds);
        return false;
    }
    if (!WIFEXITED(status)) {
        m_error = QStringLiteral("%1 ended by signal %2").arg(program).arg(WTERMSIG(status));
        return false;
    }
    m_exitCode = WEXITSTATUS(status);
    if (m_exitCode != 0) {
        m_error = QStringLiteral("%1 exited with %2").arg(program).arg(m_exitCode);
        return false;
    }
    return true;
}

double MeasuredProcess::lineTime(const QString& prefix) const
{
    for (const Line& line : m_lines) {
        if (line.text.startsWith(prefix))
            return line.seconds;
    }
    return -1;
}

QString MeasuredProcess::log() const
{
    QStringList texts;
    for (const Line& line : m_lines)
        texts << QStringLiteral("%1 %2").arg(line.seconds, 8, 'f', 3).arg(line.text);
    return texts.join(QLatin1Char('\n'));
}
