/*
 * libvantic: the audio engine of a music player, driven through C functions.
 *
 * Every text argument is NUL-terminated UTF-8 owned by the caller; NULL counts
 * as the empty text. Text results are JSON made with malloc, owned by the
 * caller and released with vantic_free. Booleans are ints: non-zero is true.
 * Texts passed to a callback are valid only during that call.
 *
 * Threads. Every export may be called from any thread, from several at once,
 * and from inside any callback, and returns; the exceptions are named where
 * the export is (the state callback must not enable or disable state
 * reports; the local HTTP request callback must not start or stop the
 * server). Callbacks run on these threads:
 *   log: the thread of the host's call that made the line, just before that
 *     call returns; lines of the engine's own threads, and lines made inside
 *     another callback, come on the "Log Delivery" thread. Each thread's lines
 *     keep their order; the library holds none of its locks while the
 *     callback runs, never calls it while it mixes, and does not wait for it.
 *   state: the "Player State Thread".
 *   device change: the host thread that registers it or calls
 *     vantic_set_audio_device.
 *   network cost: the thread that registers it.
 *   request progress, completion and server-sent events: the "Network
 *     Manager" thread (completions of requests that vantic_network_initialize
 *     ends before they started: the thread that calls it).
 *   track analysis: "vantic-analyzer"; caching complete: a worker thread.
 *   local HTTP request: the "HTTP Server" thread.
 * JSON texts from the host are read without limit on their length; a text
 * nested deeper than 256 arrays or objects counts as malformed.
 */
#ifndef VANTIC_H
#define VANTIC_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VANTIC_EXPORT __attribute__((visibility("default")))
#else
#define VANTIC_EXPORT
#endif

/* Log levels, as passed to vantic_log_cb and vantic_send_log. */
enum {
    VANTIC_LOG_ERROR = 0,
    VANTIC_LOG_WARNING = 1,
    VANTIC_LOG_INFO = 2,
    VANTIC_LOG_DEBUG = 3
};

/* Host callbacks; userData is the pointer given at registration. */
typedef void (*vantic_state_cb)(const char* stateJson, void* userData);
typedef void (*vantic_log_cb)(int level, const char* message, void* userData);
typedef void (*vantic_device_changed_cb)(const char* deviceName, const char* second, void* userData);
typedef void (*vantic_analysis_cb)(const char* analysisJson, void* userData);
typedef void (*vantic_cache_complete_cb)(const char* mediaUuid, void* userData);
typedef void (*vantic_net_progress_cb)(int requestId, unsigned long bytesReceived, unsigned long total,
                                       void* userData);
typedef void (*vantic_net_complete_cb)(int requestId, int status, const char* headersJson, const char* body,
                                       size_t bodyLength, const char* responseType, unsigned long bytesReceived,
                                       void* userData);
typedef void (*vantic_net_eventsource_cb)(int requestId, const char* event, const char* data, void* userData);
typedef void (*vantic_net_cost_change_cb)(bool constrained, bool expensive, void* userData);
typedef void (*vantic_http_request_cb)(const char* requestJson, void* userData);

/* Releases a text result of this interface; NULL does nothing. */
VANTIC_EXPORT void vantic_free(void* result);

/* Logging: every message reaches the callback with credentials masked, on
 * the thread given above (the host's own thread for the lines its calls
 * make, before the call returns; else the "Log Delivery" thread). When the
 * callback falls more than 10000 lines behind, further lines are dropped and
 * a warning tells how many. File logging writes rotating files basePath.log
 * and basePath.1.log to basePath.5.log. The first non-empty base path wins. */
VANTIC_EXPORT void vantic_set_logger_callback(vantic_log_cb callback, void* userData);
VANTIC_EXPORT void vantic_initialize_file_logging(const char* basePath);
VANTIC_EXPORT void vantic_send_log(int level, const char* message);

/* ---- The engine, the client identity and the plug-in path ---------------
 * vantic_init creates the engine (any call that needs it creates it too).
 * vantic_destroy stops playback and forgets the state, log, device-change,
 * request, network-cost and local HTTP request callbacks; the engine lives on
 * and may be used again at once. It returns once those callbacks are no
 * longer running on other threads, and they are not called again until set
 * again, so their user data may go then; a host must not hold, while it
 * calls vantic_destroy, a lock its callbacks wait for. Called from inside any
 * callback, it waits for none (those under way on other threads finish on
 * their own; none is called again), so two callbacks may both call it.
 * vantic_set_player_info: a JSON object with any of "clientIdentifier",
 * "platform", "platformVersion", "product", "version", "device",
 * "deviceName", "username"; only the members present change (one that is
 * not a string sets the empty text).
 * vantic_set_plugin_path: the directory of the format plug-ins; only before
 * the engine is created. */
