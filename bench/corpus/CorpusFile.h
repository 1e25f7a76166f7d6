#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// One file of a benchmark corpus as it stands in the old and in the new version. A size of -1
// means that version does not have the file; equal seeds mean the same bytes in both.
struct CorpusFile
{
    enum class Content {
        Random, // incompressible, like compiled code
        Text, // compresses to about two thirds, like the data files a release packs
        Literal, // the bytes of `literal`, whatever the sizes say
    };

    QString path;
    qint64 oldSize = -1;
    qint64 newSize = -1;
    quint64 oldSeed = 0;
    quint64 newSeed = 0;
    Content content = Content::Random;
    bool executable = false;
    QByteArray literal;

    bool inOld() const { return oldSize >= 0; }
    bool inNew() const { return newSize >= 0; }
    bool changed() const { return inOld() && inNew() && (oldSeed != newSeed || oldSize != newSize); }
};
