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

private:
    // 1: linked; 0: not possible here, copy instead; -1: failed for good (destPath exists).
    int link() const;
};
