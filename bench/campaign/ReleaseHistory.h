#pragma once

#include "ReleaseFixture.h"

#include <QMap>
#include <QString>
#include <QStringList>

class CampaignRandom;

// A small release history drawn from a seed and published with `kv3-publish release`: versions 1
// to count(), each a client folder `client<V>` beside the mirror root, every version after the
// first published with --previous so that its [delete] section lists what it drops. Between two
// versions files change, appear (also in a folder that appears), disappear and change their
// packing; the updater's own files (`update`, a working copy of the real binary with bytes of
// its own after the ELF image, and `libQtCore.so.4`) come and change as well.
//
// Client folders hold the modes the updater gives what it installs (0755 for its programs and
// libraries, 0644 for the rest), so that a client folder is exactly what an installation of that
// version must hold.
class ReleaseHistory
{
public:
    static QString clientType() { return QStringLiteral("Kelvaro3"); }

    // Draws the history and publishes it under `world`/mirror. False with *error on failure.
    bool build(CampaignRandom& random, const QString& world, const QString& updaterExe,
               const QString& publishExe, const QString& key, QString* error);

    int count() const { return m_trees.size(); }
    QString clientFolder(int version) const;
    QString mirrorRoot() const;
    // What was published, one line per version, for the account of a seed.
    QStringList description() const { return m_description; }

    // Whether the updater installs `path` with mode 0755.
    static bool isProgram(const QString& path);

private:
    QString m_world;
    QList<ReleaseFixture::Tree> m_trees;
    QStringList m_description;
};
