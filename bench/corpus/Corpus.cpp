/*
 * Builds three fixed benchmark corpora ("small", "many", "big"), writes each as an old and a new
 * client tree, and publishes both trees into a mirror with kv3-publish. Each file's bytes come
 * from ContentStream, seeded per file and version by seedOf, so one name always yields the same
 * bytes. generate() first checks a stamp file and then clears earlier trees. It writes the old
 * tree before the new one, because the new tree hard-links unchanged files to the old tree. It
 * then runs both releases and writes the stamp only at the very end.
 */
#include "Corpus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// Bumped whenever the files a name stands for change, so that an older corpus on disk is rebuilt.
const QByteArray generation = "kv3 bench corpus 1";
constexpr qint64 MiB = 1024 * 1024;
const QString runScript = QStringLiteral("kv3client_runscript.sh");

// Puts the corpus number in the top bits and multiplies the file index by an odd constant to
// spread neighbouring indices. The new-version constant flips bits, so a changed file's new seed
// differs from its old one. Example: corpus 1, file 0, old version gives 1 << 48.
quint64 seedOf(int corpus, int file, bool newVersion)
{
    return (quint64(corpus) << 48) ^ (quint64(file) * 0x9E3779B97F4A7C15ull)
        ^ (newVersion ? 0x5DEECE66Dull : 0);
}

// xorshift64*: fast enough to write gigabytes, and the same bytes for the same seed everywhere.
class ContentStream
{
public:
    // OR-ing in 1 keeps the state nonzero; an xorshift state of zero would stay zero and give only
    // zero bytes.
    ContentStream(quint64 seed, CorpusFile::Content content)
        : m_state(seed | 1)
        , m_content(content)
    {
    }
    // Whole 8-byte words come first, then any tail one byte per next() call. writeFile passes 1
    // MiB pieces, so only a file's last piece can have a tail. Tail bytes are never shaped into
    // text.
    void fill(char* data, size_t size)
    {
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            quint64 word = next();
            if (m_content == CorpusFile::Content::Text) {
                // Every other byte one of eight letters: gzip takes it to about two thirds.
                word = (word & 0x00FF00FF00FF00FFull)
                    | (((word >> 8) & 0x0007000700070007ull) + 0x6100610061006100ull);
            }
            // memcpy because data + i need not be aligned for a quint64 store.
            std::memcpy(data + i, &word, 8);
        }
        for (; i < size; ++i)
            data[i] = char(next());
    }

private:
    quint64 next()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }

    quint64 m_state;
    CorpusFile::Content m_content;
};

// Creates the parent folders and truncates any existing file. It writes either the literal or
// generated bytes, and on failure sets *error naming the path.
bool writeFile(const QString& path, const CorpusFile& file, bool newVersion, QString* error)
{
    if (!QDir().mkpath(QFileInfo(path).path())) {
        *error = QStringLiteral("cannot create the folder of %1").arg(path);
        return false;
    }
    const QByteArray native = QFile::encodeName(path);
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file.executable ? 0755 : 0644);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The mode given to open applies only when the file is created and is filtered by the umask;
    // fchmod sets it exactly, also on a file that already existed.
    bool ok = ::fchmod(fd, file.executable ? 0755 : 0644) == 0;
    if (file.content == CorpusFile::Content::Literal) {
        // Literal content ignores oldSize, newSize and the seeds.
        ok = ok && ::write(fd, file.literal.constData(), size_t(file.literal.size())) == file.literal.size();
    } else {
        ContentStream stream(newVersion ? file.newSeed : file.oldSeed, file.content);
        std::vector<char> buffer(static_cast<size_t>(MiB));
        // A size of 0 gives an empty file. writeTree never calls this for a version that lacks the
        // file.
        const qint64 size = newVersion ? file.newSize : file.oldSize;
        for (qint64 done = 0; ok && done < size;) {
            // Example: a 6 MiB file takes six full buffers; a 277 KiB file takes one short piece.
            const size_t n = size_t(qMin<qint64>(qint64(buffer.size()), size - done));
            stream.fill(buffer.data(), n);
            ok = ::write(fd, buffer.data(), n) == ssize_t(n);
            done += qint64(n);
        }
    }
    // close runs even after a failed write, so the descriptor is released; a failing close also
    // counts as a failure.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        *error = QStringLiteral("cannot write %1").arg(path);
    return ok;
}

