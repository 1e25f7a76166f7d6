#pragma once

#include "ASyncFunc.h"
#include "FileDownloadSpecification.h"
#include "FileReplaceSpecification.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

class Configuration;
class InstalledDigests;
class OldCopyIndex;
class PatchList;
class QSettings;
class ReleaseIndex;
struct FileSpecifications;

// The body of the plan compiler: reads the verified product ini from the temporary directory and
// compares every listed file by MD5 with the installed file and with a copy already downloaded.
//
// Built on the GUI thread, where it copies what it needs of the configuration (client type,
// temporary directory, installation directory); run() then reads only those copies, the file
// system and the ini, and writes only `specifications`, which nothing else touches while it runs.
// Reports "Compiling download and replace list", "No files in product ini" and "Warning: product
// ini contains invalid line in section %1" through message(), and progress() in the ini's order,
// reaching exactly 1.0 with the last entry: once per entry for up to kPerEntryProgress entries, in
// kProgressSteps steps above. The MD5 checks run in parallel on helper threads of a pool of the body's own
// (not the global one) while this thread reads the ini, and on this thread too once it has read
// it: in the ini's order at first, then largest file first. An invalid line stops them and fails
// the compilation; run() returns only after all of them have ended. A file whose size differs
// from the listed one does not match and is not read.
//
// With a release index (trusted before the plan, read-only while it is made), every file entry
// must be listed in it, as stored (size) and, packed or not, as the ini has it; the entry's
// SHA-256s go into the plan (FileDownloadSpecification::sha256, FileReplaceSpecification::
// unzipSha256), and a copy in the temporary directory is only reused when its SHA-256 matches as
// well as its MD5 (taken in the same read). An index that does not cover the ini fails the
// compilation: "Release index does not match the product ini: %1". Installed files are compared
// by MD5 alone: they are the user's own state.
//
// With a patch list, a file whose installed version differs is planned as a patch when the list
// offers one whose base is exactly the installed file (size, MD5, and SHA-256 with an index): the
// download then carries the patch (FileDownloadSpecification::patch), and a packed entry's replace
// names the patch's unpacked result (FileReplaceSpecification::patchedFileName). A patch is never
// planned when it is not smaller than the whole file, or when an ini key could collide with the
// names patches use in the temporary directory ("kv3-patches/", "kv3-patched/"). What an
// interrupted run left there is reused when it checks: a fetched patch, a packed file's result.
//
// Refused as an invalid line: a path that would leave its directory or holds a NUL, an installed
// name that begins with the old-copy prefix ("_old_"), a delete entry naming an installed file.
// Only regular files are checked; anything else at a listed path counts as not matching. The
// deletes also receive, once each, the present old copies of every ordinary (not special) file
// the ini lists, so that what an interrupted run left behind goes with this one.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT

public:
    // `index` may be null (no index keys); otherwise it is not owned and must outlive the body.
    // `patches` likewise may be null (no patch list).
    MakeDownloadReplaceListFunc(Configuration* configuration, FileSpecifications& specifications,
                                const ReleaseIndex* index = nullptr, const PatchList* patches = nullptr);
    ~MakeDownloadReplaceListFunc() override;
    // MD5s of installed files taken ahead, stopped when run() starts; a file of the same identity
    // is not read again. May be null.
    void setInstalledDigests(std::shared_ptr<InstalledDigests> digests)
    {
        m_installedDigests = std::move(digests);
    }

    // Clears `specifications` and fills it; false, with `specifications` left empty, when the ini
    // has no entries or holds an invalid line.
    bool run() override;

    // The number of keys over all sections of the ini, the delete section included.
    int getFileCount(QSettings& settings);

