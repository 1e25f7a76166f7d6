#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <mutex>

// Which old copies (names with the old-copy prefix) stand in the folders of an installation, for
// the plan compiler's checkers, which ask for one name per listed file from several threads.
//
// A folder is listed once, when it is first asked about, and its prefixed names kept: looking up
// each "_old_" name one by one costs a directory search per file in the kernel, most of them for
// names that are not there. A folder that cannot be listed is answered name by name with lstat().
// Links count like any other entry, whatever they point to.
class OldCopyIndex
{
public:
    // `root` is the installation folder; `prefix` the old-copy prefix.
    OldCopyIndex(const QString& root, const QString& prefix);

    // Whether the entry prefix + `name` exists in the folder `dir` (relative to the root; empty
    // for the root itself). Thread-safe.
    bool contains(const QString& dir, const QString& name);

private:
    struct Folder
    {
        bool listed = false; // false: could not be listed, ask the file system each time
        QSet<QString> oldCopies; // prefixed names, without the prefix
    };
    Folder list(const QString& dir) const;

    const QString m_root;
    const QString m_prefix;
    std::mutex m_mutex;
    QHash<QString, Folder> m_folders;
};