VANTIC_EXPORT void vantic_init(void);
VANTIC_EXPORT void vantic_destroy(void);
VANTIC_EXPORT void vantic_set_player_info(const char* identityJson);
VANTIC_EXPORT void vantic_set_plugin_path(const char* directory);

/* ---- Queue and transport ----------------------------------------------------
 * vantic_enqueue: one queue item, a JSON object; every member is optional:
 *   "identifier" (the name of the entry in the queue and the state),
 *   "source", "token", "sourceVersion" (empty for a provider),
 *   "connections": [{"uri", "local", "relay"}],
 *   "parts": [{"endpoint", "bitrate", "container", "codec", "sampleRate",
 *              "channels"}]; an endpoint is a URL ("http://..."), a local
 *              file as "file://" and its path, or else a path on the media
 *              server, reached through the item's connections (a plain
 *              file path is taken for a server path, not a local file),
 *   "key", "ratingKey", "startOffset", "endOffset", "displayOffset" (ms),
 *   "gain" (dB; below -1000 means none), "duration" (ms, 0: the file's),
 *   "startRamp", "endRamp" (loudness ramps: "level time" points in dB and
 *   seconds joined by ";"; together they decide the crossfade with the item
 *   before), "longFormAudio", "paused" (a first item of an empty queue
 *   starts paused; later items always wait).
 * Integer members must be integers that fit 32 bits; a missing or mistyped
 * member takes its default; text that is not a JSON object queues nothing.
 * An item that cannot be played (state "error") stays the current item and
 * holds the queue: the items after it do not start until the host removes it
 * (vantic_remove) or stops (vantic_stop).
 * vantic_remove fades the item out and starts the one after it in its place.
 * Seeks are in milliseconds (relative ones signed) and run in the background.
 * vantic_pause: non-zero pauses at once, else after a 300 ms fade.
 * vantic_set_volume: 0 to 100 (clamped; a value that is not finite is
 * ignored). vantic_set_rate: the playback speed, 1.0 normal (0, negative and
 * values that are not finite are refused). */
VANTIC_EXPORT void vantic_enqueue(const char* itemJson);
VANTIC_EXPORT void vantic_remove(const char* identifier);
VANTIC_EXPORT void vantic_seek_time(int milliseconds);
VANTIC_EXPORT void vantic_seek_relative(int milliseconds);
VANTIC_EXPORT void vantic_pause(int immediate);
VANTIC_EXPORT void vantic_resume(void);
VANTIC_EXPORT void vantic_play_pause(void);
VANTIC_EXPORT void vantic_stop(void);
VANTIC_EXPORT void vantic_set_volume(float volume);
VANTIC_EXPORT void vantic_set_rate(float rate);
VANTIC_EXPORT void vantic_set_looping(int looping);

/* ---- State ------------------------------------------------------------------
 * The state document, one JSON object with always these keys in this order:
 * "state" ("stopped", "error", "paused", "buffering", "playing"), "time"
 * (s, -1.0 without a current item), "duration" (s), "volume" (0 to 100),
 * "identifier" ("" without a current item), "buffered" (percent cached),
 * "rate", "dynamicBoost", "silenceCompression", "container", "codec",
 * "bitrate" (kbps, an integer), "transcoding", "looping". Numbers other than
 * the bitrate are written as doubles (100.0).
 * vantic_get_state returns it for now; vantic_get_queue returns a JSON array
 * of the current item's identifier and the next one's, each when there is
 * one. Both results are the caller's, released with vantic_free.
 * The state callback receives the document on the "Player State Thread" when
 * something that matters changed, after each command, and at least every
 * max-interval seconds (default 5); registering it reports at once. It must
 * not call vantic_enable_state_changes or vantic_disable_state_changes. */
VANTIC_EXPORT const char* vantic_get_state(void);
VANTIC_EXPORT const char* vantic_get_queue(void);
VANTIC_EXPORT void vantic_set_state_callback(vantic_state_cb callback, void* userData);
VANTIC_EXPORT void vantic_set_state_change_max_interval(int seconds);
VANTIC_EXPORT void vantic_enable_state_changes(void);
VANTIC_EXPORT void vantic_disable_state_changes(void);

