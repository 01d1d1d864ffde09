/*
 * A command-line player: loads libvantic.so with dlopen, as an application
 * does, queues the files or URLs it is given and plays them to the default
 * output device, showing one status line and the joins between tracks.
 *
 *   vantic_play [--lib PATH] [--plugins DIR] [--log BASE] [--verbose]
 *               [--play-queue URL [--source URI] [--cache-ahead N]] [FILE|URL ...]
 *
 * Without files it plays three tracks it makes with sox: a sweep cut in two,
 * joined gaplessly, and a chord that follows the second half by a crossfade
 * whose length comes from the two tracks' loudness ramps.
 *
 * Keys, when standard input is a terminal: space pause/resume, left/right
 * (or , and .) seek 10 s, n next track, + and - volume, q quit.
 *
 * The library comes from --lib, else $VANTIC_LIBRARY, else libvantic.so on
 * the loader's search path; --plugins names the format plug-ins' directory,
 * --log a base path for the engine's log files, and --verbose shows the
 * engine's errors and warnings above the status line. The demonstration
 * tracks go to $TMPDIR/vantic-play. VANTIC_BASS_CAPTURE=/path/out.wav
 * records what the device plays into a WAV file. Exits 0 at the end of the
 * queue (1 when a track could not be played), once the output has played
 * the queue's last frame; --help lists the options and keys.
 *
 * The status line follows the engine's state reports (at least one a
 * second) and fits the terminal's width, shortening the file name first.
 * A track that cannot be played is skipped at once, with the reason the
 * engine's log gave for it (no such file, not an audio file, HTTP 404,
 * connection refused, ...).
 *
 * --play-queue names a server's play queue (http://host:port/path) for the
 * engine to mirror around the playing track and cache ahead from, on Wi-Fi,
 * --cache-ahead items after the next one (the engine's default otherwise).
 * The tracks given as URLs on that server are its items, of the source URI
 * --source (by default that of tools/fake_media_server.py); their
 * identifiers 1, 2, ... are their play-queue item ids and rating keys. The
 * status line then shows how many items are cached ahead and the one being
 * cached.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "vantic.h"

/* ---- The exports this host calls ------------------------------------- */

static struct
{
    void (*free_)(void*);
    void (*set_logger_callback)(vantic_log_cb, void*);
    void (*initialize_file_logging)(const char*);
    void (*set_plugin_path)(const char*);
    void (*init)(void);
    void (*destroy)(void);
    void (*set_player_info)(const char*);
    void (*enqueue)(const char*);
    void (*remove)(const char*);
    void (*seek_relative)(int);
    void (*play_pause)(void);
    void (*stop)(void);
    void (*set_volume)(float);
    void (*set_state_callback)(vantic_state_cb, void*);
    void (*set_state_change_max_interval)(int);
    void (*set_play_queue)(const char*, const char*, const char*, const char*, const char*);
    void (*on_network_changed)(int);
    void (*set_caching_limit_wifi)(int);
} api;

static void* need(void* lib, const char* name)
{
    void* sym = dlsym(lib, name);
    if (!sym)
    {
        fprintf(stderr, "vantic_play: missing export %s\n", name);
        exit(2);
    }
    return sym;
}

static void load(const char* path)
{
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
    {
        fprintf(stderr, "vantic_play: %s\n", dlerror());
        exit(2);
    }
    /* Never closed: the engine's threads run until the process ends. */
    *(void**)&api.free_ = need(lib, "vantic_free");
    *(void**)&api.set_logger_callback = need(lib, "vantic_set_logger_callback");
    *(void**)&api.initialize_file_logging = need(lib, "vantic_initialize_file_logging");
    *(void**)&api.set_plugin_path = need(lib, "vantic_set_plugin_path");
    *(void**)&api.init = need(lib, "vantic_init");
    *(void**)&api.destroy = need(lib, "vantic_destroy");
    *(void**)&api.set_player_info = need(lib, "vantic_set_player_info");
    *(void**)&api.enqueue = need(lib, "vantic_enqueue");
    *(void**)&api.remove = need(lib, "vantic_remove");
    *(void**)&api.seek_relative = need(lib, "vantic_seek_relative");
    *(void**)&api.play_pause = need(lib, "vantic_play_pause");
    *(void**)&api.stop = need(lib, "vantic_stop");
    *(void**)&api.set_volume = need(lib, "vantic_set_volume");
    *(void**)&api.set_state_callback = need(lib, "vantic_set_state_callback");
    *(void**)&api.set_state_change_max_interval = need(lib, "vantic_set_state_change_max_interval");
    *(void**)&api.set_play_queue = need(lib, "vantic_set_play_queue");
    *(void**)&api.on_network_changed = need(lib, "vantic_on_network_changed");
    *(void**)&api.set_caching_limit_wifi = need(lib, "vantic_set_caching_limit_wifi");
}

/* ---- Output: one status line, with event lines printed above it ------ */

/* guards stdout, g_status, g_ahead, g_opening and the tracks' reasons */
static pthread_mutex_t g_out = PTHREAD_MUTEX_INITIALIZER;
static int g_ttyOut = 0;
static int g_verbose = 0; /* engine errors and warnings above the status line */
static char g_status[512];

/* Caching ahead, as the engine's log tells it. */
static struct
{
    int done;          /* items cached ahead, from the last count */
    char running[64];  /* the item being cached, "" for none */
} g_ahead;

