/*
 * Turns a folder tree into a sorted map from relative path to a one-line description, so that
 * tests can compare, filter and diff trees as plain strings. of() walks every entry below the
 * root, hidden ones included, and describe() builds each line. Files get their mode, size and an
 * MD5 of the content; directories get their mode; links get their target. Since all the data is
 * strings, two snapshots are equal exactly when every path and description matches.
 */
#include "TreeSnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

QString describe(const QFileInfo& info)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(info.filePath());
    // lstat rather than stat, so a symbolic link is described as a link and not as what it points
    // to; a dangling link still gets a description.
    if (lstat(native.constData(), &st) != 0)
        return QStringLiteral("unreadable");
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, printed in octal: st_mode 0100644 becomes "644".
    const QString mode = QString::number(st.st_mode & 07777, 8);
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("link %1 -> %2").arg(mode, info.symLinkTarget());
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("dir %1").arg(mode);
    QFile file(info.filePath());
    QCryptographicHash md5(QCryptographicHash::Md5);
    // addData(QIODevice*) streams the whole file into the hash. Failure to open or to read gives
    // an "unreadable" entry that still carries the mode.
    if (!file.open(QIODevice::ReadOnly) || !md5.addData(&file))
        return QStringLiteral("file %1 unreadable").arg(mode);
    return QStringLiteral("file %1 %2 bytes md5 %3")
        .arg(mode)
        .arg(st.st_size)
        .arg(QString::fromLatin1(md5.result().toHex()));
}

} // namespace

TreeSnapshot TreeSnapshot::of(const QString& root)
{
    TreeSnapshot snapshot;
    const QDir base(root);
    // Hidden brings in dot files; System brings in entries such as sockets and broken links, which
    // would otherwise be skipped.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Keys are relative to the root: with root "/t", the entry "/t/a/b" is stored as "a/b".
        // QMap keeps them sorted, so paths() and differences() follow path order.
        snapshot.m_entries.insert(base.relativeFilePath(info.filePath()), describe(info));
    }
    return snapshot;
}

TreeSnapshot TreeSnapshot::filtered(const std::function<bool(const QString&, const QString&)>& keep) const
{
    TreeSnapshot kept;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (keep(it.key(), it.value()))
            kept.m_entries.insert(it.key(), it.value());
    }
    return kept;
}

QStringList TreeSnapshot::pathsWithNamePrefix(const QString& prefix) const
{
    QStringList found;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        // Only the last component is tested: with prefix ".part", the path "x/.part1" matches but
        // ".part/y" does not.
        if (QFileInfo(it.key()).fileName().startsWith(prefix))
            found << it.key();
    }
    return found;
}

QString TreeSnapshot::differences(const TreeSnapshot& other) const
{
    QStringList lines;
    // Entries of this snapshot that are absent from `other` are reported as "gone", those whose
    // description differs as "changed" (old -> new). The second loop then reports what only
    // `other` has as "new".
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        const auto there = other.m_entries.constFind(it.key());
        if (there == other.m_entries.cend())
            lines << QStringLiteral("gone: %1 (%2)").arg(it.key(), it.value());
        else if (there.value() != it.value())
            lines << QStringLiteral("changed: %1 (%2 -> %3)").arg(it.key(), it.value(), there.value());
    }
    for (auto it = other.m_entries.cbegin(); it != other.m_entries.cend(); ++it) {
        if (!m_entries.contains(it.key()))
            lines << QStringLiteral("new: %1 (%2)").arg(it.key(), it.value());
    }
    return lines.join(QLatin1Char('\n'));
}
