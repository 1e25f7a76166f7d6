#pragma once

#include "ASyncFunc.h"

#include <QStringList>

#include <atomic>
#include <memory>

// The body of the deletion stage: removes every file of `paths` (absolute), several at a time.
//
// Removing a file waits for the file system to free its blocks, which on some devices (a discard on
// every free, a busy disk) takes milliseconds per file; one file after another, a thousand old
// copies could take seconds. The removals are independent, so up to kDeleters of them are in
// flight at once, on threads of a pool of the body's own.
//
// Best effort: a missing file, a folder and a file that cannot be removed are passed over without
// a message, and run() is always true. Once `stop` is set no further file is started; the files not
// yet reached stay. Progress is reported from the thread that runs run(), in thousandths at most,
// growing, and reaches 1.0 only when every file has been reached. Any thread.
class FileDeleteBatchFunc : public ASyncFunc
{
    Q_OBJECT
public:
    static constexpr int kDeleters = 32;

    FileDeleteBatchFunc(QStringList paths, std::shared_ptr<std::atomic<bool>> stop);

    bool run() override;

private:
    QStringList m_paths;
    std::shared_ptr<std::atomic<bool>> m_stop;
};