/* Prints one line above the status line (or plainly without a terminal). */
static void event_line(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    pthread_mutex_lock(&g_out);
    if (g_ttyOut)
        printf("\r\033[K%s\n%s", text, g_status);
    else
        printf("%s\n", text);
    fflush(stdout);
    pthread_mutex_unlock(&g_out);
}

static void show_status(const char* text, int plainToo)
{
    pthread_mutex_lock(&g_out);
    snprintf(g_status, sizeof g_status, "%s", text);
    if (g_ttyOut)
        printf("\r\033[K%s", g_status);
    else if (plainToo)
        printf("%s\n", g_status);
    fflush(stdout);
    pthread_mutex_unlock(&g_out);
}

static void note_reason(const char* message);
static void wake_main(void);

/* With --verbose, engine errors and warnings reach the host on the thread
 * that logs (the engine reports a missing format plug-in, or a file that is
 * not Opus offered to the Opus decoder, as errors it plays on after); --log
 * writes every line to files. */
static void on_log(int level, const char* message, void* userData)
{
    (void)userData;
    if (!message) return;
    static const char caching[] = "PQCache: Pre-caching ";
    static const char counted[] = "PQCache: We have ";
    static const char stopped[] = "PQCache: Stopping a caching operation.";
    if (strncmp(message, caching, sizeof caching - 1) == 0)
    {
        pthread_mutex_lock(&g_out);
        const char* id = message + sizeof caching - 1;
        snprintf(g_ahead.running, sizeof g_ahead.running, "%.*s", (int)strcspn(id, " "), id);
        pthread_mutex_unlock(&g_out);
    }
    else if (strncmp(message, counted, sizeof counted - 1) == 0)
    {
        pthread_mutex_lock(&g_out);
        g_ahead.done = atoi(message + sizeof counted - 1);
        g_ahead.running[0] = '\0';
        pthread_mutex_unlock(&g_out);
    }
    else if (strcmp(message, stopped) == 0)
    {
        pthread_mutex_lock(&g_out);
        g_ahead.running[0] = '\0';
        pthread_mutex_unlock(&g_out);
    }
    note_reason(message);
    if (g_verbose && level <= VANTIC_LOG_WARNING)
        event_line("%s: %s", level == VANTIC_LOG_ERROR ? "error" : "warning", message);
}

/* ---- Items ----------------------------------------------------------- */

typedef struct
{
    char identifier[16];
    char name[256];
    char startRamp[64];
    char endRamp[64];
    int overlapMs; /* the crossfade overlap with the item before, 0: gapless */
    const char* location;
    char origin[PATH_MAX]; /* scheme, host and port of a URL, "" for a file */
    /* Why the engine could not play it, from its log; "" while unknown. */
    char reason[64];
    int unreachable; /* its server cannot be reached: it never starts */
    int skipped;     /* removed from the queue for good */
} Track;

static Track* g_tracks = NULL;
static int g_trackCount = 0;

static int track_index(const char* identifier)
{
    for (int i = 0; i < g_trackCount; ++i)
        if (strcmp(g_tracks[i].identifier, identifier) == 0) return i;
    return -1;
}

/* ---- Why an item cannot be played, from the engine's log -------------- */

/* The item the engine opens last ("BASS: Opening stream ID."): the lines
 * about a file that fails to open come between that line and the error. */
static int g_opening = -1;

static void set_reason(Track* t, const char* reason)
{
    if (!t->reason[0]) snprintf(t->reason, sizeof t->reason, "%s", reason);
}

static const char* errno_text(int error)
{
    switch (error)
    {
    case ENOENT: return "no such file";
    case EISDIR: return "is a directory";
    case EACCES: return "permission denied";
    default: return NULL;
    }
}

/* Why a local file does not open, as the file system tells it. */
static const char* file_reason(const char* path)
{
    struct stat info;
    if (stat(path, &info) != 0) return errno_text(errno) ? errno_text(errno) : "cannot open the file";
    if (S_ISDIR(info.st_mode)) return "is a directory";
    if (access(path, R_OK) != 0) return "permission denied";
    return "cannot open the file";
}

/* Called on the thread that logs, before the engine reports the item's
 * state as an error (or, for a server that cannot be reached, while the
 * item still buffers). */
static void note_reason(const char* message)
{
    static const char opening[] = "BASS: Opening stream ";
    static const char response[] = "Cache: HTTP response code was ";
    static const char failedOpen[] = "Cache: Failed to open the file '";
    static const char createError[] = "BASS: Error [ret = BASS_StreamCreateFile";
    static const char tester[] = "Connection Tester: Failure (";
    pthread_mutex_lock(&g_out);
    Track* t = g_opening >= 0 ? &g_tracks[g_opening] : NULL;
    if (strncmp(message, opening, sizeof opening - 1) == 0)
    {
        char id[16];
        snprintf(id, sizeof id, "%.*s", (int)strcspn(message + sizeof opening - 1, "."), message + sizeof opening - 1);
        g_opening = track_index(id); /* an item opened again keeps its first reason */
    }
    else if (t && strncmp(message, response, sizeof response - 1) == 0)
    {
        int code = atoi(message + sizeof response - 1);
        char text[32];
        snprintf(text, sizeof text, "HTTP %d", code);
        if (code >= 400) set_reason(t, text);
    }
    else if (t && strncmp(message, failedOpen, sizeof failedOpen - 1) == 0)
    {
        const char* colon = strrchr(message, ':');
        const char* text = colon ? errno_text(atoi(colon + 1)) : NULL;
        if (text) set_reason(t, text);
    }
    else if (t && strncmp(message, createError, sizeof createError - 1) == 0)
    {
        const char* dash = strrchr(message, '-');
        int code = dash ? atoi(dash + 1) : 0;
        if (code == 41) /* BASS_ERROR_FILEFORM */
            set_reason(t, "not an audio file");
        else if (code == 2 && !t->origin[0]) /* BASS_ERROR_FILEOPEN */
            set_reason(t, file_reason(t->location));
    }
    else if (strncmp(message, tester, sizeof tester - 1) == 0)
    {
        /* "Connection Tester: Failure (CURLCODE, HTTP code N) for ORIGIN" */
        int code = atoi(message + sizeof tester - 1);
        const char* origin = strstr(message, " for ");
        /* Only a server that is not there: a slow one may still answer. */
        const char* text = code == 7 ? "connection refused" : code == 6 ? "unknown host" : NULL;
        for (int i = 0; text && origin && i < g_trackCount; ++i)
            if (g_tracks[i].origin[0] && strcmp(g_tracks[i].origin, origin + 5) == 0)
            {
                set_reason(&g_tracks[i], text);
                g_tracks[i].unreachable = 1;
            }
        if (text && origin) wake_main();
    }
    pthread_mutex_unlock(&g_out);
}

