// The player's analysis and cache-completion bridge: the host's two uuid
// sets, the submits of fully cached tracks to the analyzer, the reports of
// finished analyses and downloads to the host, and the injection of known
// ramps into the current or the next item.
#include <unordered_set>

#include "AnalysisJson.h"
#include "AudioPlayer.h"
#include "CachingAudioStream.h"
#include "GaplessStream.h"
#include "Logger.h"
#include "MediaItem.h"
#include "Mixer.h"
#include "PlayQueue.h"
#include "ThreadPool.h"
#include "TrackAnalyzer.h"

// ---- The host's sets -------------------------------------------------------------

void AudioPlayer::setAnalysisSet(const std::vector<std::string>& uuids)
{
    LockGuard serial(m_analysisSetMutex);
    std::unordered_set<std::string> next(uuids.begin(), uuids.end());
    std::vector<std::string> removed, added;
    {
        LockGuard lock(m_streams.mutex);
        for (const std::string& uuid : m_analysisSet)
            if (!next.count(uuid)) removed.push_back(uuid);
        std::unordered_set<std::string> seen;
        for (const std::string& uuid : uuids)
            if (!m_analysisSet.count(uuid) && seen.insert(uuid).second) added.push_back(uuid);
        m_analysisSet = std::move(next);
    }
    VLOG(LogLevel::Debug, "Analyzer: Analysis set of %zu uuids (%zu added, %zu removed).", uuids.size(), added.size(),
         removed.size());
    for (const std::string& uuid : removed) m_trackAnalyzer->cancel(uuid);
    // A uuid added here is analysed whatever its item is (long-form too).
    for (const std::string& uuid : added)
    {
        std::string path;
        if (resolveCachedPath(uuid, path) && !path.empty()) m_trackAnalyzer->submit(uuid, path);
    }
}

void AudioPlayer::setCacheCompletionSet(const std::vector<std::string>& uuids)
{
    std::vector<std::string> toCheck;
    {
        LockGuard lock(m_streams.mutex);
        m_cacheCompletionSet = std::unordered_set<std::string>(uuids.begin(), uuids.end());
        for (auto it = m_cacheCompletionReported.begin(); it != m_cacheCompletionReported.end();)
            it = m_cacheCompletionSet.count(*it) ? std::next(it) : m_cacheCompletionReported.erase(it);
        std::unordered_set<std::string> seen;
        for (const std::string& uuid : uuids)
            if (!m_cacheCompletionReported.count(uuid) && seen.insert(uuid).second) toCheck.push_back(uuid);
    }
    for (const std::string& uuid : toCheck)
    {
        std::string path;
        if (resolveCachedPath(uuid, path) && !path.empty())
            ThreadPool::Get()->pool().submit([this, uuid] { onTrackCachedForApp(uuid); });
    }
}

void AudioPlayer::setAnalysisCompleteCallback(AnalysisCompleteCallback callback, void* context)
{
    LockGuard lock(m_analysisCallbackMutex);
    m_analysisCompleteCallback = callback;
    m_analysisCompleteContext = context;
}

void AudioPlayer::setCacheCompleteCallback(CacheCompleteCallback callback, void* context)
{
    LockGuard lock(m_cacheCallbackMutex);
    m_cacheCompleteCallback = callback;
    m_cacheCompleteContext = context;
}

// ---- Cached tracks -------------------------------------------------------------

void AudioPlayer::onTrackCachedForAnalysis(const std::string& uuid, const std::string& path)
{
    if (path.empty()) return;
    LockGuard serial(m_analysisSetMutex);
    {
        LockGuard lock(m_streams.mutex);
        if (!m_analysisSet.count(uuid)) return;
        for (const StreamPtr& stream : m_streams.copy())
        {
            const std::shared_ptr<MediaItem> item = stream->mediaItem();
            if (!item || item->uuid != uuid || !item->longFormAudio) continue;
            VLOG(LogLevel::Info, "Analyzer: Skipping long-form item %s.", uuid);
            return;
        }
    }
    m_trackAnalyzer->submit(uuid, path);
}

void AudioPlayer::onTrackCachedForApp(const std::string& uuid)
{
    CacheCompleteCallback callback = nullptr;
    void* context = nullptr;
    {
        LockGuard lock(m_cacheCallbackMutex);
        callback = m_cacheCompleteCallback;
        context = m_cacheCompleteContext;
    }
    if (!callback) return;
    {
        LockGuard lock(m_streams.mutex);
        if (!m_cacheCompletionSet.count(uuid) || !m_cacheCompletionReported.insert(uuid).second) return;
    }
    callback(context, uuid);
}

