// Records and constants shared between the Morvane plug-in and its host.
//
// The host is a 32-bit little-endian process: in FILTER and HOST_FUNCS every
// pointer and every integer fills one 32-bit word, and the compiler checks the
// byte offset of every field the plug-in uses when it builds for that host.
// A 64-bit build (the native test build) keeps the same fields in the same
// order with pointers widened; every integer stays 32 bits.
#ifndef MORVANE_HOST_H
#define MORVANE_HOST_H

#include <stddef.h>
#include <stdint.h>

// The one calling convention of every callback and host service: the
// platform's default C convention, spelled out where the host's ABI has a choice.
#if defined(_WIN32) && defined(__i386__)
#define HOST_CALL __cdecl
#else
#define HOST_CALL
#endif

// Change codes passed to func_update: base plus the control's index.
static const int32_t UPDATE_TRACK_BASE = 0x10000;  // + track bar index
static const int32_t UPDATE_CHECK_BASE = 0x20000;  // + check box index

// One picture pixel, and the form of the tint. 6 bytes.
struct YC_PIXEL {
  int16_t y;   // +0  brightness; the plug-in never reads or writes it
  int16_t cb;  // +2
  int16_t cr;  // +4
};

// One colour, blue at the lowest address. 3 bytes.
struct RGB_PIXEL {
  uint8_t b;  // +0
  uint8_t g;  // +1
  uint8_t r;  // +2
};

// One picture handed to func_proc. The plug-in reads pixels, width, height
// and pitch and writes none of them. 24 bytes on the 32-bit host.
struct FILTER_PROC_INFO {
  int32_t reserved_0;  // +0
  YC_PIXEL *pixels;    // +4   first pixel of the first row
  void *reserved_8;    // +8
  int32_t width;       // +12  pixels to process per row
  int32_t height;      // +16  rows to process
  int32_t pitch;       // +20  row to row distance, in pixels
};

struct FILTER;
struct HOST_FUNCS;

// The plug-in's callbacks. The host calls them on any thread of its own,
// never two at once for one record, in any order; each returns 1.
//
// func_proc: once per picture to filter, with the host-filled words of fp
//   set (track_values, check_values, host_funcs) and fpip describing the
//   picture, which the plug-in edits in place. It calls convert_rgb_to_yc
//   once, then may call refresh_window and run_on_threads; when it returns
//   the picture is done.
// func_init, func_exit: when the host loads and unloads the filter; they
//   read nothing (the host-filled words may be zero).
// func_update: when a control has changed; code is UPDATE_TRACK_BASE + i
//   for track bar i, UPDATE_CHECK_BASE + i for check box i. The plug-in may
//   store into the track and check arrays, then calls refresh_window.
typedef int32_t(HOST_CALL FUNC_PROC)(FILTER *fp, FILTER_PROC_INFO *fpip);
typedef int32_t(HOST_CALL FUNC_INIT)(FILTER *fp);
typedef int32_t(HOST_CALL FUNC_EXIT)(FILTER *fp);
typedef int32_t(HOST_CALL FUNC_UPDATE)(FILTER *fp, int32_t code);
// A worker the plug-in hands to run_on_threads: called once for each
// thread_index in 0 .. thread_count-1 (thread_count >= 1, the same in every
// call), possibly at once on several of the host's threads; param1 and
// param2 are the pointers given to run_on_threads, shared read-only.
typedef void(HOST_CALL MULTI_THREAD_FUNC)(int32_t thread_index, int32_t thread_count,
                                          void *param1, void *param2);

// The filter descriptor, and the record the host passes to every callback.
// 35 words, 140 bytes on the 32-bit host.
struct FILTER {
  int32_t flags;                // +0   the host's flags; the plug-in sets bit 18
  int32_t reserved_4;           // +4
  int32_t reserved_8;           // +8
  const char *name;             // +12
  int32_t track_count;          // +16
  const char **track_name;      // +20  track_count labels, Shift-JIS
  int32_t *track_default;       // +24  the values the track bars start at
  int32_t *track_s;             // +28  each track bar's lowest value (its start)
  int32_t *track_e;             // +32  each track bar's highest value (its end)
  int32_t check_count;          // +36
  const char **check_name;      // +40  check_count labels, Shift-JIS
  int32_t *check_default;       // +44  start states: 0 off, 1 on
  FUNC_PROC *func_proc;         // +48
  FUNC_INIT *func_init;         // +52
  FUNC_EXIT *func_exit;         // +56
  FUNC_UPDATE *func_update;     // +60
  int32_t reserved_64;          // +64
  int32_t *track_values;        // +68  host-filled: the track bars' values now
  int32_t *check_values;        // +72  host-filled: the check boxes now, 0 off, else on
  int32_t reserved_76;          // +76
  int32_t reserved_80;          // +80
  const char *information;      // +84
  int32_t reserved_88;          // +88
  int32_t reserved_92;          // +92
  HOST_FUNCS *host_funcs;       // +96  host-filled
  int32_t reserved_100[10];     // +100 .. +136
};

