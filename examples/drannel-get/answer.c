/* SPDX-License-Identifier: MIT */
/* drannel-get: the judge of an answer. What was asked, the version recorded and the
 * answer's status and headers go in; what the answer is, and what to do with its
 * body, come out: no I/O, no messages, no allocation. */
#include "get.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* The Content-Range of an answer; -1 when absent or malformed, or when its
 * range runs backwards or past the length it states: *total is then -1. */
int content_range(const drannel_collect *c, long long *a, long long *b, long long *total)
{
    const char *v = drannel_hdrs_get(&c->hdrs, "Content-Range");
    if (!v) {
        *a = *b = *total = -1;
        return -1;
    }
    if (drannel_content_range(v, a, b, total) != 0) return -1;
    if (*a >= 0 && *b >= 0 && (*b < *a || (*total >= 0 && *b >= *total))) {
        *total = -1;
        return -1;
    }
    return 0;
}

long long content_length(const drannel_collect *c)
{
    const char *v = drannel_hdrs_get(&c->hdrs, "Content-Length");
    char *end;
    long long n;
    if (!v) return -1;
    errno = 0;
    n = strtoll(v, &end, 10);
    return (errno || end == v || *end || n < 0) ? -1 : n;
}

/* Body bytes from byte skip of the answer to the result's last byte. */
static long long limit_from(const struct answer_ask *q, long long skip)
{
    return q->end >= 0 ? span(skip, q->end) : -1;
}

static enum answer_outcome unsatisfied(long long first, const struct validators *recorded,
                                       long long total, struct answer_verdict *vd)
{
    vd->total = total;
    /* The length of another version than the one recorded. */
    if (recorded && recorded->total >= 0 && total >= 0 && total != recorded->total)
        return ANSWER_CHANGED;
    if (total < 0 && recorded) total = recorded->total;
    vd->total = total;
    if (total == first) return ANSWER_COMPLETE;
    if (total >= 0 && total < first) return ANSWER_SHORTER;
    if (total > first) return ANSWER_LONGER;
    return ANSWER_UNSATISFIED;
}

void answer_unsatisfied(long long first, const struct validators *recorded, long long total,
                        struct answer_verdict *vd)
{
    vd->outcome = unsatisfied(first, recorded, total, vd);
}

/* A chunk of a segment: only a 206 for exactly its bytes, of the recorded
 * version, is any use; a 200 or a 416 is If-Range failing (another version)
 * or a server that serves ranges no more. */
static enum answer_outcome segment(const struct answer_ask *q, const struct validators *recorded,
                                   const drannel_collect *c, struct answer_verdict *vd)
{
    const long code = c->code;
    long long a, b, total;
    if (code == 200 || code == 416) return ANSWER_CHANGED;
    if (code != 206) return retryable_status(code) ? ANSWER_HTTP_RETRY : ANSWER_HTTP_ERROR;
    if (content_range(c, &a, &b, &total) != 0 || a != q->first || b < a || b > q->last)
        return ANSWER_WRONG_RANGE;
    if (validators_differ(recorded, c, total)) return ANSWER_CHANGED;
    vd->a = a;
    vd->b = b;
    vd->total = total;
    vd->limit = span(a, b);
    return ANSWER_PART;
}

static enum answer_outcome judge(const struct answer_ask *q, const struct validators *recorded,
                                 const drannel_collect *c, struct answer_verdict *vd)
{
    const long code = c->code;
    long long a, b, total, len;

    if (q->segment) return segment(q, recorded, c, vd);
    if (code == 304 && q->conditional) return ANSWER_NOT_MODIFIED;
    if (code == 416 && q->ranged && (q->last < 0 || q->probe) && q->continuing) {
        /* Nothing at or after the first byte asked: complete, if the length
         * says so and nothing recorded contradicts it. A server that reads
         * Range but not If-Range answers so for a shorter new version. */
        content_range(c, &a, &b, &total);
        vd->total = total;
        if (recorded && validators_contradict(recorded, c, total)) return ANSWER_CHANGED;
        if (total < 0) return ANSWER_NEEDS_LENGTH;
        return unsatisfied(q->first, recorded, total, vd);
    }
    if (code == 416 && q->probe && q->first == 0 && q->end < 0) return ANSWER_EMPTY;
    if (code < 200 || code > 299)
        return retryable_status(code) ? ANSWER_HTTP_RETRY : ANSWER_HTTP_ERROR;
    len = content_length(c);
    /* A part where the whole was asked for is not the resource. (A Range
     * line of the caller's own asked for a part.) */
    if (code == 206 && !q->ranged && !q->caller_range) return ANSWER_PART_FOR_WHOLE;

    if (q->ranged && code == 206) {
        if (content_range(c, &a, &b, &total) != 0 || a != q->first || b < a ||
            (q->last >= 0 && b > q->last))
            return ANSWER_WRONG_RANGE;
        if (recorded && validators_differ(recorded, c, total)) return ANSWER_CHANGED;
        vd->a = a;
        vd->b = b;
        vd->total = total;
        vd->limit = span(a, b);
        vd->unproven = q->continuing && recorded && !q->kept_part && !if_range_value(recorded) &&
                       !q->md5;
        /* Ranges that follow could come from another version of the same
         * length, and nothing would show it; unless an MD5 will check the
         * result, one stream fetches it as one version. */
        if (!recorded && q->probe && !q->md5 && (total < 0 || b < total - 1) &&
            (q->end < 0 || b < q->end)) {
            struct validators own;
            validators_from(&own, c, total);
            if (!if_range_value(&own)) return ANSWER_NO_PROOF;
        }
        return ANSWER_PART;
    }
    vd->total = len;
    if (q->ranged && q->continuing) {
        /* A 200 to a ranged request carries the resource from byte 0. */
        vd->changed = !recorded || validators_differ(recorded, c, len);
        if (q->to_stdout) {
            if (vd->changed) return ANSWER_CHANGED;
            vd->skip = q->first;
            vd->limit = limit_from(q, vd->skip);
            return ANSWER_SKIP_WRITTEN;
        }
        vd->skip = q->origin;
        vd->limit = limit_from(q, vd->skip);
        return ANSWER_RESTART;
    }
    /* What a server that honours ranges answers with a 416. */
    if (q->ranged && q->origin > 0 && len >= 0 && q->origin >= len) return ANSWER_PAST_END;
    vd->skip = q->origin;
    vd->limit = limit_from(q, vd->skip);
    return q->probe ? ANSWER_RANGES_IGNORED : ANSWER_WHOLE;
}

void answer_judge(const struct answer_ask *q, const struct validators *recorded,
                  const drannel_collect *c, struct answer_verdict *vd)
{
    memset(vd, 0, sizeof *vd);
    vd->a = vd->b = vd->total = vd->limit = -1;
    vd->outcome = judge(q, recorded, c, vd);
}

int answer_writes(enum answer_outcome o)
{
    return o == ANSWER_PART || o == ANSWER_WHOLE || o == ANSWER_SKIP_WRITTEN ||
           o == ANSWER_RESTART || o == ANSWER_RANGES_IGNORED;
}

const char *answer_outcome_name(enum answer_outcome o)
{
    static const char *const names[] = {
        "part",  "whole",    "skip_written", "restart",     "ranges_ignored", "changed",
        "no_proof", "empty", "complete",     "needs_length", "shorter",       "longer",
        "unsatisfied", "not_modified", "past_end", "part_for_whole", "wrong_range",
        "http_retry", "http_error"};
    return (unsigned)o < sizeof names / sizeof names[0] ? names[o] : "?";
}
