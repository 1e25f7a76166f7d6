#pragma once

#include "CorpusFile.h"

#include <QList>
#include <QString>
#include <QStringList>

// A deterministic pair of client versions for the side-by-side benchmark: the same name always
// gives the same files with the same bytes.
//
// generate() writes both versions as client folders ("old", "new") and publishes them with
// `kv3-publish release` into "mirror" (the new one with --previous, so that its [delete] section
// lists what it no longer has, and with the corpus's --pack globs). A folder that already holds a
// complete corpus of the same generation is used as it is.
class Corpus
{
public:
    static constexpr int oldVersion = 3011;
    static constexpr int newVersion = 3012;

    // "small", "many" and "big".
    static QStringList names();
    // The corpus of that name; an unknown name gives one without files.
    static Corpus byName(const QString& name);

    QString name() const { return m_name; }
    QString clientType() const { return QStringLiteral("Kelvaro3"); }
    const QList<CorpusFile>& files() const { return m_files; }
    QStringList packGlobs() const { return m_packGlobs; }

    // One line: files, sizes, what changes.
    QString summary() const;

    // Writes and publishes the corpus below `dir` unless it is there already. `publishExe` is
    // kv3-publish, `privateKey` the release key. False with *error set when anything fails.
    bool generate(const QString& dir, const QString& publishExe, const QString& privateKey,
                  QString* error) const;

    static QString oldTree(const QString& dir) { return dir + QStringLiteral("/old"); }
    static QString newTree(const QString& dir) { return dir + QStringLiteral("/new"); }
    static QString mirrorRoot(const QString& dir) { return dir + QStringLiteral("/mirror"); }

private:
    bool writeTree(const QString& root, bool newVersion, QString* error) const;
    bool publish(const QString& dir, const QString& publishExe, const QString& privateKey,
                 QString* error) const;

    QString m_name;
    QList<CorpusFile> m_files;
    QStringList m_packGlobs;
};
