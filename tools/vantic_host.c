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

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static void usage(void)
{
    fprintf(stderr, "usage: vantic_host [--lib PATH] COMMAND...\n"
                    "  log-callback | log-callback-off | file-log BASE | send LEVEL TEXT | sleep MS\n");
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
        else
            usage();
    }
    vfree(NULL);
    return 0;
}
