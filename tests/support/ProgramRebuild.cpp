/*
 * Inserts 4096 seeded random bytes at one fifth of the program, then overwrites eight bytes every
 * 64 KiB after them, so one seed always gives the same output.
 */
#include "ProgramRebuild.h"

#include <QRandomGenerator>

QByteArray ProgramRebuild::of(QByteArray program, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray inserted(4096, Qt::Uninitialized);
    for (char& c : inserted)
        c = char(random.bounded(256));
    program.insert(program.size() / 5, inserted);
    for (qsizetype at = program.size() / 5 + inserted.size(); at + 8 < program.size(); at += 64 * 1024) {
        for (int i = 0; i < 8; ++i)
            program[at + i] = char(random.bounded(256));
    }
    return program;
}
