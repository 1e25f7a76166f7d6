#pragma once

#include "FilePatchSpecification.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// One file of the update plan to fetch from a mirror into the run's temporary directory: a plain
// value, copied freely. The mirror path is `section` + "/" + `fileName` below the version
// directory; the local path is the temporary directory + "/" + `fileName`.
struct FileDownloadSpecification
{
    // The product ini's file section the entry came from: the folder below the version directory.
    QString section;
    // The entry's key: the relative path below `section` and below the temporary directory.
    QString fileName;
    // Expected MD5 of the downloaded bytes, hexadecimal (compared without regard to case).
    QString md5;
    // Expected length of the downloaded file in bytes.
    quint64 size = 0;
    // Expected SHA-256 of the downloaded bytes (32 bytes), from the trusted release index; empty
    // when the updater trusts no index key and the MD5 alone decides.
    QByteArray sha256;
    // When not empty, the file comes as this patch against the installed version, and whole only
    // when the patch cannot be had or does not yield the file.
    FilePatchSpecification patch;
};
