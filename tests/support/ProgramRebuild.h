#pragma once

#include <QByteArray>
#include <QtGlobal>

/// What a rebuild does to a program, for tests of patches that need real binaries in two versions:
/// a run of new bytes near the start (code that grew) and eight bytes changed every 64 KiB after
/// it (addresses that moved). The same program and seed give the same bytes.
class ProgramRebuild
{
public:
    static QByteArray of(QByteArray program, quint32 seed);
};
