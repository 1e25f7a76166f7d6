/*
 * Collects the earlier releases under a root folder and indexes their files by MD5, so that a
 * patch's base can be found by content. load() must finish before find() is called, because the
 * index holds pointers into the release list.
 */
#include "PatchBases.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

bool PatchBases::load(const QString& root, const QString& clientType, int version, QString* error)
{
    m_releases.clear();
    m_byMd5.clear();
    if (!QFileInfo(root).isDir()) {
        *error = QStringLiteral("%1 is not a folder").arg(root);
        return false;
    }
    // One to nine digits with no leading zero, so toInt() cannot overflow and names such as "007"
    // are skipped; for version 12, folders "3" and "11" are loaded but "12" is not.
    static const QRegularExpression number(QStringLiteral("\\A[1-9][0-9]{0,8}\\z"));
    const QStringList entries = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        if (!number.match(entry).hasMatch() || entry.toInt() >= version)
            continue;
        EarlierRelease release;
        QString ignored;
        // A folder that cannot be read as a release is skipped without failing the load.
        if (EarlierRelease::read(QDir(root).filePath(entry), clientType, release, &ignored))
            m_releases.append(release);
    }
    // Pointers into the list are taken once it no longer grows.
    for (const EarlierRelease& release : std::as_const(m_releases)) {
        for (const EarlierRelease::File& file : release.files())
            m_byMd5[file.md5].append({&release, file});
    }
    return true;
}

PatchBases::Base PatchBases::find(const QByteArray& md5, const QString& installedPath) const
{
    const QList<Base> candidates = m_byMd5.value(md5);
    for (const Base& base : candidates) {
        if (base.file.installedPath == installedPath)
            return base;
    }
    // Prefers a base at the same installed path; otherwise any file with that MD5, and a Base with
    // no release when none matches.
    return candidates.isEmpty() ? Base() : candidates.first();
}