bool AudioPlayer::resolveCachedPath(const std::string& uuid, std::string& path)
{
    {
        LockGuard lock(m_streams.mutex);
        for (const StreamPtr& stream : m_streams.copy())
        {
            const std::shared_ptr<MediaItem> item = stream->mediaItem();
            if (!item || item->uuid != uuid) continue;
            // The queued stream decides, even while it still downloads.
            if (!stream->isCachingCompleted()) return false;
            path = stream->cachedPath();
            return !path.empty();
        }
    }
    return m_playQueue->resolveCachedItemPath(uuid, path);
}

// ---- Analysis results ---------------------------------------------------------

void AudioPlayer::onAnalysisComplete(const std::string& uuid, const AnalysisResult& result)
{
    if (!result.valid) return;
    const std::string json = AnalysisJson::WriteAnalysis(uuid, result);
    AnalysisCompleteCallback callback = nullptr;
    void* context = nullptr;
    {
        LockGuard lock(m_analysisCallbackMutex);
        callback = m_analysisCompleteCallback;
        context = m_analysisCompleteContext;
    }
    if (callback) callback(context, json);
}

// ---- Injected ramps -------------------------------------------------------------

void AudioPlayer::injectTrackAnalysis(const std::string& uuid, const std::string& analysisJson)
{
    std::vector<RampPoint> start, end;
    switch (AnalysisJson::ReadInjectedAnalysis(analysisJson, start, end))
    {
    case AnalysisJson::InjectStatus::Malformed:
        VLOG(LogLevel::Warning, "Analyzer: injectTrackAnalysis got malformed JSON for %s.", uuid);
        return;
    case AnalysisJson::InjectStatus::OutOfRange:
        VLOG(LogLevel::Warning, "Analyzer: injectTrackAnalysis got ramp values out of range for %s.", uuid);
        return;
    case AnalysisJson::InjectStatus::Ok: break;
    }
    const std::string startText = AnalysisJson::SerializeRampForMediaItem(start);
    const std::string endText = AnalysisJson::SerializeRampForMediaItem(end);

    StreamPtr current, next;
    bool rejoin = false;
    {
        LockGuard lock(m_streams.mutex);
        current = currentStreamLocked();
        // The list neighbour, opened or not: a next item still opening takes
        // the ramps too, and its join is made with them once it is open.
        if (current) next = m_streams.at(static_cast<size_t>(m_streams.indexOf(current) + 1));
        bool changed = false;
        for (const StreamPtr& stream : {current, next})
        {
            const std::shared_ptr<MediaItem> item = stream ? stream->mediaItem() : nullptr;
            if (!item || item->uuid != uuid) continue;
            VLOG(LogLevel::Info, "Analyzer: Injecting ramps into in-flight item %s.", uuid);
            item->startRamp = startText;
            item->endRamp = endText;
            changed = true;
        }
        const std::shared_ptr<MediaItem> previousItem = current ? current->mediaItem() : nullptr;
        const std::shared_ptr<MediaItem> nextItem = next ? next->mediaItem() : nullptr;
        if (changed && previousItem && nextItem)
        {
            if (next->hasDelivered())
            {
                // The crossfade (or the gapless join) is heard already: it
                // goes on as it sounds.
                VLOG(LogLevel::Info, "Analyzer: The join into %s has begun; it stays as it is.", next->identifier());
            }
            else
            {
                const int oldOverlap = nextItem->overlapDuration.load();
                const int oldRampIn = nextItem->rampInDuration.load();
                int overlap = 0, rampIn = 0;
                // Without both ramps there is no crossfade: a gapless join.
                if (!previousItem->endRamp.empty() && !nextItem->startRamp.empty())
                    MediaItem::ComputeOverlap(previousItem, nextItem, overlap, rampIn);
                nextItem->overlapDuration = overlap;
                nextItem->rampInDuration = rampIn;
                rejoin = overlap != oldOverlap || rampIn != oldRampIn;
            }
        }
    }
    if (rejoin) rejoinAfterInjection(current, next);
}

void AudioPlayer::rejoinAfterInjection(const StreamPtr& current, const StreamPtr& next)
{
    if (next->channel() != 0)
    {
        // Neither the gapless join nor the delayed start of the old overlap
        // may go on: the next stream waits paused until it is joined anew.
        if (const std::shared_ptr<GaplessStream> channel = current->gapless()) channel->setNextStream(nullptr);
        m_mixer->playStream(next, true, 0);
    }
    scheduleNextStream(current);
}
