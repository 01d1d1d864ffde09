// The player's analysis and cache-completion bridge: the host's two uuid
// sets, the submits of fully cached tracks to the analyzer, the reports of
// finished analyses and downloads to the host, and the injection of known
// ramps into the current or the next item.
#include <string_view>
#include <utility>
#include <unordered_map>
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

namespace
{
// The set of the uuids, each moved in once, and the first occurrence of
// each in the order given (pointing into the set's own keys, which stay
// where they are while the set lives, moved or not).
std::unordered_set<std::string> setOf(std::vector<std::string>& uuids, std::vector<const std::string*>& firsts)
{
    std::unordered_set<std::string> set;
    set.reserve(uuids.size());
    firsts.reserve(uuids.size());
    for (std::string& uuid : uuids)
        if (const auto [at, inserted] = set.insert(std::move(uuid)); inserted) firsts.push_back(&*at);
    return set;
}
} // namespace

void AudioPlayer::setAnalysisSet(std::vector<std::string> uuids)
{
    LockGuard serial(m_analysisSetMutex);
    // Built without the stream-list lock; under it, only look-ups and a swap.
    std::vector<const std::string*> firsts;
    std::unordered_set<std::string> next = setOf(uuids, firsts);
    std::vector<std::string> added;
    std::vector<std::string_view> removed; // into `previous`
    std::unordered_set<std::string> previous; // freed after the lock goes
    {
        LockGuard lock(m_streams.mutex);
        for (const std::string* uuid : firsts)
            if (!m_analysisSet.count(*uuid)) added.push_back(*uuid);
        previous = std::exchange(m_analysisSet, std::move(next));
        for (const std::string& uuid : previous)
            if (!m_analysisSet.count(uuid)) removed.push_back(uuid);
    }
    VLOG(LogLevel::Debug, "Analyzer: Analysis set of %zu uuids (%zu added, %zu removed).", uuids.size(), added.size(),
         removed.size());
    m_trackAnalyzer->cancel(removed);
    // A uuid added here is analysed whatever its item is (long-form too).
    const std::vector<std::string> paths = resolveCachedPaths(added);
    for (size_t i = 0; i < added.size(); ++i)
        if (!paths[i].empty()) m_trackAnalyzer->submit(added[i], paths[i]);
}

void AudioPlayer::setCacheCompletionSet(std::vector<std::string> uuids)
{
    std::vector<const std::string*> firsts;
    std::unordered_set<std::string> next = setOf(uuids, firsts);
    std::vector<std::string> toCheck;
    std::unordered_set<std::string> previous; // freed after the lock goes
    {
        LockGuard lock(m_streams.mutex);
        previous = std::exchange(m_cacheCompletionSet, std::move(next));
        for (auto it = m_cacheCompletionReported.begin(); it != m_cacheCompletionReported.end();)
            it = m_cacheCompletionSet.count(*it) ? std::next(it) : m_cacheCompletionReported.erase(it);
        for (const std::string* uuid : firsts)
            if (!m_cacheCompletionReported.count(*uuid)) toCheck.push_back(*uuid);
    }
    const std::vector<std::string> paths = resolveCachedPaths(toCheck);
    for (size_t i = 0; i < toCheck.size(); ++i)
        if (!paths[i].empty()) ThreadPool::Get()->pool().submit([this, uuid = toCheck[i]] { onTrackCachedForApp(uuid); });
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

std::vector<std::string> AudioPlayer::resolveCachedPaths(const std::vector<std::string>& uuids)
{
    std::vector<std::string> paths(uuids.size());
    if (uuids.empty()) return paths;
    // Uuids a queued stream decided; the play queue is asked about the rest.
    std::vector<bool> decided(uuids.size(), false);
    {
        LockGuard lock(m_streams.mutex);
        // The first queued stream of each uuid (the streams held in the copy
        // keep their items, and so the keys, alive).
        const std::vector<StreamPtr> streams = m_streams.copy();
        std::unordered_map<std::string_view, const StreamPtr*> first;
        first.reserve(streams.size());
        for (const StreamPtr& stream : streams)
            if (const std::shared_ptr<MediaItem> item = stream->mediaItem()) first.emplace(item->uuid, &stream);
        for (size_t i = 0; i < uuids.size() && !first.empty(); ++i)
        {
            const auto found = first.find(uuids[i]);
            if (found == first.end()) continue;
            decided[i] = true;
            // The queued stream decides, even while it still downloads.
            const StreamPtr& stream = *found->second;
            if (stream->isCachingCompleted()) paths[i] = stream->cachedPath();
        }
    }
    m_playQueue->resolveCachedItemPaths(uuids, decided, paths);
    return paths;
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
