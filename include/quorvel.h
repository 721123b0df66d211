/*
 * quorvel.h - find the exposed field of a digital radiograph.
 *
 * Quorvel finds the rectangle bounded by the straight shadows of the collimator
 * blades in a grey radiograph, so that a host can crop the image to it. The
 * result is defined exactly: the same image gives the same four numbers on every
 * platform and build.
 *
 * This header is plain C and compiles as C89 or later and as C++.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(QUORVEL_BUILDING_LIBRARY)
#    define QUORVEL_API __declspec(dllexport)
#  elif defined(QUORVEL_STATIC)
#    define QUORVEL_API
#  else
#    define QUORVEL_API __declspec(dllimport)
#  endif
   /* The caller removes the arguments (cdecl), as Windows hosts of the DLL expect. */
#  define QUORVEL_CALL __cdecl
#else
#  if defined(QUORVEL_BUILDING_LIBRARY)
#    define QUORVEL_API __attribute__((visibility("default")))
#  else
#    define QUORVEL_API
#  endif
#  define QUORVEL_CALL
#endif

#define QUORVEL_VERSION_MAJOR 1
#define QUORVEL_VERSION_MINOR 0
#define QUORVEL_VERSION_PATCH 0
#define QUORVEL_VERSION_TWEAK 2
#define QUORVEL_VERSION_STRING "1.0.0.2"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * AutoCropDect - detect the crop rectangle of one radiograph.
 *
 * image     width x height unsigned 16-bit samples, row-major, top row first,
 *           each row starting `width` samples after the previous one. Only read.
 *           Samples must grow with exposure: the exposed field is brighter than
 *           the collimator shadow around it.
 * width     samples per row.
 * height    number of rows.
 * left      receives the column of the left border.
 * right     receives the column of the right border.
 * top       receives the row of the top border.
 * bottom    receives the row of the bottom border.
 * bitDepth  significant bits per sample. Above 14 (15, 16 and any larger value)
 *           the samples go through the 16-bit logarithmic tone table; exactly 14
 *           through the 14-bit table; 13 or less (0 and negative values included)
 *           the samples are taken to be on the 12-bit scale 0..4095 already.
 *
 * The four outputs are in the caller's pixels (full resolution) and always even:
 * the detector works on a half-scale image and doubles its result. They are
 * written in the order left, top, right, bottom, so when two output pointers name
 * the same integer it holds the value written last.
 *
 * The call is synchronous, keeps no state between calls, allocates only for the
 * duration of the call and may run on several threads at once, each with its
 * own buffers. It never throws and never reads outside the image it is given.
 *
 * Results for special inputs:
 *   - No blade edge found: the rectangle 60 pixels inside each edge of the
 *     half-scale image doubled: left 60, top 60, right 2*(width/2 - 30),
 *     bottom 2*(height/2 - 30). For a 1000 x 800 image that is 60, 940, 60, 740.
 *   - A usable rectangle (right > left and bottom > top) needs width and height
 *     of at least 122 (a half-scale image of 61 or more). Below that no line can
 *     be detected (edges are sought 30 half-scale pixels in from every side) and
 *     the outputs are that default rectangle, which is then empty or inverted
 *     (right <= left or bottom <= top); for width or height below 2 the
 *     half-scale image is empty and the same default applies (for a 1 x 1 image:
 *     60, -60, 60, -60).
 *   - image NULL, width or height negative, a half-scale image of 2^29 samples or
 *     more (width/2 * height/2 >= 536870912), or working storage that cannot be
 *     obtained: all four outputs are 0.
 *   - A NULL output pointer is not written; the other outputs are.
 *   - With bitDepth 14, half-scale samples of 16384 or more (possible only when
 *     the caller's samples exceed 14 bits) map to 4095, the brightest tone.
 *   - With bitDepth above 14, half-scale samples from 65514 to 65535 (saturated
 *     detector regions) map to 4095, the brightest tone, so the tone scale never
 *     decreases over the whole 16-bit range.
 *   - Inside the detector nothing is read outside the image: a border line traced
 *     beyond an image edge is read along that edge, and a candidate border whose
 *     tilt-corrected position lies outside the image (possible only for very
 *     elongated images) is passed over. A candidate record that cannot be
 *     allocated ends the detection like any other storage failure (zeros).
 */
QUORVEL_API void QUORVEL_CALL AutoCropDect(const uint16_t *image, int32_t width, int32_t height,
                                          int32_t *left, int32_t *right, int32_t *top,
                                          int32_t *bottom, int32_t bitDepth);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