// Both sizes are set and the seeds keep their equal defaults, so changed() is false and the new
// tree links the script instead of writing it.
CorpusFile runScriptFile()
{
    CorpusFile file;
    file.path = runScript;
    file.content = CorpusFile::Content::Literal;
    file.literal = "#!/bin/sh\n# The client would start here; the benchmark has none.\nexit 0\n";
    file.oldSize = file.newSize = file.literal.size();
    file.executable = true;
    return file;
}

// About 200 files and 100 MiB: eight of 6 MiB and the rest around 277 KiB. Every fifth is a data
// file that the release packs; 30% change, two go and two come.
QList<CorpusFile> smallFiles()
{
    QList<CorpusFile> files {runScriptFile()};
    constexpr int count = 200;
    constexpr qint64 large = 6 * MiB;
    // (100 MiB - 48 MiB) / 192 = 283989 bytes, about 277 KiB.
    const qint64 smallBase = (100 * MiB - 8 * large) / (count - 8);
    for (int i = 0; i < count; ++i) {
        CorpusFile file;
        // i % 5 == 0 makes 40 packed Text files under data/, which are not executable.
        const bool packed = i % 5 == 0;
        file.path = packed ? QStringLiteral("data/pack%1/res%2.pak").arg(i % 3).arg(i)
                           : QStringLiteral("lib/mod%1/libpart%2.so").arg(i % 7).arg(i);
        file.content = packed ? CorpusFile::Content::Text : CorpusFile::Content::Random;
        file.executable = !packed;
        // The spread keeps the total at 100 MiB: +-32 KiB around the base, balanced over the files.
        file.oldSize = file.newSize = i % 25 == 0 ? large : smallBase + ((i * 37) % 64 - 32) * 1024;
        file.oldSeed = seedOf(1, i, false);
        // i % 10 < 3 gives 60 of the 200 files a new seed at the same size.
        file.newSeed = i % 10 < 3 ? seedOf(1, i, true) : file.oldSeed;
        files << file;
    }
    // Each gone file has only an old size and each added file only a new size, so inNew() or
    // inOld() is false for it.
    for (int i = 0; i < 2; ++i) {
        CorpusFile gone;
        gone.path = QStringLiteral("data/obsolete/old%1.pak").arg(i);
        gone.oldSize = 200 * 1024;
        gone.oldSeed = seedOf(1, 1000 + i, false);
        CorpusFile added;
        added.path = QStringLiteral("lib/extra/libnew%1.so").arg(i);
        added.newSize = 300 * 1024;
        added.newSeed = seedOf(1, 2000 + i, true);
        added.executable = true;
        files << gone << added;
    }
    return files;
}

// 10,000 files of 1 to 17 KiB (about 90 MiB) in 500 folders; 10% change, 50 go and 50 come.
QList<CorpusFile> manyFiles()
{
    QList<CorpusFile> files {runScriptFile()};
    constexpr int count = 10000;
    for (int i = 0; i < count; ++i) {
        CorpusFile file;
        // 20 by 25 folders, 500 in all; the index in the file name keeps every path distinct.
        file.path = QStringLiteral("share/d%1/e%2/item%3.dat").arg(i % 20).arg((i / 20) % 25).arg(i);
        // Sizes run from 1024 to 17407 bytes; multiplying by 7919 scatters them across that range.
        file.oldSize = file.newSize = 1024 + (qint64(i) * 7919) % (16 * 1024);
        file.oldSeed = seedOf(2, i, false);
        // i % 10 == 3 changes 1000 of the 10,000 files.
        file.newSeed = i % 10 == 3 ? seedOf(2, i, true) : file.oldSeed;
        files << file;
    }
    for (int i = 0; i < 50; ++i) {
        CorpusFile gone;
        gone.path = QStringLiteral("share/legacy/old%1.dat").arg(i);
        gone.oldSize = 4096 + i * 64;
        gone.oldSeed = seedOf(2, 20000 + i, false);
        CorpusFile added;
        added.path = QStringLiteral("share/extra/new%1.dat").arg(i);
        added.newSize = 8192 + i * 64;
        added.newSeed = seedOf(2, 30000 + i, true);
        files << gone << added;
    }
    return files;
}