// The host's services, called by the plug-in from inside a callback, on the
// thread of that callback. Their results are never used.
//
// Slots of the host's service table that the plug-in leaves alone.
typedef void(HOST_CALL HOST_SLOT)(void);
// Right after the plug-in stored into the track or check arrays: the host
// shows the new values on its controls (and may change them again).
typedef int32_t(HOST_CALL REFRESH_WINDOW)(FILTER *fp);
// Writes the YC pixels of count colours into out; the plug-in asks for one,
// both records on its stack. The colour model is the host's.
typedef int32_t(HOST_CALL CONVERT_RGB_TO_YC)(YC_PIXEL *out, const RGB_PIXEL *in, int32_t count);
// Calls worker(i, count, param1, param2) for every i in 0 .. count-1 with a
// count of the host's choosing (at least 1), possibly at once on several
// threads, and returns only when every call has finished: param2 may point
// into the caller's stack.
typedef int32_t(HOST_CALL RUN_ON_THREADS)(MULTI_THREAD_FUNC *worker, void *param1, void *param2);

// The host's service table: 52 slots of function pointers, 208 bytes on the
// 32-bit host. The plug-in uses three and ignores their results.
struct HOST_FUNCS {
  HOST_SLOT *reserved_0[21];             // +0 .. +80
  REFRESH_WINDOW *refresh_window;        // +84   slot 21
  HOST_SLOT *reserved_22[8];             // +88 .. +116
  CONVERT_RGB_TO_YC *convert_rgb_to_yc;  // +120  slot 30
  HOST_SLOT *reserved_31[20];            // +124 .. +200
  RUN_ON_THREADS *run_on_threads;        // +204  slot 51; null: no thread service
};

static_assert(sizeof(YC_PIXEL) == 6, "YC_PIXEL is 6 bytes");
static_assert(offsetof(YC_PIXEL, cb) == 2 && offsetof(YC_PIXEL, cr) == 4, "YC_PIXEL fields");
static_assert(sizeof(RGB_PIXEL) == 3, "RGB_PIXEL is 3 bytes");
static_assert(offsetof(RGB_PIXEL, g) == 1 && offsetof(RGB_PIXEL, r) == 2, "RGB_PIXEL fields");

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(FILTER) == 140, "FILTER is 35 words");
static_assert(offsetof(FILTER, flags) == 0, "FILTER layout");
static_assert(offsetof(FILTER, name) == 12, "FILTER layout");
static_assert(offsetof(FILTER, track_count) == 16, "FILTER layout");
static_assert(offsetof(FILTER, track_name) == 20, "FILTER layout");
static_assert(offsetof(FILTER, track_default) == 24, "FILTER layout");
static_assert(offsetof(FILTER, track_s) == 28, "FILTER layout");
static_assert(offsetof(FILTER, track_e) == 32, "FILTER layout");
static_assert(offsetof(FILTER, check_count) == 36, "FILTER layout");
static_assert(offsetof(FILTER, check_name) == 40, "FILTER layout");
static_assert(offsetof(FILTER, check_default) == 44, "FILTER layout");
static_assert(offsetof(FILTER, func_proc) == 48, "FILTER layout");
static_assert(offsetof(FILTER, func_init) == 52, "FILTER layout");
static_assert(offsetof(FILTER, func_exit) == 56, "FILTER layout");
static_assert(offsetof(FILTER, func_update) == 60, "FILTER layout");
static_assert(offsetof(FILTER, track_values) == 68, "FILTER layout");
static_assert(offsetof(FILTER, check_values) == 72, "FILTER layout");
static_assert(offsetof(FILTER, information) == 84, "FILTER layout");
static_assert(offsetof(FILTER, host_funcs) == 96, "FILTER layout");
static_assert(sizeof(HOST_FUNCS) == 208, "HOST_FUNCS is 52 slots");
static_assert(offsetof(HOST_FUNCS, refresh_window) == 84, "HOST_FUNCS slot 21");
static_assert(offsetof(HOST_FUNCS, convert_rgb_to_yc) == 120, "HOST_FUNCS slot 30");
static_assert(offsetof(HOST_FUNCS, run_on_threads) == 204, "HOST_FUNCS slot 51");
static_assert(sizeof(FILTER_PROC_INFO) == 24, "FILTER_PROC_INFO size");
static_assert(offsetof(FILTER_PROC_INFO, pixels) == 4, "FILTER_PROC_INFO layout");
static_assert(offsetof(FILTER_PROC_INFO, width) == 12, "FILTER_PROC_INFO layout");
static_assert(offsetof(FILTER_PROC_INFO, height) == 16, "FILTER_PROC_INFO layout");
static_assert(offsetof(FILTER_PROC_INFO, pitch) == 20, "FILTER_PROC_INFO layout");
#endif

#endif
