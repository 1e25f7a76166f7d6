#pragma once

#include "SlowFileOpFunc.h"

// The body of a file copy from sourcePath to destPath. Fails when destPath already exists or
// sourcePath cannot be read; never overwrites.
//
// A regular source on the same file system is hard-linked rather than copied: the downloaded file
// is the verified one, the link costs no bytes written, and removing the temporary folder later
// frees no blocks. Anywhere else (another file system, a file system without links, a source that
// is not a regular file) the bytes are copied with QFile::copy, which follows links.
class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileCopyFunc(const QString& sourcePath, const QString& destPath);

    bool run() override;

    // Links sourcePath at destPath when that is possible. A quick operation on the file system's
    // metadata, done on the calling thread.
    enum class LinkResult {
        Linked,
        NotHere, // another file system, no links, not a regular file: copy the bytes instead
        Failed, // destPath exists: a copy would fail too
    };
    static LinkResult link(const QString& sourcePath, const QString& destPath);
};
