#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// What a tree must hold after an update: every file of the new version's client folder with its
// bytes (MD5) and its execute bit, and no other file but the updater's own ("update",
// "mirrors.ini", "update.ini"). Folders are not compared: the updater never removes one.
class TreeCheck
{
public:
    // Reads the expected tree once. False when it cannot be read.
    bool load(const QString& expectedRoot);

    // How `root` differs from the expected tree, at most a few lines; empty when it matches.
    QStringList differences(const QString& root) const;

    int fileCount() const { return int(m_files.size()); }

private:
    struct Entry
    {
        qint64 size = 0;
        QByteArray md5;
        bool executable = false;
    };
    static bool read(const QString& path, Entry* entry);
    static QMap<QString, QString> listFiles(const QString& root);

    QMap<QString, Entry> m_files;
};