/* ---- Artwork colours ------------------------------------------------------
 * rgba: width * height pixels of 4 bytes (red, green, blue, alpha; alpha is
 * ignored), rows without gaps, read only during the call. Both return a JSON
 * array of "#RRGGBB" texts, released with vantic_free; a width or height below
 * 1 or a NULL buffer gives [].
 *
 * vantic_analyze_image: the dominant colours of the four corner regions (40%
 * of each side), five per corner that yields any, in the order top-left,
 * top-right, bottom-right, bottom-left: 0, 5, 10, 15 or 20 texts.
 * vantic_analyze_image_circular_gradient: four gradient colours for those
 * corners in the same order, or [] when the image yields no colour. */
VANTIC_EXPORT const char* vantic_analyze_image(const unsigned char* rgba, int width, int height);
VANTIC_EXPORT const char* vantic_analyze_image_circular_gradient(const unsigned char* rgba, int width, int height);

/* ---- Visualiser -------------------------------------------------------------
 * Four RGBA8 textures (4 bytes a pixel, in index order) for the host's own
 * shaders. Values are packed into the four bytes of a pixel as base-255
 * digits, v = R/255 + G/255^2 + B/255^3 + A/255^4, with 0 <= v < 1.
 *   frequency, 512 bytes: pixels 0-63 the smoothed levels of 64 bands from
 *     the lowest, pixels 64-127 their slow peaks.
 *   history, 8192 bytes: 32 rows of 64 pixels, one row of the smoothed
 *     levels written every second tick, cyclically; historyIndex names the
 *     newest row (-1 before the first).
 *   palette, 512 bytes: pixels 0-31 the current palette (alpha 0), 32-63 the
 *     one before it, the rest 0.
 *   loudness, 1024 bytes: pixels 0-127 the current loudness curve (packed as
 *     a value / 50, the loudest point 0.818), 128-255 the one before it.
 *
 * vantic_set_visualizer installs the settings (smoothing: the weight of the
 * new value, 0 to 1; NaN gives 0.3). vantic_tick_visualizer, once per
 * displayed frame, returns 1 when something changed since the last frame:
 * each changed texture is then copied into its buffer (at most its length
 * and the texture's size; a NULL buffer or a length of 0 or less copies
 * nothing), and each out pointer that is not NULL gets the crossfade from
 * the previous loudness curve to the current one (0 to 1; 1 when none
 * runs), the history row and the playback progress in percent. It returns 0
 * before vantic_set_visualizer. vantic_send_visualizer_loudness takes a curve
 * in LUFS (a point that is not finite counts as silence) and starts a
 * 60-tick crossfade; vantic_send_visualizer_palette takes 0xRRGGBB colours,
 * resampled to 32 when fewer, or the first 32. A NULL array or a count of 0
 * or less is an empty one. Stopping playback clears the frequency and
 * history textures. */
VANTIC_EXPORT void vantic_set_visualizer(int usesHistory, int usesFrequency, int usesPeaks, float smoothing);
VANTIC_EXPORT int vantic_tick_visualizer(void* frequencyBuffer, int frequencyLength, void* historyBuffer,
                                         int historyLength, void* paletteBuffer, int paletteLength,
                                         void* loudnessBuffer, int loudnessLength, float* crossfade,
                                         int* historyIndex, float* progress);
VANTIC_EXPORT void vantic_send_visualizer_loudness(const float* values, int count);
VANTIC_EXPORT void vantic_send_visualizer_palette(const int* colours, int count);

/* Local HTTP server. vantic_http_start (re)starts the server on the port (0
 * picks a free one) and returns the port, or -1. Each request reaches the
 * request callback on the "HTTP Server" thread as JSON ("id", "method",
 * "path", "query", "remoteAddress", "headers"); it is answered later, from any
 * thread, by its id. headersJson is an object of string members. The callback
 * may answer at once but must not start or stop the server. */
VANTIC_EXPORT int vantic_http_start(int port);
VANTIC_EXPORT void vantic_http_stop(void);
VANTIC_EXPORT void vantic_http_set_request_callback(vantic_http_request_cb callback, void* userData);
/* Answers with the status, headers and body (up to its first NUL); with
 * keepOpen the response stays open for vantic_http_send_data. */
