#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class IndexSigningKey;
class ReleaseIndex;

/// Makes and writes the release index of a version directory, for `release` and `index`.
///
/// build() reads the product ini with the updater's own plan compiler, so the index lists exactly
/// the files the updater will fetch, under the paths it will fetch them from; it reads every file
/// once, checks it against the ini (size and MD5, and for a packed file the unpacked size and MD5,
/// unpacked with the updater's own code) and takes its SHA-256. A release whose files do not match
/// their ini gets no index. Failures come back as false with one sentence in *error.
class IndexPublisher
{
public:
    /// The signing keys in `paths`; false when one cannot be read, or two are the same key.
    static bool loadKeys(const QStringList& paths, QList<IndexSigningKey>& keys, QString* error);

    static bool build(const QString& versionDir, const QString& clientType, int version, ReleaseIndex& index,
                      QString* error);
    /// The index of a release without index keys: its type, version and ini (size and SHA-256) and
    /// no file records, for the patch records to be added to.
    static bool buildPatchListOnly(const QString& versionDir, const QString& clientType, int version,
                                   ReleaseIndex& index, QString* error);

    /// Writes <type>.index and <type>.index.sig (signed by every key) into versionDir; without
    /// keys, the index alone (unsigned). An existing index is replaced only when `replace` is set.
    static bool write(const QString& versionDir, const ReleaseIndex& index,
                      const QList<IndexSigningKey>& keys, bool replace, QString* error);

private:
    /// The exact bytes of the release's product ini.
    static bool readIni(const QString& versionDir, const QString& clientType, QByteArray& ini,
                        QString* error);
};
