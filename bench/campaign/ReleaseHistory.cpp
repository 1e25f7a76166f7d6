/*
 * Draws a release history of two or three versions from the campaign's random stream and publishes
 * each version through ReleaseFixture under the world folder. build() first fills a path-to-bytes
 * tree with the start script, an `update` made of the real updater's bytes plus a random tail, a
 * client binary and three to seven random files. For each later version it copies the previous
 * tree while deleting, rewriting and adding files. Each version's tree is appended to m_trees,
 * written to its client folder with the installed modes, and published with random --pack globs
 * and, after version 1, with --previous. Every draw comes from the one CampaignRandom in a fixed
 * order, so a seed always yields the same history.
 */
#include "ReleaseHistory.h"

#include "CampaignRandom.h"
#include "FileBytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Fills `size` bytes eight at a time, one 64-bit draw each, low byte first; the inner bound stops
// at `size`, so a size of 10 takes two draws and uses only the low two bytes of the second. A size
// of 0 gives an empty array and takes no draw.
QByteArray drawBytes(CampaignRandom& random, qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; i += 8) {
        const quint64 word = random.next();
        for (qint64 j = 0; j < 8 && i + j < size; ++j)
            data[i + j] = char(word >> (8 * j));
    }
    return data;
}

// One draw below 10 picks the size class: 0 gives an empty file (one in ten), 1 to 6 a size
// between 1 and 8 KiB, 7 and 8 between 8 and 128 KiB, and 9 between 128 and 700 KiB, so most files
// are small and a few are large.
qint64 drawSize(CampaignRandom& random)
{
    const quint64 kind = random.below(10);
    if (kind == 0)
        return 0;
    if (kind < 7)
        return random.between(1, 8 * 1024);
    if (kind < 9)
        return random.between(8 * 1024, 128 * 1024);
    return random.between(128 * 1024, 700 * 1024);
}

// The version goes into both the comment and the mark line, so each version's script has different
// bytes and the mark file shows which version was started.
QString runScript(int version)
{
    // Started by the updater after a successful update: leaves a line in the campaign's mark file,
    // outside the installation.
    return QStringLiteral("#!/bin/sh\n# client start script of version %1\n"
                          "[ -n \"$KV3_CAMPAIGN_CLIENT_MARK\" ] && echo \"started %1\" >> "
                          "\"$KV3_CAMPAIGN_CLIENT_MARK\"\nexit 0\n")
        .arg(version);
}

// The empty entries put a drawn file at the top level or leave it without a suffix.
const QStringList folders = {QString(), QStringLiteral("bin/"), QStringLiteral("data/"),
                             QStringLiteral("data/maps/"), QStringLiteral("lib/")};
const QStringList suffixes = {QStringLiteral(".dat"), QStringLiteral(".pak"), QStringLiteral(".so"),
                              QStringLiteral(".txt"), QString()};

} // namespace

// Matches on the file name alone, so `bin/update` counts too; besides the named programs, any path
// whose complete suffix is `so` or `so.4` counts, e.g. `lib/f2.so` and `libQtCore.so.4`, while
// `f2.so.txt` does not, its complete suffix being `so.txt`.
bool ReleaseHistory::isProgram(const QString& path)
{
    static const QStringList programs = {QStringLiteral("kv3client_linux_x86"),
                                         QStringLiteral("kv3client_linux_amd64"),
                                         QStringLiteral("kv3client_runscript.sh"), QStringLiteral("update")};
    const QFileInfo info(path);
    return programs.contains(info.fileName()) || info.completeSuffix() == QLatin1String("so")
        || info.completeSuffix() == QLatin1String("so.4");
}

QString ReleaseHistory::clientFolder(int version) const
{
    return m_world + QStringLiteral("/client%1").arg(version);
}

QString ReleaseHistory::mirrorRoot() const
{
    return m_world + QStringLiteral("/mirror");
}

