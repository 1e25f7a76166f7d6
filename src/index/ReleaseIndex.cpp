/*
 * Holds one release's index in memory: the ini's size and digest, file entries in the order they
 * were added, and patch records that are carried but never read here. Entries live in a list, and
 * a hash maps each path to its position in that list. addEntry keeps that map in step with the
 * list, so lookups by path go through entry(). The storedProblem and unpackedProblem checks are
 * built on entry(), and they turn a mismatch into one sentence. Equality compares every stored
 * field except the path map.
 */
#include "ReleaseIndex.h"

#include <utility>

QString ReleaseIndex::fileName(const QString& clientType)
{
    return clientType + QStringLiteral(".index");
}

QString ReleaseIndex::signatureFileName(const QString& clientType)
{
    return fileName(clientType) + QStringLiteral(".sig");
}

void ReleaseIndex::setIni(qint64 size, const QByteArray& sha256)
{
    m_iniSize = size;
    m_iniSha256 = sha256;
}

bool ReleaseIndex::addEntry(Entry entry)
{
    // One lookup: operator[] adds the path, or finds it listed already and changes nothing.
    const qsizetype before = m_byPath.size();
    qsizetype& position = m_byPath[entry.path];
    // If the size did not change, the path was already in the hash and its slot still holds the
    // earlier position. For example, with "a" at 0 and "b" at 1, adding "a" again leaves the size
    // at 2 and returns false with nothing touched.
    if (m_byPath.size() == before)
        return false;
    // A new slot starts at 0, so it gets the position the entry is about to take: the list's size
    // before the append.
    position = m_entries.size();
    m_entries.append(std::move(entry));
    return true;
}

void ReleaseIndex::reserveEntries(qsizetype count)
{
    m_entries.reserve(count);
    m_byPath.reserve(count);
}

const ReleaseIndex::Entry* ReleaseIndex::entry(const QString& path) const
{
    const auto it = m_byPath.constFind(path);
    // The pointer points into m_entries, and a later addEntry can reallocate that list, so it must
    // not be held across one.
    return it == m_byPath.constEnd() ? nullptr : &m_entries.at(*it);
}

QString ReleaseIndex::storedProblem(const QString& path, qint64 size, const QByteArray& sha256) const
{
    const Entry* listed = entry(path);
    if (!listed)
        return QStringLiteral("%1 is not in the release index").arg(path);
    // The checks run in the order presence, size, digest, and only the first difference is
    // reported. A size mismatch therefore hides a digest mismatch.
    if (size != listed->size)
        return QStringLiteral("%1 has %2 bytes, the release index lists %3")
            .arg(path)
            .arg(size)
            .arg(listed->size);
    if (sha256 != listed->sha256)
        return QStringLiteral("%1 has SHA-256 %2, the release index lists %3")
            .arg(path, QString::fromLatin1(sha256.toHex()), QString::fromLatin1(listed->sha256.toHex()));
    return QString();
}

QString ReleaseIndex::unpackedProblem(const QString& path, qint64 size, const QByteArray& sha256) const
{
    const Entry* listed = entry(path);
    if (!listed)
        return QStringLiteral("%1 is not in the release index").arg(path);
    // A plain entry is refused here before any sizes are compared, because its unpacked fields are
    // only placeholders (0 and empty).
    if (!listed->packed)
        return QStringLiteral("%1 is not packed in the release index").arg(path);
    if (size != listed->unpackedSize)
        return QStringLiteral("%1 unpacks to %2 bytes, the release index lists %3")
            .arg(path)
            .arg(size)
            .arg(listed->unpackedSize);
    if (sha256 != listed->unpackedSha256)
        return QStringLiteral("%1 unpacks to SHA-256 %2, the release index lists %3")
            .arg(path, QString::fromLatin1(sha256.toHex()),
                 QString::fromLatin1(listed->unpackedSha256.toHex()));
    return QString();
}

bool operator==(const ReleaseIndex::Entry& a, const ReleaseIndex::Entry& b)
{
    return a.path == b.path && a.size == b.size && a.sha256 == b.sha256 && a.packed == b.packed
        && a.unpackedSize == b.unpackedSize && a.unpackedSha256 == b.unpackedSha256;
}

bool operator==(const ReleaseIndex& a, const ReleaseIndex& b)
{
    // m_byPath is left out because addEntry builds it from the same entries, in step.
    // ReleaseIndexWriter relies on this comparison when it reads its own output back.
    return a.m_clientType == b.m_clientType && a.m_version == b.m_version && a.m_iniSize == b.m_iniSize
        && a.m_iniSha256 == b.m_iniSha256 && a.m_entries == b.m_entries && a.m_patches == b.m_patches;
}