/* The play queue: its server (scheme, host and port), its path there and
 * the source URI of its items; no origin without --play-queue. */
static char g_queueOrigin[PATH_MAX];
static const char* g_queuePath = "";
static const char* g_queueSource = "server://fake-server/com.vantic.library";

/* Copies the scheme, host and port of the URL into origin; returns the path
 * that follows them ("" when none does). */
static const char* split_url(const char* url, char* origin, size_t size)
{
    const char* scheme = strstr(url, "://");
    const char* path = scheme ? strchr(scheme + 3, '/') : NULL;
    size_t originLength = path ? (size_t)(path - url) : strlen(url);
    snprintf(origin, size, "%.*s", (int)originLength, url);
    return path ? path : "";
}

/* Appends text to out as a JSON string body. */
static void json_escape(char* out, size_t size, const char* text)
{
    size_t n = strlen(out);
    for (const unsigned char* p = (const unsigned char*)text; *p && n + 7 < size; ++p)
    {
        if (*p == '"' || *p == '\\')
        {
            out[n++] = '\\';
            out[n++] = (char)*p;
        }
        else if (*p < 0x20)
            n += (size_t)snprintf(out + n, size - n, "\\u%04x", *p);
        else
            out[n++] = (char)*p;
    }
    out[n] = '\0';
}

/* Container and codec names as the engine's media records spell them. */
static void format_of(const char* path, const char** container, const char** codec)
{
    const char* dot = strrchr(path, '.');
    const char* ext = dot ? dot + 1 : "";
    static const char* table[][3] = {
        {"flac", "flac", "flac"}, {"mp3", "mp3", "mp3"},  {"wav", "wav", "pcm_s16le"}, {"aiff", "aiff", "pcm_s16be"},
        {"aif", "aiff", "pcm_s16be"}, {"ogg", "ogg", "vorbis"}, {"opus", "ogg", "opus"}, {"m4a", "mp4", "aac"},
        {"mp4", "mp4", "aac"}, {"aac", "aac", "aac"},
    };
    *container = "";
    *codec = "";
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
        if (strcasecmp(ext, table[i][0]) == 0)
        {
            *container = table[i][1];
            *codec = table[i][2];
        }
}

/* The item JSON of one file or URL: a local file is a "file://" part, a URL
 * a provider's part, fetched as it is over a connection to its server (the
 * engine fetches nothing without one). */
static void item_json(char* out, size_t size, const Track* t, const char* location)
{
    char endpoint[PATH_MAX + 16];
    int isUrl = strstr(location, "://") != NULL;
    if (isUrl)
        snprintf(endpoint, sizeof endpoint, "%s", location);
    else
    {
        char absolute[PATH_MAX];
        if (!realpath(location, absolute)) snprintf(absolute, sizeof absolute, "%s", location);
        snprintf(endpoint, sizeof endpoint, "file://%s", absolute);
    }
    const char* container;
    const char* codec;
    format_of(location, &container, &codec);
    int queueItem = 0;
    out[0] = '\0';
    strncat(out, "{", size - strlen(out) - 1);
    if (isUrl)
    {
        /* The connection: the scheme, host and port of the URL. */
        char origin[PATH_MAX];
        split_url(location, origin, sizeof origin);
        strncat(out, "\"connections\":[{\"uri\":\"", size - strlen(out) - 1);
        json_escape(out, size, origin);
        strncat(out, "\",\"local\":true}],", size - strlen(out) - 1);
        if (g_queueOrigin[0] && strcmp(origin, g_queueOrigin) == 0)
        {
            /* An item of the play queue's server: its id there is its
             * rating key, so its cache entry is the one cached ahead. */
            queueItem = 1;
            strncat(out, "\"source\":\"", size - strlen(out) - 1);
            json_escape(out, size, g_queueSource);
            strncat(out, "\",\"sourceVersion\":\"1\",", size - strlen(out) - 1);
        }
    }
    strncat(out, "\"identifier\":\"", size - strlen(out) - 1);
    json_escape(out, size, t->identifier);
    strncat(out, "\",\"ratingKey\":\"", size - strlen(out) - 1);
    json_escape(out, size, queueItem ? t->identifier : endpoint); /* else the cache key follows the file */
    strncat(out, "\",\"parts\":[{\"endpoint\":\"", size - strlen(out) - 1);
    json_escape(out, size, endpoint);
    snprintf(out + strlen(out), size - strlen(out), "\",\"container\":\"%s\",\"codec\":\"%s\"}]", container, codec);
    if (t->startRamp[0]) snprintf(out + strlen(out), size - strlen(out), ",\"startRamp\":\"%s\"", t->startRamp);
    if (t->endRamp[0]) snprintf(out + strlen(out), size - strlen(out), ",\"endRamp\":\"%s\"", t->endRamp);
    strncat(out, "}", size - strlen(out) - 1);
}

