/* The work queue doing a lights service's job, in miniature. See lights_demo.c. */
#ifndef LIGHTS_DEMO_H
#define LIGHTS_DEMO_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the demonstration for about `duration_ms` milliseconds, printing a timeline to `out`.
 * Returns 0, or 1 when a queue or work could not be set up. */
int lights_demo(int duration_ms, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
