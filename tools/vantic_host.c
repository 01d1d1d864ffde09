/*
 * A command-line host: loads libvantic.so with dlopen, as an application
 * does, and drives its exports with the commands given as arguments.
 *
 *   vantic_host [--lib PATH] COMMAND...
 *
 * Commands (run in order):
 *   log-callback          print every log line as "LOG <level> <message>"
 *   log-callback-off      unregister the log callback
 *   file-log BASE         start file logging at BASE (BASE.log, BASE.1.log ...)
 *   send LEVEL TEXT       send TEXT into the library log at LEVEL
 *   sleep MS              wait MS milliseconds
 *   analyze-image W H FILE     print the artwork colours of FILE (raw RGBA8,
 *                              W x H pixels) as the library returns them
 *   analyze-gradient W H FILE  print the gradient colours of FILE likewise
 *   init                  create the engine (vantic_init)
 *   offline-paths JSON    set the offline media directories (a JSON array)
 *   prefer-downloaded N   the adoption policy of offline downloads (0, 1, 2)
 *   assimilate KEY PATH   adopt the offline file of KEY as the cache file
 *                         PATH; prints "ASSIMILATE <result>"
 *   cost-callback         register the network cost callback; each call
 *                         prints "COST <constrained> <expensive>"
 *   enqueue JSON          queue an item
 *   state | queue         print the state document or the queue list
 *   destroy               vantic_destroy
 *
 * The library comes from --lib, else $VANTIC_LIBRARY, else libvantic.so on the
 * loader's search path.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vantic.h"

typedef void (*free_fn)(void*);
typedef void (*set_logger_fn)(vantic_log_cb, void*);
typedef void (*init_file_log_fn)(const char*);
typedef void (*send_log_fn)(int, const char*);
typedef const char* (*analyze_fn)(const unsigned char*, int, int);
typedef void (*void_fn)(void);
typedef void (*text_fn)(const char*);
typedef int (*assimilate_fn)(const char*, const char*);
typedef const char* (*result_fn)(void);
typedef void (*set_cost_fn)(vantic_net_cost_change_cb, void*);

static void* need(void* lib, const char* name)
{
    void* sym = dlsym(lib, name);
    if (!sym)
    {
        fprintf(stderr, "vantic_host: missing export %s\n", name);
        exit(2);
    }
    return sym;
}

static void on_log(int level, const char* message, void* userData)
{
    const char* tag = (const char*)userData;
    flockfile(stdout);
    printf("LOG %d %s%s\n", level, tag ? tag : "", message);
    fflush(stdout);
    funlockfile(stdout);
}

static void on_cost(bool constrained, bool expensive, void* userData)
{
    (void)userData;
    printf("COST %d %d\n", constrained ? 1 : 0, expensive ? 1 : 0);
    fflush(stdout);
}

static void print_result(void* lib, free_fn vfree, const char* exportName)
{
    const char* json = ((result_fn)need(lib, exportName))();
    printf("%s\n", json ? json : "(null)");
    fflush(stdout);
    vfree((void*)json);
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Reads a raw RGBA8 file of exactly width x height pixels; exits on failure. */
static unsigned char* read_rgba(const char* path, int width, int height)
{
    size_t want = (size_t)width * (size_t)height * 4;
    FILE* f = fopen(path, "rb");
    if (!f || width < 1 || height < 1)
    {
        fprintf(stderr, "vantic_host: cannot read %s as %dx%d RGBA\n", path, width, height);
        exit(2);
    }
    unsigned char* pixels = malloc(want);
    size_t got = pixels ? fread(pixels, 1, want, f) : 0;
    fclose(f);
    if (got != want)
    {
        fprintf(stderr, "vantic_host: %s holds fewer than %zu bytes\n", path, want);
        exit(2);
    }
    return pixels;
}

static void analyze(void* lib, free_fn vfree, const char* exportName, char** args)
{
    analyze_fn fn = (analyze_fn)need(lib, exportName);
    int width = atoi(args[0]);
    int height = atoi(args[1]);
    unsigned char* pixels = read_rgba(args[2], width, height);
    const char* json = fn(pixels, width, height);
    printf("%s\n", json ? json : "(null)");
    fflush(stdout);
    vfree((void*)json);
    free(pixels);
}

