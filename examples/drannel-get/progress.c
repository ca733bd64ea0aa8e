/* SPDX-License-Identifier: MIT */
/* drannel-get: the progress bar on stderr. */
#include "get.h"

#include <stdio.h>

void progress_draw(struct progress *p, int final)
{
    enum { WIDTH = 30 };
    char bar[WIDTH + 1];
    double secs = now_s() - p->t0, rate, frac;
    int permille, fill, i;

    if (p->on <= 0 || p->total <= 0) return;
    frac = (double)p->now / (double)p->total;
    if (frac > 1.0) frac = 1.0;
    permille = (int)(frac * 1000.0);
    /* A terminal redraws at each new permille; elsewhere only a new hundred prints, so 199 after
       100 is silent and 200 is not. The initial -1 divides to 0, which keeps 0 to 99 silent too
       unless final. */
    if (p->tty ? permille == p->drawn && !final
               : (final ? permille == p->drawn : permille / 100 == p->drawn / 100))
        return;
    p->drawn = permille;
    fill = (int)(frac * WIDTH);
    for (i = 0; i < WIDTH; i++) bar[i] = i < fill ? '#' : '.';
    bar[WIDTH] = '\0';
    /* Bytes resumed from an earlier run are in first and must not inflate the speed. */
    rate = secs > 0 ? (double)(p->now - p->first) / secs / 1048576.0 : 0.0;
    fprintf(stderr, "%s[%s] %5.1f%%  %.1f/%.1f MiB  %.1f MiB/s%s", p->tty ? "\r" : "", bar,
            frac * 100.0, (double)p->now / 1048576.0, (double)p->total / 1048576.0, rate,
            p->tty && !final ? "" : "\n");
}

/* Decides on an automatic bar once the size of the rest is known. */
void progress_decide(struct progress *p)
{
    /* Negative means undecided, and stays so until a total is known; the 0 or 1 set here then
       stands. */
    if (p->on < 0 && p->total >= 0)
        p->on = p->total - p->now >= PROGRESS_AUTO_MIN && p->tty;
}