/* ---- The crossfade overlap, as the engine computes it from the ramps -- */

/* The time (s) at which the ramp ("level time;level time...") reaches the
 * level, interpolated; 0 when it never does. */
static float time_for_loudness(const char* ramp, float target)
{
    int havePrev = 0;
    float prevDb = 0, prevT = 0;
    const char* p = ramp;
    while (*p)
    {
        const char* end = strchr(p, ';');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        char piece[64];
        if (len >= sizeof piece) len = sizeof piece - 1;
        memcpy(piece, p, len);
        piece[len] = '\0';
        char* space = strchr(piece, ' ');
        if (space)
        {
            *space = '\0';
            float db = strtof(piece, NULL);
            float t = strtof(space + 1, NULL);
            if (db == target) return t;
            if (db > target) return havePrev ? prevT + (target - prevDb) * (t - prevT) / (db - prevDb) : t;
            havePrev = 1;
            prevDb = db;
            prevT = t;
        }
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

static int overlap_ms(const Track* previous, const Track* t)
{
    if (!previous || !previous->endRamp[0] || !t->startRamp[0]) return 0;
    float sum = time_for_loudness(previous->endRamp, -16.0f) + time_for_loudness(t->startRamp, -16.0f);
    return (int)(1000.0f * (sum < 15.0f ? sum : 15.0f));
}

/* ---- Generated tracks ------------------------------------------------ */

static int run(const char* command)
{
    int rc = system(command);
    if (rc != 0) fprintf(stderr, "vantic_play: failed: %s\n", command);
    return rc == 0;
}

/* Makes the three demonstration tracks; their paths go into files[]. */
static int make_tracks(char files[3][PATH_MAX])
{
    const char* tmp = getenv("TMPDIR");
    char dir[1024];
    if (snprintf(dir, sizeof dir, "%s/vantic-play", tmp && *tmp ? tmp : "/tmp") >= (int)sizeof dir)
    {
        fprintf(stderr, "vantic_play: TMPDIR is too long\n");
        return 0;
    }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
    {
        fprintf(stderr, "vantic_play: cannot make %s: %s\n", dir, strerror(errno));
        return 0;
    }
    snprintf(files[0], PATH_MAX, "%s/1-sweep-first-half.flac", dir);
    snprintf(files[1], PATH_MAX, "%s/2-sweep-second-half.flac", dir);
    snprintf(files[2], PATH_MAX, "%s/3-chord.flac", dir);
    char cmd[8 * PATH_MAX];
    /* One sweep cut in two: the join is heard only if a sample is missing. */
    snprintf(cmd, sizeof cmd,
             "sox -q -n -r 44100 -c 2 -b 16 '%s/sweep.flac' synth 12 sine 220-660 vol 0.4 && "
             "sox -q '%s/sweep.flac' '%s' trim 0 6 && "
             "sox -q '%s/sweep.flac' '%s' trim 6 fade 0 -0 3 && "
             "sox -q -n -r 44100 -c 2 -b 16 '%s' synth 8 sine 330 sine 415 fade 1 8 1.5 vol 0.4",
             dir, dir, files[0], dir, files[1], files[2]);
    return run(cmd);
}

/* ---- The state document, read by key -------------------------------- */

static int json_string(const char* json, const char* key, char* out, size_t size)
{
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
    const char* p = strstr(json, pattern);
    out[0] = '\0';
    if (!p) return 0;
    p += strlen(pattern);
    size_t n = 0;
    for (; *p && *p != '"' && n + 1 < size; ++p)
    {
        if (*p == '\\' && p[1]) ++p;
        out[n++] = *p;
    }
    out[n] = '\0';
    return 1;
}

static double json_number(const char* json, const char* key)
{
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":", key);
    const char* p = strstr(json, pattern);
    return p ? strtod(p + strlen(pattern), NULL) : 0.0;
}

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

typedef struct
{
    char state[32];
    char identifier[64];
    char codec[32];
    double time, duration, buffered, rate, volume;
    double at; /* when it came (monotonic seconds) */
} State;

static void parse_state(const char* json, State* s)
{
    memset(s, 0, sizeof *s);
    s->at = now_seconds();
    if (!json) return;
    json_string(json, "state", s->state, sizeof s->state);
    json_string(json, "identifier", s->identifier, sizeof s->identifier);
    json_string(json, "codec", s->codec, sizeof s->codec);
    s->time = json_number(json, "time");
    s->duration = json_number(json, "duration");
    s->buffered = json_number(json, "buffered");
    s->rate = json_number(json, "rate");
    s->volume = json_number(json, "volume");
}

static void clock_text(char* out, size_t size, double seconds)
{
    if (!(seconds >= 0)) seconds = 0;
    int tenths = (int)(seconds * 10);
    snprintf(out, size, "%d:%02d.%d", tenths / 600, (tenths / 10) % 60, tenths % 10);
}

/* ---- Reports: the state callback hands them to the main loop --------- */

/* The main loop sleeps in poll() on this pipe (and on the keys); the state
 * callback, a log line that matters and a resize write a byte to it. */
static int g_wake[2] = {-1, -1};
static volatile sig_atomic_t g_resized = 0;

static void wake_main(void)
{
    char byte = 1;
    if (g_wake[1] >= 0)
    {
        ssize_t n = write(g_wake[1], &byte, 1); /* a full pipe is awake already */
        (void)n;
    }
}

#define REPORTS 64
static pthread_mutex_t g_reportsMutex = PTHREAD_MUTEX_INITIALIZER; /* guards g_reports, g_reportFirst, g_reportCount */
static State g_reports[REPORTS];
static int g_reportFirst = 0;
static int g_reportCount = 0;

/* On the engine's state thread: the report is kept in order for the main
 * loop (the oldest is dropped when the main loop is far behind). */
static void on_state(const char* json, void* userData)
{
    (void)userData;
    State s;
    parse_state(json, &s);
    pthread_mutex_lock(&g_reportsMutex);
    if (g_reportCount == REPORTS)
    {
        g_reportFirst = (g_reportFirst + 1) % REPORTS;
        --g_reportCount;
    }
    g_reports[(g_reportFirst + g_reportCount) % REPORTS] = s;
    ++g_reportCount;
    pthread_mutex_unlock(&g_reportsMutex);
    wake_main();
}

static int next_report(State* s)
{
    pthread_mutex_lock(&g_reportsMutex);
    int have = g_reportCount > 0;
    if (have)
    {
        *s = g_reports[g_reportFirst];
        g_reportFirst = (g_reportFirst + 1) % REPORTS;
        --g_reportCount;
    }
    pthread_mutex_unlock(&g_reportsMutex);
    return have;
}

/* ---- The status line, fitted to the terminal ------------------------- */

/* Columns of UTF-8 text, one per code point. */
static size_t text_columns(const char* text)
{
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
        if ((*p & 0xc0) != 0x80) ++n;
    return n;
}

/* Bytes of the first `columns` code points of text. */
static size_t prefix_bytes(const char* text, size_t columns)
{
    size_t n = 0, bytes = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p, ++bytes)
        if ((*p & 0xc0) != 0x80 && n++ == columns) break;
    return bytes;
}