VANTIC_EXPORT void vantic_http_complete_request(long id, int status, const char* headersJson, const char* body,
                                                int keepOpen, int reserved);
/* One more piece of exactly length bytes of an open response; length 0 ends
 * it. 1 when handed on, 0 when the id is unknown or the client has gone. */
VANTIC_EXPORT int vantic_http_send_data(long id, const char* data, int length);
/* Answers with the content of the file (404 page when it cannot be opened). */
VANTIC_EXPORT void vantic_http_send_file(long id, const char* headersJson, const char* path);

/* ---- Track analysis and caching notices -------------------------------------
 * The host keeps two sets of media uuids (the 64 hex digits that name a
 * track's cache entry): tracks to analyse for loudness once their file is
 * fully cached, and tracks whose complete download it wants to hear of.
 * Both set exports take a JSON array; its strings are the uuids, any other
 * element is skipped; NULL or text that is not a JSON array leaves the set as
 * it was. A uuid added when its file is already cached is analysed (or
 * reported) at once; one removed has its analysis cancelled; each download is
 * reported once while its uuid stays in the set (one that leaves and comes
 * back is reported again). Long-form items of the queue are analysed only
 * when their uuid is added to the set.
 * The analysis callback runs on the "vantic-analyzer" thread with one JSON
 * object: "uuid", "startRamp" and "endRamp" (arrays of at most 15 {"t", "db"}
 * points: seconds from the start, or before the end, and the level, momentary
 * loudness in LUFS plus 15), "seekprint" (128 loudness values in LUFS; fewer
 * for a track under about 13 s) and "analysisVersion". The caching-complete
 * callback runs on a worker thread with the uuid; NULL stops the notices.
 * Both stay registered across vantic_destroy.
 * vantic_inject_track_analysis hands known ramps (the analysis JSON; only
 * "startRamp" and "endRamp" are read, a missing one counts as empty) to the
 * current or the next item with that uuid, and the crossfade between the two
 * follows them: without both ramps the two join gaplessly. Times must lie
 * within 0 to 2147483.647 s and levels within -51 to 51, else nothing is
 * injected; NULL arguments do nothing. */
VANTIC_EXPORT void vantic_set_analysis_callback(vantic_analysis_cb callback, void* userData);
VANTIC_EXPORT void vantic_set_analysis_set(const char* uuidsJson);
VANTIC_EXPORT void vantic_set_cache_complete_callback(vantic_cache_complete_cb callback, void* userData);
VANTIC_EXPORT void vantic_set_cache_completion_set(const char* uuidsJson);
VANTIC_EXPORT void vantic_inject_track_analysis(const char* mediaUuid, const char* analysisJson);

/* Network paths: the CA certificate bundle used by every later HTTPS
 * request; the empty text keeps the HTTP client's default certificates. May
 * be called before the engine exists. */
VANTIC_EXPORT void vantic_set_cert_path(const char* path);

/* Disk cache and offline files. Keys are the 64 lower-case hex digits that
 * name cache entries; any other key is refused.
 * vantic_clear_cache deletes every entry not in use; vantic_set_cache_max_size
 * sets the limit in megabytes (a negative value is taken as unsigned, so no
 * limit); vantic_set_offline_media_paths takes a JSON array of directories
 * (text that does not parse, or is not an array, changes nothing).
 * Whether offline downloads are adopted at all follows
 * vantic_set_prefer_downloaded_media (below).
 * vantic_assimilate_offline_media_file adopts the offline download of the key
 * as the cache file at cachePath (1 when adopted, else 0).
 * vantic_promote_cached_media_file copies a complete entry to destinationPath:
 * 0 no entry, 1 promoted, 2 the entry is partial, 3 failed.
 * vantic_hard_link_file: 1 when newPath was made a hard link to existingPath.
 * vantic_offline_filesystem_supports_hardlinks: 1 when hard links can be made
 * in the offline directories (probed once). */
VANTIC_EXPORT void vantic_clear_cache(void);
VANTIC_EXPORT void vantic_set_cache_max_size(int megabytes);
VANTIC_EXPORT void vantic_set_offline_media_paths(const char* directoriesJson);
VANTIC_EXPORT int vantic_assimilate_offline_media_file(const char* key, const char* cachePath);
VANTIC_EXPORT int vantic_promote_cached_media_file(const char* key, const char* destinationPath);
VANTIC_EXPORT int vantic_hard_link_file(const char* existingPath, const char* newPath);
VANTIC_EXPORT int vantic_offline_filesystem_supports_hardlinks(void);

