#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

/// A release published earlier, read from its version directory on the maker's disk: its version
/// and the installed files its product ini lists, with where each is stored and what it installs
/// as. Patches are made against these files and audits apply patches to them, so an installed
/// file is always read as the updater would install it: a packed entry is unpacked, and the
/// bytes are checked against the ini's MD5 and size before anyone uses them.
class EarlierRelease
{
public:
    struct File
    {
        QString installedPath;
        QString storedPath; ///< below the version directory, e.g. "files/lib/libx.so.gz"
        bool packed = false;
        QByteArray md5; ///< of the installed (unpacked) content, 16 bytes
        qint64 size = 0; ///< of the installed content
    };

    /// Reads `path`, a version directory or its product ini TYPE.ini; false, with the reason in
    /// *error, when there is no ini. The version is the ini's "version" key, else the directory's
    /// name, else 0 (unknown). An entry that is malformed or leaves its folder is left out: it
    /// only serves no patch.
    static bool read(const QString& path, const QString& clientType, EarlierRelease& release, QString* error);

    int version() const { return m_version; }
    QString directory() const { return m_dir; }
    QString iniPath() const { return m_ini; }
    const QHash<QString, File>& files() const { return m_files; }
    const File* file(const QString& installedPath) const;

    /// The installed content of `file`, checked against its MD5 and size; false, with the reason
    /// in *error, when it is over `maxBytes` (nothing larger is read), cannot be read or unpacked,
    /// or differs from what the ini lists.
    bool installedContent(const File& file, qint64 maxBytes, QByteArray& content, QString* error) const;

private:
    QString m_dir;
    QString m_ini;
    int m_version = 0;
    QHash<QString, File> m_files;
};