/* Bytes from where the last `columns` code points of text start. */
static size_t suffix_start(const char* text, size_t columns)
{
    size_t total = text_columns(text);
    return columns >= total ? 0 : prefix_bytes(text, total - columns);
}

/* The name in at most `columns` columns: its start and its end (where the
 * extension is) around "...". */
static void short_name(char* out, size_t size, const char* name, size_t columns)
{
    size_t have = text_columns(name);
    if (have <= columns)
    {
        snprintf(out, size, "%s", name);
        return;
    }
    if (columns <= 3)
    {
        snprintf(out, size, "%.*s", (int)prefix_bytes(name, columns), name);
        return;
    }
    size_t keep = columns - 3;
    size_t tail = keep / 3;
    size_t head = keep - tail;
    snprintf(out, size, "%.*s...%s", (int)prefix_bytes(name, head), name, name + suffix_start(name, tail));
}

/* The terminal's width, 80 when it does not say. */
static int terminal_columns(void)
{
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

/* The shortest a name is made before fields are dropped. */
#define NAME_FLOOR 12

/* The status line in fewer than `width` columns (the last column would
 * wrap on some terminals): the name is shortened first, then the fields
 * after the clock are dropped from the last, then the name goes on
 * shrinking, and at last the line is cut. */
static void format_status(char* out, size_t size, const State* s, const char* name, int index, const char* ahead,
                          int width)
{
    char head[96], clock[48], fields[5][96];
    char position[16], duration[16];
    clock_text(position, sizeof position, s->time);
    clock_text(duration, sizeof duration, s->duration);
    snprintf(head, sizeof head, "[%s] %d/%d ", s->state, index + 1, g_trackCount);
    snprintf(clock, sizeof clock, "  %s / %s", position, duration);
    snprintf(fields[0], sizeof fields[0], "  buffered %.0f%%", s->buffered);
    snprintf(fields[1], sizeof fields[1], "  %s", s->codec[0] ? s->codec : "-");
    snprintf(fields[2], sizeof fields[2], "  rate %.2f", s->rate);
    snprintf(fields[3], sizeof fields[3], "  vol %.0f", s->volume);
    snprintf(fields[4], sizeof fields[4], "%s", ahead);
    int count = ahead[0] ? 5 : 4;
    const size_t room = width > 1 ? (size_t)width - 1 : 1;
    const size_t nameColumns = text_columns(name);
    const size_t floor = nameColumns < NAME_FLOOR ? nameColumns : NAME_FLOOR;
    for (;;)
    {
        size_t used = text_columns(head) + text_columns(clock);
        for (int i = 0; i < count; ++i) used += text_columns(fields[i]);
        size_t left = used < room ? room - used : 0;
        if (left >= floor || count == 0)
        {
            char shown[512];
            short_name(shown, sizeof shown, name, left < nameColumns ? (left ? left : 1) : nameColumns);
            char line[1024];
            int n = snprintf(line, sizeof line, "%s%s%s", head, shown, clock);
            for (int i = 0; i < count && n > 0 && (size_t)n < sizeof line; ++i)
                n += snprintf(line + n, sizeof line - (size_t)n, "%s", fields[i]);
            snprintf(out, size, "%.*s", (int)prefix_bytes(line, room), line);
            return;
        }
        --count;
    }
}

/* ---- The terminal ---------------------------------------------------- */

static struct termios g_savedTerminal;
static int g_rawTerminal = 0;

static void restore_terminal(void)
{
    if (g_rawTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    g_rawTerminal = 0;
    if (g_ttyOut)
    {
        printf("\n");
        fflush(stdout);
    }
}

/* Ctrl-C and the like: the terminal as it was, and the status line ended
 * so that the shell's prompt starts on a line of its own. */
static void on_signal(int sig)
{
    (void)sig;
    if (g_rawTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    if (g_ttyOut)
    {
        ssize_t n = write(STDOUT_FILENO, "\n", 1);
        (void)n;
    }
    _exit(130);
}

static void on_resize(int sig)
{
    (void)sig;
    g_resized = 1;
    int saved = errno;
    wake_main();
    errno = saved;
}

static void raw_terminal(void)
{
    if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
    struct termios raw = g_savedTerminal;
    raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_rawTerminal = 1;
}

enum Key
{
    KeyNone,
    KeyPause,
    KeyBack,
    KeyForward,
    KeyNext,
    KeyLouder,
    KeySofter,
    KeyQuit,
    KeyClosed /* standard input ended */
};

/* The key waiting on standard input. */
static enum Key read_key(void)
{
    unsigned char c[3] = {0, 0, 0};
    ssize_t n = read(STDIN_FILENO, c, sizeof c);
    if (n == 0) return KeyClosed;
    if (n < 0) return KeyNone;
    if (c[0] == 0x1b && n == 3 && c[1] == '[') return c[2] == 'D' ? KeyBack : c[2] == 'C' ? KeyForward : KeyNone;
    switch (c[0])
    {
    case ' ':
    case 'p': return KeyPause;
    case ',': return KeyBack;
    case '.': return KeyForward;
    case 'n': return KeyNext;
    case '+':
    case '=': return KeyLouder;
    case '-': return KeySofter;
    case 'q': return KeyQuit;
    default: return KeyNone;
    }
}

static void sleep_seconds(double seconds)
{
    if (!(seconds > 0)) return;
    struct timespec ts = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

/* ---- Main ------------------------------------------------------------ */

static const char g_usage[] =
    "usage: vantic_play [--lib PATH] [--plugins DIR] [--log BASE] [--verbose]\n"
    "                   [--play-queue URL [--source URI] [--cache-ahead N]] [FILE|URL ...]\n";

static void usage(void)
{
    fputs(g_usage, stderr);
    exit(2);
}

static void help(void)
{
    fputs(g_usage, stdout);
    fputs("\n"
          "Plays the files or URLs in order (without any, three tracks it makes with sox).\n"
          "\n"
          "Keys, when standard input is a terminal:\n"
          "  space, p     pause or resume\n"
          "  left, ,      back 10 s\n"
          "  right, .     forward 10 s\n"
          "  n            next track\n"
          "  +, -         volume up or down by 10\n"
          "  q            quit\n"
          "\n"
          "  --lib PATH          the engine library (default $VANTIC_LIBRARY, else libvantic.so)\n"
          "  --plugins DIR       the directory of the format plug-ins\n"
          "  --log BASE          the engine's log files, BASE.log\n"
          "  --verbose           the engine's errors and warnings above the status line\n"
          "  --play-queue URL    a server's play queue to cache ahead from\n"
          "  --source URI        the source URI of that queue's items\n"
          "  --cache-ahead N     items to cache after the next one\n"
          "\n"
          "VANTIC_BASS_CAPTURE=/path/out.wav records what the device plays.\n"
          "Exits 0 at the end of the queue, 1 when a track could not be played.\n",
          stdout);
    exit(0);
}

/* When the listener will hear the end of the playing track, as the report
 * puts it (monotonic seconds). A report comes after its moment, so this is
 * never early; except the last report of a track, which tells where the
 * state thread saw it last, a moment before. */
static double heard_end(const State* s)
{
    double rate = s->rate > 0 ? s->rate : 1.0;
    return s->at + (s->duration - s->time) / rate;
}

/* Follows the end of the playing track from its reports: the latest end
 * told, except one less than a second earlier (the track's last report);
 * an end told far earlier is a seek forward. */
static void follow_end(double* end, const State* s)
{
    if (strcmp(s->state, "playing") != 0) return;
    double told = heard_end(s);
    if (*end == 0 || told > *end || told < *end - 1.0) *end = told;
}

int main(int argc, char** argv)
{
    const char* libPath = getenv("VANTIC_LIBRARY");
    const char* pluginDir = NULL;
    const char* logBase = NULL;
    const char* playQueue = NULL;
    const char* cacheAhead = NULL;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first += 2)
    {
        if (strcmp(argv[first], "--help") == 0) help();
        if (strcmp(argv[first], "--verbose") == 0)
        {
            g_verbose = 1;
            --first; /* takes no value */
            continue;
        }
        if (first + 1 >= argc) usage();
        if (strcmp(argv[first], "--lib") == 0)
            libPath = argv[first + 1];
        else if (strcmp(argv[first], "--plugins") == 0)
            pluginDir = argv[first + 1];
        else if (strcmp(argv[first], "--log") == 0)
            logBase = argv[first + 1];
        else if (strcmp(argv[first], "--play-queue") == 0)
            playQueue = argv[first + 1];
        else if (strcmp(argv[first], "--source") == 0)
            g_queueSource = argv[first + 1];
        else if (strcmp(argv[first], "--cache-ahead") == 0)
            cacheAhead = argv[first + 1];
        else
            usage();
    }
    if (first < argc && strcmp(argv[first], "-h") == 0) help();
    if (!libPath || !*libPath) libPath = "libvantic.so";
    if (playQueue)
    {
        g_queuePath = split_url(playQueue, g_queueOrigin, sizeof g_queueOrigin);
        if (!strstr(playQueue, "://") || !*g_queuePath)
        {
            fprintf(stderr, "vantic_play: --play-queue wants http://host:port/path\n");
            return 2;
        }
    }

    static char generated[3][PATH_MAX];
    const char* locations[256];
    int count = 0;
    int demo = first >= argc;
    if (demo)
    {
        if (!make_tracks(generated)) return 2;
        for (int i = 0; i < 3; ++i) locations[count++] = generated[i];
    }
    for (int i = first; i < argc && count < 256; ++i) locations[count++] = argv[i];

    g_tracks = calloc((size_t)count, sizeof(Track));
    if (!g_tracks) return 2;
    g_trackCount = count;
    for (int i = 0; i < count; ++i)
    {
        Track* t = &g_tracks[i];
        snprintf(t->identifier, sizeof t->identifier, "%d", i + 1);
        const char* slash = strrchr(locations[i], '/');
        snprintf(t->name, sizeof t->name, "%s", slash && slash[1] ? slash + 1 : locations[i]);
        t->location = locations[i];
        if (strstr(locations[i], "://")) split_url(locations[i], t->origin, sizeof t->origin);
    }
    if (demo)
    {
        /* The second half fades out over its last 3 s and the chord fades
         * in over 1 s: an end ramp past -16 dB 3.0 s before the end and a
         * start ramp past it 1.0 s in make a 4 s crossfade, the chord taking
         * over 3 s before the sweep ends. */
        snprintf(g_tracks[1].endRamp, sizeof g_tracks[1].endRamp, "-15 3.0");
        snprintf(g_tracks[2].startRamp, sizeof g_tracks[2].startRamp, "-15 1.0");
    }
    for (int i = 1; i < count; ++i) g_tracks[i].overlapMs = overlap_ms(&g_tracks[i - 1], &g_tracks[i]);

    if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0)
    {
        fprintf(stderr, "vantic_play: pipe: %s\n", strerror(errno));
        return 2;
    }
    g_ttyOut = isatty(STDOUT_FILENO);
    int keys = isatty(STDIN_FILENO);
    int width = terminal_columns();
    load(libPath);
    api.set_logger_callback(on_log, NULL);
    if (logBase) api.initialize_file_logging(logBase);
    if (pluginDir) api.set_plugin_path(pluginDir);
    api.init();
    api.set_player_info("{\"product\":\"vantic_play\",\"platform\":\"Linux\",\"device\":\"command line\"}");
    if (playQueue)
    {
        api.on_network_changed(2); /* Wi-Fi: cache ahead by its limit */
        if (cacheAhead) api.set_caching_limit_wifi(atoi(cacheAhead));
    }
    int queueSet = 0;

    const char* capture = getenv("VANTIC_BASS_CAPTURE");
    if (capture && *capture) event_line("capturing the output to %s", capture);

    if (keys) raw_terminal();
    if (keys || g_ttyOut)
    {
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
    }
    struct sigaction resize;
    memset(&resize, 0, sizeof resize);
    resize.sa_handler = on_resize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, NULL);
    atexit(restore_terminal);

    /* The status line follows the engine's reports: at least one a second
     * keeps its clock going. */
    api.set_state_change_max_interval(1);
    api.set_state_callback(on_state, NULL);

    /* With a play queue the player holds the current and the next track, as
     * an application does, and the engine caches ahead from the server's
     * queue; the rest follow one by one. */
    static char json[4 * PATH_MAX];
    int enqueued = 0;
    const int holding = playQueue ? 2 : count;
    for (; enqueued < count && enqueued < holding; ++enqueued)
    {
        item_json(json, sizeof json, &g_tracks[enqueued], locations[enqueued]);
        api.enqueue(json);
        if (enqueued == 0)
            event_line("queued %d track%s%s", count, count == 1 ? "" : "s",
                       keys ? "  (space pause, <- -> seek 10 s, n next, + - volume, q quit)" : "");
    }

    char current[64] = "";
    int skipping = 0;
    int failed = 0;
    double lastPlain = 0;
    State latest; /* the last report of the current item */
    memset(&latest, 0, sizeof latest);
    double end = 0; /* when the current item's end is heard, 0: not known */
    int ended = 0;
    while (!ended)
    {
        struct pollfd fds[2] = {{g_wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, keys ? 2 : 1, -1) < 0 && errno != EINTR)
        {
            fprintf(stderr, "vantic_play: poll: %s\n", strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN)
        {
            char drain[64];
            while (read(g_wake[0], drain, sizeof drain) > 0)
            {
            }
        }
        enum Key key = KeyNone;
        if (keys && (fds[1].revents & (POLLIN | POLLHUP))) key = read_key();
        if (key == KeyClosed)
        {
            keys = 0; /* no more keys: reports only */
            key = KeyNone;
        }
        int redraw = 0;
        if (g_resized)
        {
            g_resized = 0;
            width = terminal_columns();
            redraw = 1;
        }

        State s;
        while (next_report(&s))
        {
            if (strcmp(s.identifier, current) != 0)
            {
                int from = track_index(current);
                int to = track_index(s.identifier);
                if (to >= 0 && from >= 0 && !skipping)
                {
                    if (g_tracks[to].overlapMs > 0)
                        event_line("join %s -> %s: crossfade, %.2f s overlap", g_tracks[from].name,
                                   g_tracks[to].name, g_tracks[to].overlapMs / 1000.0);
                    else
                        event_line("join %s -> %s: gapless", g_tracks[from].name, g_tracks[to].name);
                }
                else if (to >= 0)
                    event_line("playing %s", g_tracks[to].name);
                snprintf(current, sizeof current, "%s", s.identifier);
                skipping = 0;
                if (s.identifier[0]) end = 0;
                for (; to >= 0 && enqueued < count && enqueued < to + holding; ++enqueued)
                {
                    item_json(json, sizeof json, &g_tracks[enqueued], locations[enqueued]);
                    api.enqueue(json);
                }
                if (playQueue && !queueSet && current[0])
                {
                    /* Once a track is current the window has its centre. */
                    static char connections[PATH_MAX + 64];
                    snprintf(connections, sizeof connections, "[{\"uri\":\"");
                    json_escape(connections, sizeof connections, g_queueOrigin);
                    strncat(connections, "\",\"local\":true}]", sizeof connections - strlen(connections) - 1);
                    api.set_play_queue(g_queueSource, "1", g_queuePath, "", connections);
                    event_line("play queue %s", playQueue);
                    queueSet = 1;
                }
            }
            if (!s.identifier[0])
            {
                /* Nothing current: the queue has played out. */
                ended = 1;
                break;
            }
            latest = s;
            follow_end(&end, &s);
            redraw = 1;
        }
        if (ended) break;

        /* A track that cannot be played is skipped at once, with the reason
         * the engine's log gave; so is one whose server cannot be reached
         * (the engine would wait for it). */
        int t = track_index(latest.identifier);
        if (t >= 0 && !g_tracks[t].skipped)
        {
            pthread_mutex_lock(&g_out);
            int unreachable = g_tracks[t].unreachable;
            char reason[64];
            snprintf(reason, sizeof reason, "%s", g_tracks[t].reason);
            pthread_mutex_unlock(&g_out);
            if (strcmp(latest.state, "error") == 0 || (unreachable && strcmp(latest.state, "playing") != 0))
            {
                /* Lines the engine logs on its own threads reach us from its
                 * log delivery thread, which may come a moment after the
                 * report of the error: wait a little for the reason. */
                for (int i = 0; i < 50 && !reason[0]; ++i)
                {
                    usleep(10000);
                    pthread_mutex_lock(&g_out);
                    snprintf(reason, sizeof reason, "%s", g_tracks[t].reason);
                    pthread_mutex_unlock(&g_out);
                }
                if (reason[0])
                    event_line("cannot play %s: %s, skipping it", g_tracks[t].name, reason);
                else
                    event_line("cannot play %s, skipping it", g_tracks[t].name);
                g_tracks[t].skipped = 1;
                failed = 1;
                skipping = 1;
                api.remove(latest.identifier);
                continue;
            }
        }

        float volume = (float)latest.volume;
        switch (key)
        {
        case KeyPause: api.play_pause(); break;
        case KeyBack: api.seek_relative(-10000); break;
        case KeyForward: api.seek_relative(10000); break;
        case KeyNext:
            if (latest.identifier[0])
            {
                skipping = 1;
                api.remove(latest.identifier);
            }
            break;
        case KeyLouder: api.set_volume(volume + 10.0f > 100.0f ? 100.0f : volume + 10.0f); break;
        case KeySofter: api.set_volume(volume - 10.0f < 0.0f ? 0.0f : volume - 10.0f); break;
        case KeyQuit:
            api.stop();
            show_status("[stopped] quit", 1);
            api.destroy();
            return 0;
        case KeyNone:
        case KeyClosed: break;
        }

        if (!redraw || t < 0 || g_tracks[t].skipped) continue;
        char ahead[128] = "";
        if (playQueue)
        {
            pthread_mutex_lock(&g_out);
            if (g_ahead.running[0])
                snprintf(ahead, sizeof ahead, "  cached ahead %d, caching %s", g_ahead.done, g_ahead.running);
            else
                snprintf(ahead, sizeof ahead, "  cached ahead %d", g_ahead.done);
            pthread_mutex_unlock(&g_out);
        }
        char line[512];
        /* Without a terminal the line is printed whole, once a second. */
        format_status(line, sizeof line, &latest, g_tracks[t].name, t, ahead, g_ttyOut ? width : 1 << 20);
        double now = now_seconds();
        int plain = !g_ttyOut && now - lastPlain >= 1.0;
        if (plain) lastPlain = now;
        show_status(line, plain);
    }
    /* The last frames are still on their way to the listener when the
     * queue is reported over: wait until the output has played them (by
     * where the last report put the listener in the last track), so that
     * freeing the device does not cut them, with a little room for the
     * device's own buffer. */
    const double margin = 0.1;
    double left = end > 0 ? end - now_seconds() : 0;
    sleep_seconds((left < 5.0 ? left : 5.0) + margin);
    show_status("[stopped] end of the queue", 1);
    api.set_state_callback(NULL, NULL);
    api.destroy();
    return failed ? 1 : 0;
}
