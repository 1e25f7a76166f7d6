/*
 * Records the size, MD5 and owner execute bit of every regular file under an expected root, keyed
 * by relative path, then compares other trees against that record. differences() reports expected
 * files that are missing, not regular, changed in content or changed in execute bit, then extra
 * files other than the updater's three, and stops after eight lines. load() must succeed before
 * differences() means anything.
 */
#include "TreeCheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {
const QStringList updaterOwnFiles = {QStringLiteral("update"), QStringLiteral("mirrors.ini"),
                                     QStringLiteral("update.ini")};
// One cap shared by both loops of differences(); once it is reached, the remaining files are not
// checked.
constexpr int maxReported = 8;
} // namespace

QMap<QString, QString> TreeCheck::listFiles(const QString& root)
{
    // Links and special files are listed too (QDir::System), so that one in place of a file shows.
    QMap<QString, QString> files;
    // Without QDir::Dirs no folders are listed, so an extra or missing empty folder goes
    // unnoticed.
    QDirIterator it(root, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        // Root "/x" and path "/x/bin/a" give the key "bin/a".
        files.insert(base.relativeFilePath(path), path);
    }
    return files;
}

bool TreeCheck::read(const QString& path, Entry* entry)
{
    const QFileInfo info(path);
    // A symlink is rejected even when it points to a regular file, so a link in place of a file is
    // reported.
    if (info.isSymLink() || !info.isFile())
        return false;
    QFile file(path);
    QCryptographicHash md5(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !md5.addData(&file))
        return false;
    entry->size = info.size();
    entry->md5 = md5.result();
    // Only the owner's execute bit is recorded and compared.
    entry->executable = info.permissions() & QFileDevice::ExeOwner;
    return true;
}

bool TreeCheck::load(const QString& expectedRoot)
{
    m_files.clear();
    const QMap<QString, QString> files = listFiles(expectedRoot);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        Entry entry;
        // A single unreadable expected file fails the whole load.
        if (!read(it.value(), &entry))
            return false;
        m_files.insert(it.key(), entry);
    }
    // An empty expected tree also counts as a failed load.
    return !m_files.isEmpty();
}

QStringList TreeCheck::differences(const QString& root) const
{
    QStringList found;
    const QMap<QString, QString> files = listFiles(root);
    // Only the first reason that applies to each expected file is reported.
    for (auto it = m_files.cbegin(); it != m_files.cend() && found.size() < maxReported; ++it) {
        Entry actual;
        if (!files.contains(it.key()))
            found << it.key() + QStringLiteral(": missing");
        else if (!read(files.value(it.key()), &actual))
            found << it.key() + QStringLiteral(": not a readable regular file");
        else if (actual.size != it.value().size || actual.md5 != it.value().md5)
            found << it.key() + QStringLiteral(": other content");
        else if (actual.executable != it.value().executable)
            found << it.key()
                    + (actual.executable ? QStringLiteral(": executable")
                                         : QStringLiteral(": not executable"));
    }
    // The updater's own names are matched against relative paths, so they are exempt only at the
    // top level.
    for (auto it = files.cbegin(); it != files.cend() && found.size() < maxReported; ++it) {
        if (!m_files.contains(it.key()) && !updaterOwnFiles.contains(it.key()))
            found << it.key() + QStringLiteral(": left over");
    }
    return found;
}