bool ReleaseHistory::build(CampaignRandom& random, const QString& world, const QString& updaterExe,
                           const QString& publishExe, const QString& key, QString* error)
{
    m_world = world;
    // Every drawn `update` starts with these bytes, so an empty read ends the build at once.
    const QByteArray updater = FileBytes::read(updaterExe);
    if (updater.isEmpty()) {
        *error = QStringLiteral("cannot read the updater %1").arg(updaterExe);
        return false;
    }
    const int versions = int(random.between(2, 3));
    ReleaseFixture::Tree tree;
    tree.insert(QStringLiteral("kv3client_runscript.sh"), runScript(1).toUtf8());
    tree.insert(QStringLiteral("update"), updater + drawBytes(random, random.between(0, 4096)));
    tree.insert(QStringLiteral("kv3client_linux_amd64"), drawBytes(random, drawSize(random)));
    // Names carry a running index, so f0 to f(initial-1) never collide in the map; `added` carries
    // the index on for files of later versions.
    const int initial = int(random.between(3, 8));
    for (int i = 0; i < initial; ++i) {
        const QString name = folders.at(int(random.below(folders.size()))) + QStringLiteral("f%1").arg(i)
            + suffixes.at(int(random.below(suffixes.size())));
        tree.insert(name, drawBytes(random, drawSize(random)));
    }
    if (random.chance(0.5))
        tree.insert(QStringLiteral("libQtCore.so.4"), drawBytes(random, drawSize(random)));

    ReleaseFixture fixture(publishExe, key);
    int added = initial;
    for (int version = 1; version <= versions; ++version) {
        QStringList changes;
        if (version > 1) {
            ReleaseFixture::Tree next;
            for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                const QString& path = it.key();
                const bool kept =
                    path == QLatin1String("update") || path == QLatin1String("kv3client_runscript.sh");
                // Every file gets a fate draw, the kept ones too: 0 deletes it (-path) unless it
                // is `update` or the start script, 1 to 3 rewrite it (~path), the rest keep their
                // bytes. The start script is rewritten in every version so that it names that
                // version.
                const quint64 fate = random.below(10);
                if (!kept && fate == 0) {
                    changes << QStringLiteral("-%1").arg(path);
                    continue;
                }
                if (fate < 4 || path == QLatin1String("kv3client_runscript.sh")) {
                    // A rewritten `update` keeps the real binary as its head with a new tail of 1
                    // to 4096 bytes.
                    const QByteArray bytes = path == QLatin1String("update")
                        ? updater + drawBytes(random, random.between(1, 4096))
                        : path == QLatin1String("kv3client_runscript.sh")
                        ? runScript(version).toUtf8()
                        : drawBytes(random, drawSize(random));
                    next.insert(path, bytes);
                    changes << QStringLiteral("~%1").arg(path);
                    continue;
                }
                next.insert(path, it.value());
            }
            // One to three new files per version; each goes with chance 0.5 under addons/vV/, a
            // folder no earlier version had.
            const int newFiles = int(random.between(1, 3));
            // A folder that this version brings.
            const QString newFolder = QStringLiteral("addons/v%1/").arg(version);
            for (int i = 0; i < newFiles; ++i) {
                const QString folder =
                    random.chance(0.5) ? newFolder : folders.at(int(random.below(folders.size())));
                const QString name = folder + QStringLiteral("f%1").arg(added++)
                    + suffixes.at(int(random.below(suffixes.size())));
                next.insert(name, drawBytes(random, drawSize(random)));
                changes << QStringLiteral("+%1").arg(name);
            }
            // libQtCore.so.4 can come back with chance 0.3 in a version that lacks it, whether it
            // was deleted or never drawn.
            if (!next.contains(QStringLiteral("libQtCore.so.4")) && random.chance(0.3)) {
                next.insert(QStringLiteral("libQtCore.so.4"), drawBytes(random, drawSize(random)));
                changes << QStringLiteral("+libQtCore.so.4");
            }
            tree = next;
        }
        m_trees.append(tree);

        const QString folder = clientFolder(version);
        if (!ReleaseFixture::writeTree(folder, tree)) {
            *error = QStringLiteral("cannot write %1").arg(folder);
            return false;
        }
        // Modes are set after writeTree so that the folder matches an installation: Qt's 0x7755
        // sets read, write and execute for owner and user and read and execute for group and
        // other, which is 0755 on disk, and 0x6644 is 0644 in the same way.
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            const QFileDevice::Permissions mode =
                isProgram(it.key()) ? QFileDevice::Permissions(0x7755) : QFileDevice::Permissions(0x6644);
            QFile::setPermissions(folder + QLatin1Char('/') + it.key(), mode);
        }
        QStringList args;
        QStringList packs;
        // Each glob is packed with chance 0.4, drawn anew for each version, so a file can move
        // into or out of a pack between versions.
        for (const QString& glob :
             {QStringLiteral("*.pak"), QStringLiteral("*.so"), QStringLiteral("*.dat")}) {
            if (random.chance(0.4))
                packs << glob;
        }
        for (const QString& glob : std::as_const(packs))
            args << QStringLiteral("--pack") << glob;
        // For version 2 this names mirror/1, the folder version 1 was published into.
        if (version > 1)
            args << QStringLiteral("--previous") << mirrorRoot() + QStringLiteral("/%1").arg(version - 1);
        if (!fixture.publish(folder, version, clientType(), mirrorRoot(), args)) {
            *error = fixture.lastOutput();
            return false;
        }
        // E.g. "version 2: 9 files, packed [*.pak], -f3.txt ~update ~kv3client_runscript.sh
        // +addons/v2/f7.dat".
        m_description << QStringLiteral("version %1: %2 files, packed [%3]%4")
                             .arg(version)
                             .arg(tree.size())
                             .arg(packs.join(QLatin1Char(' ')),
                                  changes.isEmpty() ? QString()
                                                    : QStringLiteral(", ") + changes.join(QLatin1Char(' ')));
    }
    return true;
}
