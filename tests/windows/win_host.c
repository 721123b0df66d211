/*
 * win_host.c - a host program that loads the Quorvel library at run time, the way
 * a Windows application loads Quorvel.dll, and prints the four outputs of
 * AutoCropDect for a fixed set of generated images, one line each.
 *
 * The images are made in integer arithmetic only, so they are bit-identical on
 * every platform; the same source built natively on Linux (loading libquorvel.so)
 * must print the same lines as the Windows build under Wine.
 *
 * With --golden DIR it instead runs the generated golden set: DIR/manifest.txt
 * lists one image a line (file width height bitDepth left right top bottom,
 * the last four the golden outputs of the frozen reference), each file holding
 * little-endian uint16 samples written on Linux; every output must equal its
 * golden value.
 *
 *   win_host.exe               Windows: loads Quorvel.dll beside the program
 *   win_host.exe --golden DIR  Windows: the golden set in DIR
 *   win_host.exe --frame-probe Windows: checks the module frame's life in
 *                              QuorvelFrameProbe.dll, the frame's test build
 *   win_host LIBRARY           Linux: loads the shared library LIBRARY
 *   win_host LIBRARY --golden DIR
 *
 * Problems go to stderr and make the exit status non-zero.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define HOST_CDECL __cdecl
#else
#include <dlfcn.h>
#define HOST_CDECL
#endif

/* The caller removes the arguments (cdecl), as the library's export expects. */
typedef void(HOST_CDECL* AutoCropDectFn)(const uint16_t* image, int32_t width, int32_t height, int32_t* left,
                                         int32_t* right, int32_t* top, int32_t* bottom, int32_t bitDepth);

static int failures = 0;

static void fail(const char* what) {
    fprintf(stderr, "win_host: FAIL: %s\n", what);
    ++failures;
}

/* ---- images --------------------------------------------------------------- */