// Four large files of 320 to 500 MiB; the third (440 MiB) changes.
QList<CorpusFile> bigFiles()
{
    QList<CorpusFile> files {runScriptFile()};
    const qint64 sizes[] = {320 * MiB, 380 * MiB, 440 * MiB, 500 * MiB};
    for (int i = 0; i < 4; ++i) {
        CorpusFile file;
        file.path = QStringLiteral("data/assets%1.bin").arg(i);
        file.oldSize = file.newSize = sizes[i];
        file.oldSeed = seedOf(3, i, false);
        // Only index 2 gets a new seed; the other three are linked into the new tree.
        file.newSeed = i == 2 ? seedOf(3, i, true) : file.oldSeed;
        files << file;
    }
    return files;
}

// Merged channels put everything the program printed into the error. waitForFinished(-1) has no
// timeout and returns false if the program never started.
bool runPublish(const QString& publishExe, const QStringList& args, QString* error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(publishExe, args);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = QStringLiteral("kv3-publish %1 failed: %2")
                     .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

} // namespace

QStringList Corpus::names()
{
    return {QStringLiteral("small"), QStringLiteral("many"), QStringLiteral("big")};
}

// An unknown name leaves m_files empty, which generate() reports as an error.
Corpus Corpus::byName(const QString& name)
{
    Corpus corpus;
    corpus.m_name = name;
    // Only "small" passes --pack globs to kv3-publish.
    if (name == QLatin1String("small")) {
        corpus.m_files = smallFiles();
        corpus.m_packGlobs = {QStringLiteral("*.pak")};
    } else if (name == QLatin1String("many")) {
        corpus.m_files = manyFiles();
    } else if (name == QLatin1String("big")) {
        corpus.m_files = bigFiles();
    }
    return corpus;
}

// The run script counts among the files. changed and new files add their new sizes to the changed
// bytes; deleted files add nothing.
QString Corpus::summary() const
{
    int oldCount = 0;
    int changed = 0;
    int added = 0;
    int gone = 0;
    qint64 oldBytes = 0;
    qint64 changedBytes = 0;
    for (const CorpusFile& file : m_files) {
        if (file.inOld()) {
            ++oldCount;
            oldBytes += file.oldSize;
        }
        if (file.changed()) {
            ++changed;
            changedBytes += file.newSize;
        } else if (file.inNew() && !file.inOld()) {
            ++added;
            changedBytes += file.newSize;
        } else if (file.inOld() && !file.inNew()) {
            ++gone;
        }
    }
    return QStringLiteral("%1 files, %2 MiB; %3 changed and %4 new (%5 MiB), %6 deleted%7")
        .arg(oldCount)
        .arg(double(oldBytes) / MiB, 0, 'f', 1)
        .arg(changed)
        .arg(added)
        .arg(double(changedBytes) / MiB, 0, 'f', 1)
        .arg(gone)
        .arg(m_packGlobs.isEmpty() ? QString()
                                   : QStringLiteral("; packed: ") + m_packGlobs.join(QLatin1Char(' ')));
}

