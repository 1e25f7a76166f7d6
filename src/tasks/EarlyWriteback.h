#pragma once

#include <QtGlobal>

// Starts the kernel writing the pages of a file being written to the disk while the writer goes
// on, without waiting for it: a later flush of the whole installation before its old copies are
// deleted (syncfs) then finds the bytes of large downloads and unpacked files already on disk,
// instead of writing all of them at once at the end of the run.
//
// Only a hint: nothing is waited for and errors are ignored; what is not written back early is
// written by the flush. Files smaller than `minimumSize` are left to the flush, where their
// few pages cost less than a system call each here.
class EarlyWriteback
{
public:
    static constexpr qint64 step = 8 * 1024 * 1024;
    static constexpr qint64 minimumSize = 256 * 1024;

    // A new file, or the same one written again from its start.
    void reset() { m_started = 0; }
    // `written` bytes of the file open at `fd` are written so far: every `step` bytes, the kernel
    // is asked to start writing back what came since.
    void wrote(int fd, qint64 written);
    // The file is complete at `size` bytes: the rest is handed to the kernel too.
    void finish(int fd, qint64 size);

private:
    void start(int fd, qint64 end);

    qint64 m_started = 0; // bytes already handed to the kernel
};