/* ---- Sound, transcoding and caching policy; stream recording -------------
 * Settings last until the process ends (vantic_destroy keeps them).
 *
 * vantic_set_equalizer_values: one band per entry, the centre frequencies in
 * Hz and the gains in dB; counts that differ, or a gain that is not finite,
 * change nothing. All gains 0 switch the equaliser off. The mix applies it
 * at once. vantic_set_equalizer_preamp: the mix's gain in dB while the
 * equaliser is on. vantic_set_preamp: the gain in dB added to each track's
 * own gain (a track is never amplified) as tracks open. Values that are not
 * finite are ignored by all three.
 * vantic_set_dynamic_boost and vantic_set_silence_compression act on
 * long-form items (spoken word): a compressor raising quiet passages, and
 * pauses shortened; vantic_set_limiter acts on music. All three apply to the
 * current and the next item at once, and to items opened later.
 * vantic_set_mixdown_to_stereo: the output is built with two channels, more
 * channels mixed down, from the next time it is built.
 * vantic_set_conversion_bitrate (kbps) and
 * vantic_set_conversion_mixdown_to_stereo: what a transcode is asked for;
 * vantic_set_transcode_bitrate_threshold_wifi and _cellular (kbps): the
 * highest bitrate played as stored on that network.
 * vantic_set_source_matching_mode: 0 the device keeps its format, 1 it opens
 * at the music's sample rate, 2 also follows every track's format.
 * vantic_set_prefer_downloaded_media: whether the host's offline downloads
 * are adopted: 0 never (the default), 1 only on a cellular network, any
 * other value always.
 * vantic_set_precache_network_speed: Mbps for downloads ahead, 0 no limit.
 * vantic_set_dsd_gain: dB for DSD converted to PCM, truncated toward zero;
 * a value that is not a number or outside the int range is ignored.
 * vantic_set_sample_rate_quality: 0 (fastest) to 4 (best) resampling.
 * vantic_set_high_quality_visualizers and vantic_set_buffer_size are stored
 * only.
 * vantic_set_audio_stream_recording: on, each track channel and Opus decoder
 * made afterwards writes its raw output (32-bit float, interleaved, no
 * header) to "SendaroGaplessStreamRecording-N.raw" or
 * "SendaroOpusStreamRecording-N.raw" in the disk cache directory; off closes
 * every recording file still open. */
VANTIC_EXPORT void vantic_set_equalizer_values(const int* frequencies, int frequencyCount, const float* gains,
                                               int gainCount);
VANTIC_EXPORT void vantic_set_equalizer_preamp(float db);
VANTIC_EXPORT void vantic_set_dynamic_boost(int on);
VANTIC_EXPORT void vantic_set_silence_compression(int on);
VANTIC_EXPORT void vantic_set_limiter(int on);
VANTIC_EXPORT void vantic_set_preamp(float db);
VANTIC_EXPORT void vantic_set_mixdown_to_stereo(int on);
VANTIC_EXPORT void vantic_set_conversion_bitrate(int kbps);
VANTIC_EXPORT void vantic_set_conversion_mixdown_to_stereo(int on);
VANTIC_EXPORT void vantic_set_high_quality_visualizers(int on);
VANTIC_EXPORT void vantic_set_source_matching_mode(int mode);
VANTIC_EXPORT void vantic_set_buffer_size(int size);
VANTIC_EXPORT void vantic_set_transcode_bitrate_threshold_wifi(int kbps);
VANTIC_EXPORT void vantic_set_transcode_bitrate_threshold_cellular(int kbps);
VANTIC_EXPORT void vantic_set_prefer_downloaded_media(int mode);
VANTIC_EXPORT void vantic_set_precache_network_speed(int mbps);
VANTIC_EXPORT void vantic_set_dsd_gain(float gain);
VANTIC_EXPORT void vantic_set_sample_rate_quality(int quality);
VANTIC_EXPORT void vantic_set_audio_stream_recording(int on);