static uint32_t lcg_next(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

/* A value in [lo, hi]. */
static int lcg_range(uint32_t* state, int lo, int hi) { return lo + (int)(lcg_next(state) % (uint32_t)(hi - lo + 1)); }

/*
 * A collimated exposure: a bright field, a rectangle turned by a small tilt with
 * blurred blade edges, inside a dark margin, with darker discs inside the field,
 * a brightness slope from top to bottom and uniform noise. Positions are in
 * pixels; distances from the field are measured in 1/4096 pixel.
 */
typedef struct {
    int width, height;
    int bitDepth; /* passed to AutoCropDect */
    int bits;     /* samples are clamped to 0 .. 2^bits - 1 */
    int background, field;
    int noise;        /* amplitude of the uniform noise */
    int cx, cy;       /* centre of the field */
    int halfW, halfH; /* half extents of the field */
    int tilt;         /* the tilt's sine times 4096 (its cosine is taken as 4096) */
    int ramp;         /* width of a blurred blade edge, at least 1 */
    int slope;        /* field brightness added from top to bottom of the image */
    int discs;        /* darker discs inside the field */
    uint32_t seed;
} Scene;

static uint16_t* make_image(const Scene* s) {
    const size_t count = (size_t)s->width * (size_t)s->height;
    uint16_t* image = (uint16_t*)malloc(count ? count * sizeof(uint16_t) : 1);
    uint32_t rng = s->seed;
    int disc[8][4]; /* x, y, radius, depth */
    const int64_t maxValue = ((int64_t)1 << s->bits) - 1;
    const int64_t ramp = (int64_t)s->ramp * 4096;
    int i, x, y;
    if (image == NULL) return NULL;
    for (i = 0; i < s->discs && i < 8; ++i) {
        disc[i][0] = s->cx + lcg_range(&rng, -s->halfW / 2, s->halfW / 2);
        disc[i][1] = s->cy + lcg_range(&rng, -s->halfH / 2, s->halfH / 2);
        disc[i][2] = lcg_range(&rng, 4, 4 + (s->halfW < s->halfH ? s->halfW : s->halfH) / 3);
        disc[i][3] = lcg_range(&rng, 1, 60); /* percent of the field's contrast */
    }
    for (y = 0; y < s->height; ++y) {
        for (x = 0; x < s->width; ++x) {
            const int64_t dx = x - s->cx, dy = y - s->cy;
            const int64_t u = dx * 4096 + dy * s->tilt;
            const int64_t v = dy * 4096 - dx * s->tilt;
            const int64_t du = (u < 0 ? -u : u) - (int64_t)s->halfW * 4096;
            const int64_t dv = (v < 0 ? -v : v) - (int64_t)s->halfH * 4096;
            const int64_t outside = du > dv ? du : dv; /* > 0 outside the field */
            const int64_t top = s->field + (s->height > 1 ? (int64_t)s->slope * y / (s->height - 1) : 0);
            int64_t contrast = top - s->background, value;
            if (outside >= 0) {
                contrast = 0;
            } else if (-outside < ramp) {
                contrast = contrast * -outside / ramp;
            }
            for (i = 0; i < s->discs && i < 8; ++i) {
                const int64_t ex = x - disc[i][0], ey = y - disc[i][1];
                const int64_t r2 = (int64_t)disc[i][2] * disc[i][2], d2 = ex * ex + ey * ey;
                if (d2 < r2) contrast -= contrast * disc[i][3] * (r2 - d2) / (100 * r2);
            }
            value = s->background + contrast;
            if (s->noise > 0) value += lcg_range(&rng, -s->noise, s->noise);
            if (value < 0) value = 0;
            if (value > maxValue) value = maxValue;
            image[(size_t)y * (size_t)s->width + (size_t)x] = (uint16_t)value;
        }
    }
    return image;
}

static void run(AutoCropDectFn crop, const char* name, const Scene* s) {
    int32_t left = -7, right = -7, top = -7, bottom = -7;
    uint16_t* image = make_image(s);
    if (image == NULL) {
        fail("cannot allocate a test image");
        return;
    }
    crop(image, s->width, s->height, &left, &right, &top, &bottom, s->bitDepth);
    printf("%s %dx%d bitDepth %d: left %d right %d top %d bottom %d\n", name, s->width, s->height, s->bitDepth,
           (int)left, (int)right, (int)top, (int)bottom);
    free(image);
}

/* A field centred in the image with the given margins. */
static Scene collimated(int width, int height, int bits, int background, int field, int noise, int margin, int tilt,
                        uint32_t seed) {
    Scene s;
    memset(&s, 0, sizeof s);
    s.width = width;
    s.height = height;
    s.bitDepth = bits;
    s.bits = bits;
    s.background = background;
    s.field = field;
    s.noise = noise;
    s.cx = width / 2;
    s.cy = height / 2;
    s.halfW = width / 2 - margin;
    s.halfH = height / 2 - margin;
    s.tilt = tilt;
    s.ramp = 3;
    s.slope = (field - background) / 8;
    s.discs = 3;
    s.seed = seed;
    return s;
}

static Scene uniform(int width, int height, int bits, int value) {
    Scene s = collimated(width, height, bits, value, value, 0, 0, 0, 1);
    s.slope = 0;
    s.discs = 0;
    return s;
}

static void run_all(AutoCropDectFn crop) {
    static const int depths[] = {16, 15, 14, 13, 12, 0};
    Scene s;
    uint32_t rng = 20240601u;
    char name[32];
    int i;

    /* Straight and tilted fields at the three usual depths. */
    s = collimated(1000, 800, 16, 2500, 42000, 600, 110, 0, 11);
    run(crop, "straight-16", &s);
    s = collimated(1200, 1000, 16, 1800, 38000, 500, 140, 215, 12);
    run(crop, "tilted+3-16", &s);
    s = collimated(900, 1100, 14, 600, 12500, 150, 120, -358, 13);
    run(crop, "tilted-5-14", &s);
    s = collimated(777, 555, 12, 300, 3600, 40, 90, 71, 14);
    run(crop, "odd-tilted+1-12", &s);
    s = collimated(2000, 2400, 16, 3000, 50000, 800, 200, -143, 15);
    run(crop, "large-tilted-2-16", &s);
    s = collimated(1000, 800, 16, 2500, 42000, 600, 110, 1200, 16);
    run(crop, "tilted+17-16", &s);

    /* The same exposure read at every kind of depth. */
    for (i = 0; i < (int)(sizeof depths / sizeof depths[0]); ++i) {
        s = collimated(640, 480, 12, 250, 3900, 30, 70, 100, 17);
        s.bitDepth = depths[i];
        sprintf(name, "depth-as-%d", depths[i]);
        run(crop, name, &s);
    }

    /* Samples outside the range that bitDepth names. */
    s = collimated(800, 600, 16, 2000, 30000, 300, 90, 40, 18);
    s.bitDepth = 12;
    run(crop, "16-bit-read-as-12", &s);
    s.bitDepth = 14;
    run(crop, "16-bit-read-as-14", &s);

    /* Saturated detector regions: the field clips at 65535. */
    s = collimated(1000, 800, 16, 4000, 65535, 400, 120, 90, 19);
    s.slope = 8000;
    run(crop, "saturated-16", &s);
    s = uniform(400, 300, 16, 65535);
    run(crop, "uniform-65535", &s);

    /* A field that leaves the image on the left: no blade there. */
    s = collimated(1000, 800, 16, 2500, 42000, 600, 110, 50, 20);
    s.cx = 380;
    run(crop, "open-left-16", &s);
    /* A faint field: little contrast above the noise. */
    s = collimated(1000, 800, 14, 4000, 4600, 250, 150, -60, 21);
    run(crop, "faint-14", &s);
    /* Reversed polarity: a dark field in a bright margin. */
    s = collimated(800, 800, 16, 40000, 3000, 500, 100, 30, 22);
    run(crop, "dark-field-16", &s);

    /* Uniform images: no line, the default rectangle. */
    s = uniform(1000, 800, 16, 30000);
    run(crop, "uniform-16", &s);
    s = uniform(1001, 801, 16, 30000);
    run(crop, "uniform-odd-16", &s);
    s = uniform(1000, 800, 12, 2000);
    run(crop, "uniform-12", &s);
    s = uniform(1000, 800, 14, 0);
    run(crop, "uniform-zero-14", &s);

    /* Tiny and odd sizes, down to where the margins no longer fit. */
    s = uniform(1, 1, 16, 1000);
    run(crop, "tiny-1x1", &s);
    s = uniform(2, 2, 16, 1000);
    run(crop, "tiny-2x2", &s);
    s = uniform(3, 5, 12, 100);
    run(crop, "tiny-3x5", &s);
    s = collimated(61, 61, 16, 1000, 30000, 100, 10, 0, 23);
    run(crop, "small-61", &s);
    s = collimated(121, 123, 16, 1000, 30000, 100, 20, 0, 24);
    run(crop, "small-121x123", &s);
    s = collimated(122, 122, 16, 1000, 30000, 100, 20, 0, 25);
    run(crop, "small-122", &s);
    s = collimated(130, 127, 12, 100, 3000, 20, 22, 30, 26);
    run(crop, "small-130x127", &s);
    s = collimated(2000, 130, 16, 1000, 30000, 300, 25, 10, 27);
    run(crop, "strip-2000x130", &s);
    s = uniform(0, 0, 16, 0);
    run(crop, "empty-0x0", &s);

    /* Generated scenes, each with its own size, depth, placement, tilt and noise. */
    for (i = 0; i < 40; ++i) {
        const int depth = depths[lcg_range(&rng, 0, 5)];
        const int bits = depth > 14 ? 16 : depth == 14 ? 14 : 12;
        const int top = (1 << bits) - 1;
        memset(&s, 0, sizeof s);
        s.width = lcg_range(&rng, 150, 1400);
        s.height = lcg_range(&rng, 150, 1400);
        s.bitDepth = depth;
        s.bits = bits;
        s.background = lcg_range(&rng, 0, top / 6);
        s.field = lcg_range(&rng, top / 3, top);
        s.noise = lcg_range(&rng, 0, top / 40);
        s.cx = s.width / 2 + lcg_range(&rng, -s.width / 8, s.width / 8);
        s.cy = s.height / 2 + lcg_range(&rng, -s.height / 8, s.height / 8);
        s.halfW = lcg_range(&rng, s.width / 5, s.width / 2 + 20);
        s.halfH = lcg_range(&rng, s.height / 5, s.height / 2 + 20);
        s.tilt = lcg_range(&rng, -720, 720);
        s.ramp = lcg_range(&rng, 1, 8);
        s.slope = lcg_range(&rng, -(s.field - s.background) / 6, (s.field - s.background) / 6);
        s.discs = lcg_range(&rng, 0, 5);
        s.seed = lcg_next(&rng);
        sprintf(name, "scene-%02d", i);
        run(crop, name, &s);
    }

    /* Arguments that the library refuses: all four outputs are 0. */
    {
        int32_t l = -7, r = -7, t = -7, b = -7;
        uint16_t one = 0;
        crop(NULL, 100, 100, &l, &r, &t, &b, 16);
        printf("null-image: left %d right %d top %d bottom %d\n", (int)l, (int)r, (int)t, (int)b);
        l = r = t = b = -7;
        crop(&one, -4, 100, &l, &r, &t, &b, 16);
        printf("negative-width: left %d right %d top %d bottom %d\n", (int)l, (int)r, (int)t, (int)b);
    }
}

/* ---- the golden set ---------------------------------------------------------- */

/* The samples of a raw file, or NULL (with a failure counted) when it does not
   hold exactly `count` of them. */
static uint16_t* read_raw(const char* path, size_t count) {
    FILE* in = fopen(path, "rb");
    unsigned char* bytes = (unsigned char*)malloc(count ? 2 * count : 1);
    uint16_t* samples = (uint16_t*)malloc(count ? count * sizeof(uint16_t) : 1);
    size_t i, got = 0;
    int extra = EOF;
    if (in != NULL && bytes != NULL) {
        got = fread(bytes, 1, 2 * count, in);
        extra = fgetc(in);
    }
    if (in != NULL) fclose(in);
    if (bytes == NULL || samples == NULL || got != 2 * count || extra != EOF) {
        fprintf(stderr, "win_host: FAIL: %s does not hold %lu samples\n", path, (unsigned long)count);
        ++failures;
        free(bytes);
        free(samples);
        return NULL;
    }
    for (i = 0; i < count; ++i) samples[i] = (uint16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    free(bytes);
    return samples;
}

static void run_golden(AutoCropDectFn crop, const char* dir) {
    char path[1024], file[256];
    int width, height, bitDepth, want[4], images = 0, differ = 0;
    FILE* manifest;
    if (strlen(dir) > 700) {
        fail("golden folder name too long");
        return;
    }
    sprintf(path, "%s/manifest.txt", dir);
    manifest = fopen(path, "r");
    if (manifest == NULL) {
        fprintf(stderr, "win_host: FAIL: cannot open %s\n", path);
        ++failures;
        return;
    }
    while (fscanf(manifest, "%255s %d %d %d %d %d %d %d", file, &width, &height, &bitDepth, &want[0], &want[1],
                  &want[2], &want[3]) == 8) {
        int32_t left = -7, right = -7, top = -7, bottom = -7;
        uint16_t* image;
        sprintf(path, "%s/%s", dir, file);
        image = read_raw(path, (size_t)width * (size_t)height);
        if (image == NULL) break;
        crop(image, width, height, &left, &right, &top, &bottom, bitDepth);
        free(image);
        ++images;
        printf("golden %s %dx%d bitDepth %d: left %d right %d top %d bottom %d\n", file, width, height, bitDepth,
               (int)left, (int)right, (int)top, (int)bottom);
        if (left != want[0] || right != want[1] || top != want[2] || bottom != want[3]) {
            fprintf(stderr,
                    "win_host: FAIL: golden %s: left %d right %d top %d bottom %d, "
                    "expected left %d right %d top %d bottom %d\n",
                    file, (int)left, (int)right, (int)top, (int)bottom, want[0], want[1], want[2], want[3]);
            ++differ;
        }
    }
    fclose(manifest);
    printf("golden: %d images, %d differ\n", images, differ);
    failures += differ;
    if (images == 0) fail("no golden image was read");
}

/* ---- loading ---------------------------------------------------------------- */

#ifdef _WIN32

/* The frame probe's events, in the order they came. */
static char frameEvents[512];

__declspec(dllexport) void __cdecl QuorvelFrameEvent(const char* event) {
    if (strlen(frameEvents) + strlen(event) + 2 < sizeof frameEvents) {
        strcat(frameEvents, event);
        strcat(frameEvents, ";");
    }
}

static void expect_events(const char* when, const char* expected) {
    if (strcmp(frameEvents, expected) != 0) {
        fprintf(stderr, "win_host: FAIL: module frame %s: events \"%s\", expected \"%s\"\n", when, frameEvents,
                expected);
        ++failures;
    }
}

static DWORD WINAPI idle_thread(LPVOID unused) {
    (void)unused;
    return 0;
}

/* The application object exists from load to unload; its InitInstance runs once. */
static void probe_frame(void) {
    const char* loaded = "construct unnamed;base InitInstance;attach TRUE;";
    HMODULE module = LoadLibraryA("QuorvelFrameProbe.dll");
    HANDLE thread;
    if (module == NULL) {
        fail("LoadLibraryA(\"QuorvelFrameProbe.dll\")");
        return;
    }
    expect_events("after load", loaded);
    /* A second load only counts a reference, and a new thread is no new process:
       nothing runs again. */
    if (LoadLibraryA("QuorvelFrameProbe.dll") != module) fail("second load gave another module");
    FreeLibrary(module);
    expect_events("after the second load", loaded);
    thread = CreateThread(NULL, 0, idle_thread, NULL, 0, NULL);
    if (thread == NULL || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) fail("thread");
    if (thread != NULL) CloseHandle(thread);
    expect_events("after a thread ran", loaded);
    if (!FreeLibrary(module)) fail("FreeLibrary(QuorvelFrameProbe.dll)");
    expect_events("after unload", "construct unnamed;base InitInstance;attach TRUE;destroy;");
    if (GetModuleHandleA("QuorvelFrameProbe.dll") != NULL) fail("the probe stayed loaded");
}

int main(int argc, char** argv) {
    HMODULE module;
    FARPROC byName, byOrdinal;
    /* Lines end in \n alone, as on Linux, so that the outputs compare byte for byte. */
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc > 1 && strcmp(argv[1], "--frame-probe") == 0) {
        probe_frame();
        return failures == 0 ? 0 : 1;
    }
    module = LoadLibraryA("Quorvel.dll");
    if (module == NULL) {
        fprintf(stderr, "win_host: FAIL: LoadLibraryA(\"Quorvel.dll\"): error %lu\n", GetLastError());
        return 1;
    }
    byName = GetProcAddress(module, "AutoCropDect");
    byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(1));
    if (byName == NULL) fail("AutoCropDect not found by name");
    if (byOrdinal == NULL) fail("nothing found at ordinal 1");
    if (byName != byOrdinal) fail("ordinal 1 is not AutoCropDect");
    if (byName != NULL) {
        if (argc > 2 && strcmp(argv[1], "--golden") == 0) {
            run_golden((AutoCropDectFn)(void (*)(void))byName, argv[2]);
        } else {
            run_all((AutoCropDectFn)(void (*)(void))byName);
        }
    }
    fflush(stdout);
    if (!FreeLibrary(module)) fail("FreeLibrary(Quorvel.dll)");
    if (GetModuleHandleA("Quorvel.dll") != NULL) fail("Quorvel.dll stayed loaded");
    return failures == 0 ? 0 : 1;
}

#else

int main(int argc, char** argv) {
    void *module, *symbol;
    if (argc != 2 && !(argc == 4 && strcmp(argv[2], "--golden") == 0)) {
        fprintf(stderr, "usage: win_host LIBRARY [--golden DIR]\n");
        return 2;
    }
    module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "win_host: FAIL: dlopen: %s\n", dlerror());
        return 1;
    }
    symbol = dlsym(module, "AutoCropDect");
    if (symbol == NULL) {
        fail("AutoCropDect not found");
    } else {
        AutoCropDectFn crop;
        memcpy(&crop, &symbol, sizeof crop);
        if (argc == 4) {
            run_golden(crop, argv[3]);
        } else {
            run_all(crop);
        }
    }
    fflush(stdout);
    dlclose(module);
    return failures == 0 ? 0 : 1;
}

#endif