static void usage(void)
{
    fprintf(stderr, "usage: vantic_host [--lib PATH] COMMAND...\n"
                    "  log-callback | log-callback-off | file-log BASE | send LEVEL TEXT | sleep MS\n"
                    "  analyze-image W H FILE | analyze-gradient W H FILE\n"
                    "  init | offline-paths JSON | prefer-downloaded N | assimilate KEY PATH\n"
                    "  cost-callback | "
                    "enqueue JSON | state | queue | destroy\n");
    exit(2);
}

int main(int argc, char** argv)
{
    const char* libPath = getenv("VANTIC_LIBRARY");
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "--lib") == 0)
    {
        libPath = argv[i + 1];
        i += 2;
    }
    if (!libPath || !*libPath) libPath = "libvantic.so";
    if (i >= argc) usage();

    void* lib = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
    {
        fprintf(stderr, "vantic_host: %s\n", dlerror());
        return 2;
    }
    set_logger_fn set_logger = (set_logger_fn)need(lib, "vantic_set_logger_callback");
    init_file_log_fn init_file_log = (init_file_log_fn)need(lib, "vantic_initialize_file_logging");
    send_log_fn send_log = (send_log_fn)need(lib, "vantic_send_log");
    free_fn vfree = (free_fn)need(lib, "vantic_free");

    for (; i < argc; ++i)
    {
        const char* cmd = argv[i];
        if (strcmp(cmd, "log-callback") == 0)
            set_logger(on_log, NULL);
        else if (strcmp(cmd, "log-callback-off") == 0)
            set_logger(NULL, NULL);
        else if (strcmp(cmd, "file-log") == 0 && i + 1 < argc)
            init_file_log(argv[++i]);
        else if (strcmp(cmd, "send") == 0 && i + 2 < argc)
        {
            int level = atoi(argv[i + 1]);
            send_log(level, argv[i + 2]);
            i += 2;
        }
        else if (strcmp(cmd, "sleep") == 0 && i + 1 < argc)
            sleep_ms(atol(argv[++i]));
        else if (strcmp(cmd, "analyze-image") == 0 && i + 3 < argc)
        {
            analyze(lib, vfree, "vantic_analyze_image", argv + i + 1);
            i += 3;
        }
        else if (strcmp(cmd, "analyze-gradient") == 0 && i + 3 < argc)
        {
            analyze(lib, vfree, "vantic_analyze_image_circular_gradient", argv + i + 1);
            i += 3;
        }
        else if (strcmp(cmd, "init") == 0)
            ((void_fn)need(lib, "vantic_init"))();
        else if (strcmp(cmd, "destroy") == 0)
            ((void_fn)need(lib, "vantic_destroy"))();
        else if (strcmp(cmd, "offline-paths") == 0 && i + 1 < argc)
            ((text_fn)need(lib, "vantic_set_offline_media_paths"))(argv[++i]);
        else if (strcmp(cmd, "prefer-downloaded") == 0 && i + 1 < argc)
            ((void (*)(int))need(lib, "vantic_set_prefer_downloaded_media"))(atoi(argv[++i]));
        else if (strcmp(cmd, "assimilate") == 0 && i + 2 < argc)
        {
            int rc = ((assimilate_fn)need(lib, "vantic_assimilate_offline_media_file"))(argv[i + 1], argv[i + 2]);
            printf("ASSIMILATE %d\n", rc);
            fflush(stdout);
            i += 2;
        }
        else if (strcmp(cmd, "cost-callback") == 0)
            ((set_cost_fn)need(lib, "vantic_network_set_cost_change_callback"))(on_cost, NULL);
        else if (strcmp(cmd, "enqueue") == 0 && i + 1 < argc)
            ((text_fn)need(lib, "vantic_enqueue"))(argv[++i]);
        else if (strcmp(cmd, "state") == 0)
            print_result(lib, vfree, "vantic_get_state");
        else if (strcmp(cmd, "queue") == 0)
            print_result(lib, vfree, "vantic_get_queue");
        else
            usage();
    }
    vfree(NULL);
    return 0;
}
