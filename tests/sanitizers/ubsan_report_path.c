// Preloaded into sanitized Python test runs built with SAN=address,undefined. GCC's UBSan runtime runs
// there as a plug-in of ASan's, with its own copy of the report file, and ignores UBSAN_OPTIONS' log_path
// (GCC bug 94328): its reports would go to stderr, which the tests often capture or drop for the
// processes they start. This hands that copy the path, as the runtime does when it runs alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void set_ubsan_report_path(void) {
    const char* options = getenv("UBSAN_OPTIONS");
    const char* at = options ? strstr(options, "log_path=") : NULL;
    if (!at) return;
    at += strlen("log_path=");
    static char path[4096];
    const size_t n = strcspn(at, ":");
    if (n == 0 || n >= sizeof path) return;
    memcpy(path, at, n);
    path[n] = '\0';
    // Preloaded before this library, so already in the process: look it up, never load it.
    void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!ubsan) return;
    void (*set_report_path)(const char*) = (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path");
    if (set_report_path) set_report_path(path);
}