bool Corpus::generate(const QString& dir, const QString& publishExe, const QString& privateKey,
                      QString* error) const
{
    if (m_files.isEmpty()) {
        *error = QStringLiteral("no corpus named %1").arg(m_name);
        return false;
    }
    const QString stampPath = dir + QStringLiteral("/corpus.done");
    // The stamp holds the generation and the corpus name. Changing either fails the comparison
    // below and forces a full rebuild.
    const QByteArray stamp = generation + ' ' + m_name.toUtf8() + '\n';
    QFile stampFile(stampPath);
    // Only an exact match skips the work; a missing, unreadable or stale stamp falls through.
    if (stampFile.open(QIODevice::ReadOnly) && stampFile.readAll() == stamp)
        return true;
    // Closed here so the same QFile can be reopened for writing once everything else has
    // succeeded.
    stampFile.close();

    // Whatever an earlier or interrupted generation left is made again from nothing.
    for (const QString& part : {oldTree(dir), newTree(dir), mirrorRoot(dir)}) {
        if (QFileInfo::exists(part) && !QDir(part).removeRecursively()) {
            *error = QStringLiteral("cannot remove %1").arg(part);
            return false;
        }
    }
    // Old before new, because the new tree links into the old one; both before publish. The stamp
    // comes last, so an interrupted run leaves no matching stamp.
    if (!writeTree(oldTree(dir), false, error) || !writeTree(newTree(dir), true, error)
        || !publish(dir, publishExe, privateKey, error))
        return false;
    // WriteOnly truncates the stamp. The flush result is checked because the QFile destructor
    // closes without reporting errors.
    if (!stampFile.open(QIODevice::WriteOnly) || stampFile.write(stamp) != stamp.size()
        || !stampFile.flush()) {
        *error = QStringLiteral("cannot write %1").arg(stampPath);
        return false;
    }
    return true;
}

bool Corpus::writeTree(const QString& root, bool newVersion, QString* error) const
{
    for (const CorpusFile& file : m_files) {
        // Skips files that this version does not have.
        if (!(newVersion ? file.inNew() : file.inOld()))
            continue;
        const QString path = root + QLatin1Char('/') + file.path;
        // A file the new version keeps as it was is a second name of the old one: half the bytes
        // to write for the big corpus. Nothing writes into these trees after they are made.
        if (newVersion && file.inOld() && !file.changed()) {
            // root is dir/new, so its parent path is dir and oldTree gives the matching path in
            // dir/old.
            const QString old = oldTree(QFileInfo(root).path()) + QLatin1Char('/') + file.path;
            // If the link fails, the file is written out instead, with the same seed and so the
            // same bytes.
            if (QDir().mkpath(QFileInfo(path).path())
                && ::link(QFile::encodeName(old).constData(), QFile::encodeName(path).constData()) == 0)
                continue;
        }
        if (!writeFile(path, file, newVersion, error))
            return false;
    }
    return true;
}

bool Corpus::publish(const QString& dir, const QString& publishExe, const QString& privateKey,
                     QString* error) const
{
    const QString mirror = mirrorRoot(dir);
    const QStringList common = {QStringLiteral("release"),
                                QStringLiteral("--key"),
                                privateKey,
                                QStringLiteral("--type"),
                                clientType(),
                                QStringLiteral("--out"),
                                mirror};
    QStringList packs;
    for (const QString& glob : m_packGlobs)
        packs << QStringLiteral("--pack") << glob;
    if (!QDir().mkpath(mirror)) {
        *error = QStringLiteral("cannot create %1").arg(mirror);
        return false;
    }
    // The old release must succeed first, because the new one names the old version's folder in
    // the mirror as --previous; && skips the second run if the first fails.
    return runPublish(publishExe,
                      common + QStringList {QStringLiteral("--version"), QString::number(oldVersion)} + packs
                          + QStringList {oldTree(dir)},
                      error)
        && runPublish(publishExe,
                      common
                          + QStringList {QStringLiteral("--version"), QString::number(newVersion),
                                         QStringLiteral("--previous"),
                                         mirror + QLatin1Char('/') + QString::number(oldVersion)}
                          + packs + QStringList {newTree(dir)},
                      error);
}
