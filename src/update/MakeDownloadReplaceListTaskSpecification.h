#pragma once

#include "ASyncTaskSpecification.h"
#include "FileSpecifications.h"

#include <memory>

class Configuration;
class InstalledDigests;
class PatchList;
class ReleaseIndex;

// Compiles the update plan from the verified product ini on the global thread pool (the body is a
// MakeDownloadReplaceListFunc).
//
// The body fills a plan private to this task; only when it succeeds are the three lists of the
// caller's plan replaced, all at once, on the GUI thread in runDone(). A compilation that fails
// leaves the caller's plan as it was. `configuration` and the caller's plan must outlive the task.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    MakeDownloadReplaceListTaskSpecification(Configuration* configuration, FileSpecifications& specifications,
                                             QObject* parent, double weight);
    // With a release index (trusted by stage 1, unchanged while the body runs, outliving the task),
    // every planned file gets its SHA-256 from it; see MakeDownloadReplaceListFunc.
    void setReleaseIndex(const ReleaseIndex* index) { m_index = index; }
    // The release's patches, read when the plan is made; not owned, may be null.
    void setPatchList(const PatchList* patches) { m_patches = patches; }
    // Installed files hashed ahead; the body stops that before it starts. May be null.
    void setInstalledDigests(std::shared_ptr<InstalledDigests> digests)
    {
        m_installedDigests = std::move(digests);
    }
    // Waits for a body that still fills the private plan.
    ~MakeDownloadReplaceListTaskSpecification() override;

protected:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    Configuration* m_configuration;
    FileSpecifications* m_sharedSpecifications;
    FileSpecifications m_specifications;
    bool m_bodyRunning = false;
    const ReleaseIndex* m_index = nullptr;
    std::shared_ptr<InstalledDigests> m_installedDigests;
    const PatchList* m_patches = nullptr;
};
