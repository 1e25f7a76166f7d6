/*
 * Answers whether an old copy stands in a folder, caching each folder's listing under a mutex.
 * contains() looks the folder up and lists it through list() on first use. When a folder cannot be
 * opened, each name is checked with lstat().
 */
#include "OldCopyIndex.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

OldCopyIndex::OldCopyIndex(const QString& root, const QString& prefix)
    : m_root(root)
    , m_prefix(prefix)
{
}

bool OldCopyIndex::contains(const QString& dir, const QString& name)
{
    // Copied out of the hash so that its set is read without holding the lock.
    Folder folder;
    bool known = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_folders.constFind(dir);
        if (found != m_folders.constEnd()) {
            folder = found.value();
            known = true;
        }
    }
    if (!known) {
        // Listed outside the lock; two threads may list the same folder at once and store the
        // same answer.
        folder = list(dir);
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_folders.insert(dir, folder);
    }
    if (folder.listed)
        return folder.oldCopies.contains(name);
    // For example, dir "lib" and name "x" give root + "/lib/" + prefix + "x"; an empty dir drops
    // the folder part.
    const QString path =
        (dir.isEmpty() ? m_root : m_root + QLatin1Char('/') + dir) + QLatin1Char('/') + m_prefix + name;
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

OldCopyIndex::Folder OldCopyIndex::list(const QString& dir) const
{
    Folder folder;
    const QString path = dir.isEmpty() ? m_root : m_root + QLatin1Char('/') + dir;
    DIR* stream = ::opendir(QFile::encodeName(path).constData());
    // Returned with listed false, so contains() caches the failure and asks lstat() for every
    // later name in this folder.
    if (!stream)
        return folder;
    const QByteArray prefix = QFile::encodeName(m_prefix);
    while (const dirent* entry = ::readdir(stream)) {
        // Only the prefix's bytes are compared; the rest of the name, decoded, is what contains()
        // later matches.
        if (::strncmp(entry->d_name, prefix.constData(), size_t(prefix.size())) == 0)
            folder.oldCopies.insert(QFile::decodeName(entry->d_name + prefix.size()));
    }
    folder.listed = true;
    ::closedir(stream);
    return folder;
}
