#pragma once

#include <string>

// What a caching reader tells the one who plays or pre-caches its part.
// Observers are never destroyed through this interface.
class CachingFileReaderObserver
{
public:
    // Whether the reader should enter buffering states at all.
    virtual bool onBufferingEnabled() { return true; }
    // The buffering state changed; always on the "Buffering Queue Thread".
    virtual void onBuffering(bool buffering) {}
    // The whole resource is on disk (or a reader that writes nothing to disk
    // finished buffering). key is the one given to setObserver.
    virtual void onCachingComplete(const std::string& key) = 0;
    // The reader gave up on the network for good.
    virtual void onCachingErrored(const std::string& key) {}
};