private:
    // One entry of the ini, read and validated, whose files are still to be checked.
    struct PendingEntry
    {
        PendingEntry() = default;
        PendingEntry(PendingEntry&& other) noexcept
            : download(std::move(other.download))
            , replace(std::move(other.replace))
            , deletePath(std::move(other.deletePath))
        {
        }

        FileDownloadSpecification download;
        FileReplaceSpecification replace;
        QString deletePath; // set for an entry of the delete section only
        bool installedValid = false; // the installed file matches (delete entry: it exists)
        bool downloadedValid = false; // a valid copy is already in the temporary directory
        bool staleOldCopy = false; // an ordinary file whose old copy ("_old_" name) is present
        bool patchedValid = false; // a packed file's patch result is already in the temporary directory
        std::atomic<bool> claimed {false}; // a checker has taken the entry
        std::atomic<bool> checked {false}; // the flags above are final
    };

    // Hands the entries to the checkers: in the ini's order while it is being read (up to the
    // entries published so far), then the rest largest first, each entry once.
    class CheckQueue
    {
    public:
        explicit CheckQueue(std::vector<PendingEntry>& entries);
        // Entries [0, count) are complete.
        void publish(size_t count);
        // Every entry is published: the unclaimed rest is taken largest first.
        void sortRest();
        // Checks no further entry.
        void stop();
        // Checks one more entry; false when none is left or the queue was stopped.
        bool take(const MakeDownloadReplaceListFunc& func);

    private:
        void check(const MakeDownloadReplaceListFunc& func, PendingEntry& entry);

        std::vector<PendingEntry>& m_entries;
        std::atomic<size_t> m_published {0};
        std::atomic<size_t> m_inOrder {0};
        std::atomic<bool> m_sorted {false};
        std::atomic<bool> m_stopped {false};
        std::vector<size_t> m_order;
        std::atomic<size_t> m_nextSorted {0};
    };

    static bool deletesNoInstalledFile(const std::vector<PendingEntry>& entries);
    // Whether `path` is a regular file of `size` bytes whose MD5 is `md5` and, when `sha256` is not
    // empty, whose SHA-256 is `sha256`.
    bool isValidFile(const QString& path, const QString& md5, quint64 size,
                     const QByteArray& sha256 = QByteArray()) const;
    // The MD5 (16 bytes) and, when asked for, SHA-256 of the regular file `path` of `size` bytes;
    // false when it is no such file or cannot be read.
    bool digestFile(const QString& path, quint64 size, bool withSha256, QByteArray& md5,
                    QByteArray& sha256) const;
    // Plans the entry as a patch when the list offers one for its installed file (checker thread).
    void choosePatch(PendingEntry& entry) const;
    // Copies the index's digests of a file entry into it; empty when they fit, else why not.
    QString takeDigests(PendingEntry& entry) const;
    // The size the entry's installed file must have; 0 for a delete entry.
    static quint64 installedSize(const PendingEntry& entry);
    void checkEntry(PendingEntry& entry) const;
    // Adds a checked entry to the plan and reports the progress.
    void plan(const PendingEntry& entry);
    void reportInvalidLine(const QString& section);
    // Appends `path` to the deletes unless it is queued already (compared cleaned).
    void queueDelete(const QString& path);

    // A larger ini reports its progress in this many steps rather than once per entry: the stage is
    // a twentieth of the run, 50 of the progress bar's thousand steps.
    static constexpr int kProgressSteps = 200;
    static constexpr int kPerEntryProgress = 1000;
    // Files at least this large are checked largest first, before the others.
    static constexpr quint64 kLargeFile = 1024 * 1024;

    QSet<QString> m_queuedDeletes;
    // The old copies present in the installation's folders, for this run.
    std::unique_ptr<OldCopyIndex> m_oldCopies;
    int m_done = 0;
    int m_count = 0;

    FileSpecifications& m_specifications;
    const ReleaseIndex* m_index;
    const PatchList* m_patches;
    // Patches may be planned in this run (a list, and no ini key in their temporary folders).
    bool m_patchesUsable = false;
    const QString m_iniPath;
    const QString m_tempDir;
    const QString m_appRoot;
    std::shared_ptr<InstalledDigests> m_installedDigests;
};
