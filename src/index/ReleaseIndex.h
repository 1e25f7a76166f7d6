#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QList>
#include <QString>

/// The release index of one version: a small file beside the product ini in the version directory
/// (fileName()) that names the client type and version, the size and SHA-256 of the product ini's
/// exact bytes, and the SHA-256 of every file the ini lists, as stored on the mirror and, for a
/// packed entry, unpacked. It is signed with Ed25519 in a file beside it (signatureFileName(),
/// see IndexSignatureFile). Its text form is ReleaseIndexParser's and ReleaseIndexWriter's.
///
/// The index adds to the ini and replaces nothing in it: an updater that reads only the ini never
/// looks for it. A value type; entries keep the order they were added in, and a path is unique.
class ReleaseIndex
{
public:
    /// One file of the release, under its path below the version directory: the section, "/" and
    /// the key of its product ini entry (e.g. "files/lib/libcore.so.gz").
    struct Entry
    {
        QString path;
        qint64 size = 0; ///< bytes as stored on the mirror
        QByteArray sha256; ///< of the stored bytes, 32 bytes
        bool packed = false; ///< stored gzip-packed; the updater installs it unpacked
        qint64 unpackedSize = 0; ///< packed only
        QByteArray unpackedSha256; ///< packed only, 32 bytes

        static Entry plain(const QString& path, qint64 size, const QByteArray& sha256)
        {
            return {path, size, sha256, false, 0, QByteArray()};
        }
        static Entry packedFile(const QString& path, qint64 size, const QByteArray& sha256,
                                qint64 unpackedSize, const QByteArray& unpackedSha256)
        {
            return {path, size, sha256, true, unpackedSize, unpackedSha256};
        }
    };

    /// A record of the patch list, as its fields (the first is "patch"). The index carries and
    /// signs them; what they mean is for the patch list's own reader.
    using PatchRecord = QByteArrayList;

    /// The index's name in the version directory: "<type>.index", beside "<type>.ini".
    static QString fileName(const QString& clientType);
    /// Its signatures: "<type>.index.sig".
    static QString signatureFileName(const QString& clientType);

    QString clientType() const { return m_clientType; }
    void setClientType(const QString& type) { m_clientType = type; }
    int version() const { return m_version; }
    void setVersion(int version) { m_version = version; }

    qint64 iniSize() const { return m_iniSize; }
    QByteArray iniSha256() const { return m_iniSha256; }
    void setIni(qint64 size, const QByteArray& sha256);

    /// Adds an entry; false, changing nothing, when its path is listed already.
    bool addEntry(Entry entry);
    /// Makes room for this many entries in all, so that a large index is read without regrowing.
    void reserveEntries(qsizetype count);
    /// The entry of a path, or nullptr when the index does not list it.
    const Entry* entry(const QString& path) const;
    const QList<Entry>& entries() const { return m_entries; }

    void addPatchRecord(const PatchRecord& record) { m_patches.append(record); }
    const QList<PatchRecord>& patchRecords() const { return m_patches; }

    /// Empty when a file stored at `path` with these size and SHA-256 is the one the index lists;
    /// else one sentence saying how it differs (or that the index has no such file).
    QString storedProblem(const QString& path, qint64 size, const QByteArray& sha256) const;
    /// The same for the unpacked file of the packed entry at `path`.
    QString unpackedProblem(const QString& path, qint64 size, const QByteArray& sha256) const;

    friend bool operator==(const ReleaseIndex& a, const ReleaseIndex& b);

private:
    QString m_clientType;
    int m_version = 0;
    qint64 m_iniSize = 0;
    QByteArray m_iniSha256;
    QList<Entry> m_entries;
    QHash<QString, qsizetype> m_byPath;
    QList<PatchRecord> m_patches;
};

bool operator==(const ReleaseIndex::Entry& a, const ReleaseIndex::Entry& b);
