#pragma once

#include <QByteArray>
#include <QList>

/// The Ed25519 public keys that release indexes are checked with, compiled into the program from
/// the key files the CMake option KV3_INDEX_PUBLIC_KEYS names (kv3-publish keygen --ed25519 writes
/// them as ed25519-public.key). The program hands them to its Configuration at start-up.
///
/// The definition is generated per key set by cmake/IndexKeys.cmake into a small library of its
/// own, so that the tests can link an updater with test keys from the same sources.
class CompiledIndexKeys
{
public:
    /// The keys, 32 bytes each, in the order given; empty when the program was built without any.
    static QList<QByteArray> keys();
};
