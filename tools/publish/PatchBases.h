#pragma once

#include "EarlierRelease.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

/// The bases an audit applies patches to: the files of the earlier releases in a local copy of a
/// mirror root (the maker's own), found by the MD5 of their installed content. The bases are the
/// maker's files, not the mirror's: a patch is checked against what installations have, and a
/// mirror that no longer serves old versions is no less complete.
class PatchBases
{
public:
    /// Reads the product inis of every version directory under `root` below `version`; false,
    /// with the reason in *error, when `root` is not a folder.
    bool load(const QString& root, const QString& clientType, int version, QString* error);

    bool isEmpty() const { return m_releases.isEmpty(); }
    int releaseCount() const { return int(m_releases.size()); }

    struct Base
    {
        const EarlierRelease* release = nullptr;
        EarlierRelease::File file;
    };
    /// An earlier file whose installed content has this MD5, preferring one at `installedPath`;
    /// a null release when no earlier release has one.
    Base find(const QByteArray& md5, const QString& installedPath) const;

private:
    QList<EarlierRelease> m_releases;
    QHash<QByteArray, QList<Base>> m_byMd5;
};
