/* A stand-in for libonnxruntime.so.1 that reports the version in
   $FAKE_ORT_VERSION and offers no API table, for the loader's checks. */
#include <stdint.h>
#include <stdlib.h>

typedef struct {
    const void* (*GetApi)(uint32_t version);
    const char* (*GetVersionString)(void);
} FakeApiBase;

static const void* get_api(uint32_t version) {
    (void)version;
    return NULL;
}

static const char* version_string(void) {
    const char* v = getenv("FAKE_ORT_VERSION");
    return v ? v : "1.12.0";
}

static const FakeApiBase base = {get_api, version_string};

const FakeApiBase* OrtGetApiBase(void) { return &base; }
