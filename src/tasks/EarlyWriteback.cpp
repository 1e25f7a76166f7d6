/*
 * Starts writeback of each range since the last start; a negative descriptor only advances the
 * mark, and finish() leaves files under minimumSize alone.
 */
#include "EarlyWriteback.h"

#include <fcntl.h>

void EarlyWriteback::wrote(int fd, qint64 written)
{
    if (written - m_started >= step)
        start(fd, written);
}

void EarlyWriteback::finish(int fd, qint64 size)
{
    if (size >= minimumSize && size > m_started)
        start(fd, size);
}

void EarlyWriteback::start(int fd, qint64 end)
{
    if (fd >= 0)
        ::sync_file_range(fd, m_started, end - m_started, SYNC_FILE_RANGE_WRITE);
    m_started = end;
}
