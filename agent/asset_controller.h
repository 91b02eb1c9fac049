#pragma once

namespace velmora::agent {

// What the session needs of the background asset controller: it runs once per session run.
class AssetControllerBase {
public:
    virtual ~AssetControllerBase() = default;
    // Returns once the controller's worker is running.
    virtual void start() = 0;
    // Returns once the controller's worker has ended.
    virtual void stop() = 0;
};

}  // namespace velmora::agent