/* Network request service: the host's HTTP requests, run on one thread
 * ("Network Manager") that makes every progress, event and completion call.
 * requestJson: "id", "verb", "uri", "headers" (object of strings or
 * integers), "data", "dataFile", "offset", "timeout" (ms, bounds the
 * connection phase; default 30000), "file" (save the body there, renamed into
 * place only after a complete 2xx download), "progress", "eventSource",
 * "responseType" ("arraybuffer": the body byte for byte; otherwise it is made
 * valid UTF-8). The completion status is the HTTP status, minus a libcurl
 * result code for a failed transfer, 0 for a request still queued when the
 * service was re-initialised, -10000 when cancelled and -10001 when the
 * output file could not be written. Redirects are followed (http and https
 * only, never from https to http); the request's headers are not sent to
 * another host. vantic_network_initialize ends every request: queued ones
 * complete at once on the calling thread. */
VANTIC_EXPORT void vantic_network_initialize(void);
VANTIC_EXPORT void vantic_network_set_request_callbacks(vantic_net_progress_cb progress,
                                                        vantic_net_complete_cb complete,
                                                        vantic_net_eventsource_cb eventsource, void* userData);
VANTIC_EXPORT void vantic_network_fetch(const char* requestJson);
VANTIC_EXPORT void vantic_network_cancel(int id);
/* The network cost callback: called once, at registration, on the calling
 * thread, with both flags false (this platform reports no changes). */
VANTIC_EXPORT void vantic_network_set_cost_change_callback(vantic_net_cost_change_cb callback, void* userData);

/* ---- Play queue and network ------------------------------------------------
 * vantic_set_play_queue: the server play queue the engine mirrors around the
 * current item and pre-caches upcoming items from. source, sourceVersion and
 * token name the server; playQueuePath is its path there; connectionsJson is
 * a JSON array of {"uri", "local", "relay"} objects (text that does not parse,
 * or is not an array, gives no connections). The window is fetched a second
 * after the last of several calls.
 * vantic_on_network_changed: the network type, -1 unset, 1 cellular, 2 Wi-Fi,
 * 3 fast; cellular stops pre-caching, Wi-Fi and fast start it again.
 * vantic_set_caching_limit_wifi / _cellular: how many items after the next one
 * are pre-cached on that network (a negative value counts as 0). */
VANTIC_EXPORT void vantic_set_play_queue(const char* source, const char* sourceVersion, const char* playQueuePath,
                                         const char* token, const char* connectionsJson);
VANTIC_EXPORT void vantic_on_network_changed(int type);
VANTIC_EXPORT void vantic_set_caching_limit_wifi(int items);
VANTIC_EXPORT void vantic_set_caching_limit_cellular(int items);

/* ---- Output devices, routes and interruptions ------------------------------
 * vantic_get_audio_devices: a JSON array, one object per output device:
 * "uuid" (what vantic_set_audio_device takes), "name", "enabled",
 * "defaulted" (the system default), "flags", "transport", "formats" (an
 * array of "sampleRate", "bitDepth", "channels" objects) and "activeFormat";
 * released with vantic_free. Under JACK it holds the one device "JACK".
 * vantic_set_audio_device chooses the output device by uuid (the empty text:
 * the system default; a uuid no device has plays on the default too).
 * The device-change callback hears the name of the device the output runs
 * on (second is always empty): once at registration, and then whenever that
 * name changes, on the thread that registers, chooses a device or resumes
 * playback. The callback may choose a device itself.
 * vantic_set_exclusive_mode stores the choice (no device of this platform
 * offers it). vantic_set_preferred_audio_implementation names the output
 * implementation; a changed name rebuilds the output.
 * vantic_on_interruption reports the start (started non-zero) or end of an
 * audio interruption: playback pauses at its start and, when it ran before
 * and shouldResume is set, resumes at its end. With duckOnly the output
 * volume instead slides to at most 50 at the start and back at the end.
 * With nothing queued an interruption changes nothing. */
VANTIC_EXPORT const char* vantic_get_audio_devices(void);
VANTIC_EXPORT void vantic_set_audio_device(const char* uuid);
VANTIC_EXPORT void vantic_set_audio_device_change_callback(vantic_device_changed_cb callback, void* userData);
VANTIC_EXPORT void vantic_set_exclusive_mode(int on);
VANTIC_EXPORT void vantic_set_preferred_audio_implementation(const char* name);
VANTIC_EXPORT void vantic_on_interruption(int started, int shouldResume, int duckOnly);

#ifdef __cplusplus
}
#endif

#endif /* VANTIC_H */
