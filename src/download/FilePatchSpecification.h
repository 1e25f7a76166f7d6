#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// How a planned file comes as a patch instead of whole: the patch to fetch, the installed file it
// applies to, and where its result goes. A plain value; empty (no patch) when `remotePath` is.
struct FilePatchSpecification
{
    // The patch below the version directory, and below the temporary directory (a name of its own
    // per installed file: one patch file may serve several installed files).
    QString remotePath;
    QString localPath;
    qint64 size = 0;
    QString md5;
    QByteArray sha256;
    // The installed file the patch applies to, relative to the installation, and its size as the
    // plan found it with the patch's base MD5.
    QString basePath;
    qint64 baseSize = 0;
    // The result, below the temporary directory: the download's own name for a file installed as
    // it is stored, a name of its own for a packed one (installed unpacked).
    QString outputPath;
    // What the result must be: the product ini's installed MD5 and size (and the index's SHA-256
    // when an index key vouches for it).
    QString targetMd5;
    quint64 targetSize = 0;
    QByteArray targetSha256;
    // The patch is in the temporary directory already (left by an interrupted run), checked.
    bool fetched = false;

    bool isEmpty() const { return remotePath.isEmpty(); }
};
