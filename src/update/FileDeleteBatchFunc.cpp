/*
 * Shares the deletions between the calling thread and up to kDeleters-1 helpers of a local pool,
 * all taking indices from one atomic counter. The calling thread reports progress between its own
 * removals and waits for the helpers before the last report.
 */
#include "FileDeleteBatchFunc.h"

#include <QFile>
#include <QThreadPool>

#include <utility>

namespace {
constexpr qint64 kProgressSteps = 1000;
}

FileDeleteBatchFunc::FileDeleteBatchFunc(QStringList paths, std::shared_ptr<std::atomic<bool>> stop)
    : m_paths(std::move(paths))
    , m_stop(std::move(stop))
{
}

bool FileDeleteBatchFunc::run()
{
    const qsizetype count = m_paths.size();
    if (count == 0) {
        Q_EMIT progress(1.0);
        return true;
    }
    std::atomic<qsizetype> next {0};
    std::atomic<qsizetype> done {0};
    auto take = [this, &next, &done, count]() {
        if (m_stop->load())
            return false;
        // next++ gives each index to exactly one thread. Past count, every thread stops.
        const qsizetype i = next++;
        if (i >= count)
            return false;
        // QFile::remove() unlinks; a folder is refused and stays, whatever it holds.
        QFile::remove(m_paths.at(i));
        ++done;
        return true;
    };

    // Made here, on the thread that runs the body, so that it lives and dies on that thread.
    QThreadPool deleters;
    // The calling thread is itself a deleter: 5 paths start 4 helpers, and 1 path starts none.
    const int helpers = int(qMin<qsizetype>(count, kDeleters)) - 1;
    deleters.setMaxThreadCount(qMax(1, helpers));
    for (int i = 0; i < helpers; ++i)
        deleters.start([&take] {
            while (take()) { }
        });
    qint64 reported = 0;
    auto report = [&] {
        const qint64 step = qint64(done.load()) * kProgressSteps / count;
        // Keeping step below kProgressSteps holds 1.0 back until every file is reached.
        if (step > reported && step < kProgressSteps) {
            reported = step;
            Q_EMIT progress(double(step) / double(kProgressSteps));
        }
    };
    while (take())
        report();
    deleters.waitForDone();
    if (done.load() == count)
        Q_EMIT progress(1.0);
    else
        report();
    return true;
}
