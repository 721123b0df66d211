/*
 * A small C host of the Quorvel library. It draws a collimated radiograph, a
 * bright exposed field inside the dark shadow of the collimator blades, asks
 * AutoCropDect for the crop rectangle and prints it under the field it drew.
 */
#include <stdio.h>
#include <stdlib.h>

#include "quorvel.h"

enum { WIDTH = 1200, HEIGHT = 1000, BIT_DEPTH = 16 };

/* The field covers columns FIELD_LEFT to FIELD_RIGHT - 1 and rows FIELD_TOP to
 * FIELD_BOTTOM - 1. */
enum { FIELD_LEFT = 240, FIELD_RIGHT = 960, FIELD_TOP = 180, FIELD_BOTTOM = 820 };

/* Detector noise from a fixed linear congruential sequence, -1024 to 1016, so
 * that every run draws the same image. */
static uint32_t noise_state = 1u;

static int noise(void) {
    noise_state = noise_state * 1664525u + 1013904223u;
    return ((int)(noise_state >> 24) - 128) * 8;
}

int main(void) {
    uint16_t* image;
    int32_t left = 0, right = 0, top = 0, bottom = 0;
    int x, y;

    image = (uint16_t*)malloc(sizeof *image * (size_t)WIDTH * (size_t)HEIGHT);
    if (image == NULL) {
        fputs("c_host: out of memory\n", stderr);
        return 1;
    }
    for (y = 0; y < HEIGHT; ++y) {
        for (x = 0; x < WIDTH; ++x) {
            int inside = x >= FIELD_LEFT && x < FIELD_RIGHT && y >= FIELD_TOP && y < FIELD_BOTTOM;
            image[(size_t)y * WIDTH + (size_t)x] = (uint16_t)((inside ? 30000 : 3000) + noise());
        }
    }

    AutoCropDect(image, WIDTH, HEIGHT, &left, &right, &top, &bottom, BIT_DEPTH);
    free(image);

    printf("field: left=%d right=%d top=%d bottom=%d\n", FIELD_LEFT, FIELD_RIGHT, FIELD_TOP, FIELD_BOTTOM);
    printf("crop:  left=%ld right=%ld top=%ld bottom=%ld\n", (long)left, (long)right, (long)top, (long)bottom);
    return 0;
}
