/* SPDX-License-Identifier: MIT */
/* drannel-get: the command line. */
#include "get.h"

#include "rate.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Turns the command line into one struct options. parse_args walks argv once, handing numbers,
   ranges, digests and header lines to small parsers that reject malformed text, and it tests
   combinations only after the loop, so the order in which options are given does not matter to
   those tests. What it stores is mostly pointers, into argv or into the static buffers here, so
   argv has to outlive the options and a second parse would overwrite the header lines and
   credentials of the first. The help text is kept as one string, which -h prints to stdout. */
const char usage_text[] =
    "usage: drannel-get [options] URL\n"
    "       drannel-get [options] --input-file LIST\n"
    "  -I, --head              send HEAD instead of GET (implies -i)\n"
    "  -r, --range A-B         only bytes A to B; A- means from A to the end\n"
    "  -H, --header 'N: v'     add a request header line (repeatable)\n"
    "  -o, --output FILE       write the body to FILE instead of stdout\n"
    "  -C, --resume            continue FILE (-o) from where it stopped\n"
    "      --chunk SIZE        fetch in ranged GETs of SIZE bytes (K, M, G suffixes;\n"
    "                          at most 1G)\n"
    "  -j, --parallel N        fetch N ranges at a time on N threads (1 to 32;\n"
    "                          needs -o; chunks of 2M unless --chunk)\n"
    "      --retry N           retry a failed exchange N times (default 3)\n"
    "      --retry-max-time S  stop retrying S seconds after the start (default: no limit)\n"
    "  -i, --include           print the status and the headers to stdout first\n"
    "      --md5               print the MD5 of the body (with -o: of the whole file)\n"
    "      --expect-md5 HEX    fail with status 4 unless that MD5 matches\n"
    "      --sha256            print the SHA-256 of the result (as --md5 does)\n"
    "      --expect-sha256 HEX fail with status 4 unless that SHA-256 matches\n"
    "      --expect-sha512 HEX fail with status 4 unless that SHA-512 matches\n"
    "                          (a Repr-Digest or Content-Digest of the server is\n"
    "                          checked too; a result that fails is moved away)\n"
    "  -N, --if-changed        with a file: only if it changed since the complete\n"
    "                          download that left it (status 6 when not modified)\n"
    "      --json[=FILE]       one JSON line of the result to stdout or FILE\n"
    "      --timeout MS        give up on one exchange after MS milliseconds\n"
    "      --progress          always draw the progress bar on stderr\n"
    "      --no-progress       never draw it (default: on a terminal, above 1 MiB)\n"
    "      --fake              use the fake transport: it serves a generated file at\n"
    "                          " FAKE_DEFAULT_URL " (the default URL) and\n"
    "                          answers 404 to any other URL\n"
    "      --fake-size SIZE    size of that file (default 4K)\n"
    "  -O, --remote-name       write to the file named by the URL's last path segment\n"
    "                          (never one that exists, unless --resume or --force)\n"
    "      --force             let -O replace an existing file\n"
    "      --input-file FILE   download every URL listed in FILE, one a line (- for\n"
    "                          stdin), each to its out=NAME or the name -O would take\n"
    "  -P, --workers N         download N URLs of the list at a time (1 to 64)\n"
    "      --headers-to-all    send the -H lines, -u and the token to every URL of the\n"
    "                          list, not only to those of the first URL's origin\n"
    "  -u, --user USER:PASS    send these credentials (the password may be left out)\n"
    "      --oauth2-bearer TOKEN\n"
    "                          send this bearer token with every request\n"
    "      --limit-rate RATE   pass at most RATE bytes a second in all (K, M, G suffixes)\n"
    "  -v, --verbose           show the request lines that go out, secrets masked (and\n"
    "                          the fake's request summary)\n"
    "  -q, --quiet             no progress and no notices\n"
    "  -h, --help              this text\n"
    "A download to FILE keeps FILE" VALIDATORS_SUFFIX " beside it until it completes: the\n"
    "validators that let --resume prove the file is one version of the resource.\n"
    "Without a strong ETag or a Last-Modified a second before the answer's Date,\n"
    "--chunk and -j fetch in one stream, and a transfer that breaks off starts\n"
    "over, unless a digest given in advance checks the result: --expect-md5,\n"
    "--expect-sha256, --expect-sha512, or a list line's sha256= or sha512=.\n"
    "A Retry-After over an hour ends the retries.\n"
    "Exit status: 0 done, 1 no HTTP response, 2 bad arguments, 3 HTTP status\n"
    "outside 2xx, 4 verification failed, 5 local file error, 6 not modified.\n";

/* Backing store for the -H lines: add_header builds each one in the slot numbered by header_count,
   and o->headers points into it. Being static, the lines stay valid after parse_args returns. */
static char g_lines[MAX_HEADERS][HEADER_LINE_SIZE];
/* -u's argument, cut in two at its first ':'. */
static char g_user[HEADER_LINE_SIZE];


/* A byte count with an optional K, M or G suffix (powers of 1024). */
static int parse_size(const char *s, long long *out)
{
    char *end;
    long long n, unit = 1;
    if (parse_ll(s, &n, &end) != 0) return -1;
    /* A lone suffix letter is consumed here, so that the test below sees the end of the string:
       "10K" gives 10 * 1024 = 10240, while "10KB" stops at the B and is refused. */
    if (*end == 'K' || *end == 'k') unit = 1024LL, end++;
    else if (*end == 'M' || *end == 'm') unit = 1024LL * 1024, end++;
    else if (*end == 'G' || *end == 'g') unit = 1024LL * 1024 * 1024, end++;
    /* Dividing the limit tests for overflow without causing it. With G the quotient is 8589934591,
       so 8589934591G still fits and 8589934592G is refused. *out is written only once this has
       passed. */
    if (*end || n > LLONG_MAX / unit) return -1;
    *out = n * unit;
    return 0;
}

/* A whole number from lo to hi. */
static int parse_int(const char *s, long lo, long hi, long *out)
{
    char *end;
    /* strtol sets errno on overflow but does not clear it on success, so an older error would
       otherwise make a good number look bad. */
    errno = 0;
    /* strtol would skip leading blanks and accept a sign. Requiring a digit first rules out both,
       and the empty string too. */
    if (*s < '0' || *s > '9') return -1;
    *out = strtol(s, &end, 10);
    /* *out has been stored even when this returns -1, so a caller may use it only after a 0. The
       errno test matters most when hi is LONG_MAX, as for --timeout: an overflowing number is
       clamped to exactly that value and would pass the range test. */
    return (errno || *end || *out < lo || *out > hi) ? -1 : 0;
}

/* "A-B" or "A-": first and last byte, -1 for an open end. */
static int parse_range(const char *s, long long *a, long long *b)
{
    char *end;
    /* The dash has to follow the first number directly. *a may already be changed when this fails;
       the caller then gives up on the whole command line. */
    if (parse_ll(s, a, &end) != 0 || *end != '-') return -1;
    s = end + 1;
    /* "500-" ends here with *a = 500 and *b = -1, the same -1 that parse_args stores when no range
       is given. It is therefore range_a, not range_b, that tells whether there is a range. */
    if (*s == '\0') {
        *b = -1;
        return 0;
    }
    /* Both ends are inclusive, so "5-5" is a valid range of one byte, while "9-5" and trailing
       text as in "0-9x" are refused. */
    return (parse_ll(s, b, &end) != 0 || *end || *b < *a) ? -1 : 0;
}

/* "Name: value" from the command line, rebuilt with drannel_header_line so that
 * a line that could break the request is refused here, with a reason. */
static int add_header(struct options *o, const char *arg)
{
    /* The first colon ends the name, so later ones belong to the value: "X-Time: 10:30" has the
       value "10:30". */
    const char *colon = strchr(arg, ':');
    char name[256];
    char *line;
    size_t k;

    if (o->header_count == MAX_HEADERS)
        return fail(EXIT_USAGE, "too many -H lines (at most %d)", MAX_HEADERS);
    if (!colon) return fail(EXIT_USAGE, "header '%s' has no colon", arg);
    k = (size_t)(colon - arg);
    /* k has to stay below the buffer size to leave room for the terminator, so a name has 1 to 255
       bytes. */
    if (k == 0 || k >= sizeof name) return fail(EXIT_USAGE, "header '%s' has a bad name", arg);
    memcpy(name, arg, k);
    name[k] = '\0';
    /* Blanks after the colon are dropped, since drannel_header_line puts the line together again
       from name and value. "X-Empty:" passes an empty value on. */
    colon++;
    while (*colon == ' ' || *colon == '\t') colon++;
    /* The slot is not claimed until header_count goes up at the end, so a refused line does not
       use one up. */
    line = g_lines[o->header_count];
    /* Emptied first so that, after a failure, a first byte that is set can only come from this
       call. The error branch relies on that to tell a line cut short from a refused one. */
    line[0] = '\0';
    if (drannel_header_line(name, colon, line, HEADER_LINE_SIZE) != 0) {
        /* A refusal leaves the line untouched; a line too long leaves it cut. */
        if (line[0]) return fail(EXIT_USAGE, "header '%s' is too long", name);
        /* The same name is tried again without a value to find out which half was refused: if this
           fails too, the name is blamed, otherwise the value. */
        if (drannel_header_line(name, NULL, line, HEADER_LINE_SIZE) != 0)
            return fail(EXIT_USAGE, "refusing header '%s': the name is not a token", arg);
        return fail(EXIT_USAGE, "refusing header '%s': the value holds a control character",
                    name);
    }
    o->headers[o->header_count++] = line;
    return 0;
}

/* Whether s is exactly 32 hex digits, in either case. A shorter string fails at its own
   terminator, which is no hex digit, so nothing past its end is read; the last test refuses a
   longer one. */
static int is_hex32(const char *s)
{
    size_t i;
    for (i = 0; i < 32; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f') ||
              (s[i] >= 'A' && s[i] <= 'F')))
            return 0;
    return s[32] == '\0';
}

/* Consulted only when an option is the last argument, to choose between "needs a value" and
   "unknown option". An option with a value that is added to parse_args belongs in this table too,
   or leaving out its value is reported as an unknown option. */
static int needs_value(const char *a)
{
    static const char *const with_value[] = {
        "-r", "--range", "-H", "--header", "-o", "--output", "--chunk", "--expect-md5",
        "--timeout", "--fake-size", "-j", "--parallel", "--retry", "--retry-max-time",
        "--input-file", "-P", "--workers", "--limit-rate", "-u", "--user", "--oauth2-bearer",
        "--expect-sha256", "--expect-sha512"};
    size_t i;
    for (i = 0; i < sizeof with_value / sizeof with_value[0]; i++)
        if (!strcmp(a, with_value[i])) return 1;
    return 0;
}

/* Fills *o from argv and returns EXIT_OK, or EXIT_USAGE after the reason has been printed; -h ends
   the process instead. Repeating an option with a single value keeps the last one, -H lines add
   up, and a second URL is an error. */
int parse_args(struct options *o, int argc, char **argv)
{
    int i, named;
    memset(o, 0, sizeof *o);
    /* Byte 0 is a valid start of a range, so "no range" has to be -1; the later tests ask for
       range_a >= 0. */
    o->range_a = o->range_b = -1;
    /* Three states: 1 for --progress, 0 for --no-progress, and -1 when neither was given. */
    o->progress = -1;
    o->fake_size = 4096;
    o->retries = DEFAULT_RETRIES;

    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        /* Options that take a value read it from the next argument. */
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        /* How many further arguments this option uses up. Options with a value keep the 1; flags
           and the URL set it to 0, otherwise the argument after them would be skipped. */
        int takes = 1;
        long n;

        if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            fputs(usage_text, stdout);
            exit(EXIT_OK);
        } else if (!strcmp(a, "-I") || !strcmp(a, "--head")) {
            /* HEAD leaves no body to show, so the status and headers are turned on with it. */
            o->head = o->include = 1, takes = 0;
        } else if (!strcmp(a, "-i") || !strcmp(a, "--include")) {
            o->include = 1, takes = 0;
        } else if (!strcmp(a, "-C") || !strcmp(a, "--resume")) {
            o->resume = 1, takes = 0;
        } else if (!strcmp(a, "--md5")) {
            o->md5 = 1, takes = 0;
        } else if (!strcmp(a, "--fake")) {
            o->fake = 1, takes = 0;
        } else if (!strcmp(a, "--progress")) {
            o->progress = 1, takes = 0;
        } else if (!strcmp(a, "--no-progress")) {
            o->progress = 0, takes = 0;
        } else if (!strcmp(a, "-v") || !strcmp(a, "--verbose")) {
            o->verbose = 1, takes = 0;
        } else if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) {
            o->quiet = 1, takes = 0;
        } else if (!strcmp(a, "-O") || !strcmp(a, "--remote-name")) {
            o->remote_name = 1, takes = 0;
        } else if (!strcmp(a, "--force")) {
            o->force = 1, takes = 0;
        } else if (!strcmp(a, "--headers-to-all")) {
            o->headers_to_all = 1, takes = 0;
        } else if (!strcmp(a, "--sha256")) {
            o->sha256 = 1, takes = 0;
        } else if (!strcmp(a, "-N") || !strcmp(a, "--if-changed")) {
            o->if_changed = 1, takes = 0;
        } else if (!strcmp(a, "--json") || !strncmp(a, "--json=", 7)) {
            /* --json=FILE is one argument: a bare --json never takes the next one. */
            o->json = a[6] == '=' ? a + 7 : "-", takes = 0;
            if (!*o->json) return fail(EXIT_USAGE, "--json= needs a file name");
        } else if (a[0] == '-' && a[1] != '\0' && !v) {
            /* Reached by a final argument that starts with a dash and matched no flag above.
               Returning here is what lets the branches below use v without testing it for NULL, so
               flags belong above this point and options with a value below it. A lone "-" is let
               through and ends up as the URL. */
            if (needs_value(a)) return fail(EXIT_USAGE, "%s needs a value", a);
            return fail(EXIT_USAGE, "unknown option %s (see --help)", a);
        } else if (!strcmp(a, "-r") || !strcmp(a, "--range")) {
            if (parse_range(v, &o->range_a, &o->range_b) != 0)
                return fail(EXIT_USAGE, "bad range '%s': use A-B or A- with A <= B", v);
        } else if (!strcmp(a, "-H") || !strcmp(a, "--header")) {
            if (add_header(o, v) != 0) return EXIT_USAGE;
        } else if (!strcmp(a, "-o") || !strcmp(a, "--output")) {
            o->output = v;
        } else if (!strcmp(a, "--chunk")) {
            /* Zero is refused because a chunk of 0 stands for "no --chunk given" in the checks
               after the loop. */
            if (parse_size(v, &o->chunk) != 0 || o->chunk == 0 || o->chunk > MAX_CHUNK)
                return fail(EXIT_USAGE, "bad chunk size '%s' (1 byte to 1G)", v);
        } else if (!strcmp(a, "-j") || !strcmp(a, "--parallel")) {
            if (parse_int(v, 1, MAX_PARALLEL, &n) != 0)
                return fail(EXIT_USAGE, "bad parallel count '%s' (1 to %d)", v, MAX_PARALLEL);
            o->parallel = (int)n;
        } else if (!strcmp(a, "--retry")) {
            /* Zero is allowed here, unlike for -j or -P, and replaces the default count, so that a
               failed exchange is not retried. */
            if (parse_int(v, 0, 1000, &n) != 0)
                return fail(EXIT_USAGE, "bad retry count '%s' (0 to 1000)", v);
            o->retries = (int)n;
        } else if (!strcmp(a, "--retry-max-time")) {
            char *end;
            errno = 0;
            o->retry_max_s = strtod(v, &end);
            /* Written as !(x >= 0) rather than x < 0 so that "nan", which strtod accepts, is
               refused as well; "inf" fails the upper limit. end == v catches text with no number
               in it. */
            if (errno || end == v || *end || !(o->retry_max_s >= 0) || o->retry_max_s > 1e7)
                return fail(EXIT_USAGE, "bad --retry-max-time '%s' (seconds)", v);
        } else if (!strcmp(a, "--expect-md5")) {
            if (!is_hex32(v)) return fail(EXIT_USAGE, "--expect-md5 needs 32 hex digits");
            o->expect_md5 = v;
        } else if (!strcmp(a, "--expect-sha256") || !strcmp(a, "--expect-sha512")) {
            const enum digest_alg alg =
                !strcmp(a, "--expect-sha256") ? DIGEST_SHA256 : DIGEST_SHA512;
            unsigned char md[DIGEST_MAX];
            /* md is scratch space: the digits are parsed only to test them, and the text itself is
               kept. check_setup parses it again into the bytes it compares with. */
            if (digest_hex_parse(v, alg, md) != 0)
                return fail(EXIT_USAGE, "%s needs %zu hex digits", a, 2 * digest_size(alg));
            *(alg == DIGEST_SHA256 ? &o->expect_sha256 : &o->expect_sha512) = v;
        } else if (!strcmp(a, "--timeout")) {
            if (parse_int(v, 1, LONG_MAX, &n) != 0)
                return fail(EXIT_USAGE, "bad timeout '%s' (milliseconds)", v);
            o->timeout_ms = n;
        } else if (!strcmp(a, "--fake-size")) {
            /* The fake transport holds the whole resource in memory. */
            if (parse_size(v, &o->fake_size) != 0 || o->fake_size > FAKE_MAX_SIZE)
                return fail(EXIT_USAGE, "bad size '%s' (at most 1G)", v);
        } else if (!strcmp(a, "--input-file")) {
            o->input_file = v;
        } else if (!strcmp(a, "-P") || !strcmp(a, "--workers")) {
            if (parse_int(v, 1, MAX_WORKERS, &n) != 0)
                return fail(EXIT_USAGE, "bad worker count '%s' (1 to %d)", v, MAX_WORKERS);
            o->workers = (int)n;
        } else if (!strcmp(a, "-u") || !strcmp(a, "--user")) {
            char *colon;
            /* The >= keeps one byte for the terminator, which makes the strcpy below fit. */
            if (strlen(v) >= sizeof g_user) return fail(EXIT_USAGE, "-u: the credentials are too long");
            strcpy(g_user, v);
            /* Cutting at the first colon lets a password contain others: "me:a:b" gives the user
               "me" and the password "a:b". Without a colon the password is NULL, while "me:" gives
               an empty one. The cut is made in the copy, so argv stays as it was. */
            colon = strchr(g_user, ':');
            if (colon) *colon = '\0';
            o->user = g_user;
            o->password = colon ? colon + 1 : NULL;
        } else if (!strcmp(a, "--oauth2-bearer")) {
            o->bearer = v;
        } else if (!strcmp(a, "--limit-rate")) {
            if (rate_parse(v, &o->limit_rate) != 0)
                return fail(EXIT_USAGE, "bad rate '%s' (bytes a second, K, M or G suffix)", v);
        } else if (a[0] == '-' && a[1] != '\0') {
            return fail(EXIT_USAGE, "unknown option %s (see --help)", a);
        } else {
            /* Anything that is not an option lands here. */
            if (o->url) return fail(EXIT_USAGE, "more than one URL ('%s', '%s')", o->url, a);
            o->url = a, takes = 0;
        }
        i += takes;
    }

    if (o->input_file) {
        /* Each line names its URL and its file; nothing of one URL is carried to the next. */
        if (o->url) return fail(EXIT_USAGE, "--input-file takes its URLs from the list, not '%s'", o->url);
        if (o->output) return fail(EXIT_USAGE, "--input-file names each file (out=NAME or -O), not -o");
        /* A digest describes a single result, so one given for the whole list could not fit its
           different files. */
        if (o->head || o->expect_md5 || o->expect_sha256 || o->expect_sha512)
            return fail(EXIT_USAGE, "--input-file takes no --head or --expect-* (a line may give sha256=)");
    } else if (o->workers || o->headers_to_all) {
        /* This has to come before workers gets its default of 1 below, because here a nonzero
           count means that -P was given. */
        return fail(EXIT_USAGE, "-P and --headers-to-all need --input-file");
    }
    if (o->user && o->bearer) return fail(EXIT_USAGE, "-u and --oauth2-bearer exclude each other");
    if (o->remote_name && (o->output || o->head))
        return fail(EXIT_USAGE, "-O names the file itself: no -o, no --head");
    /* The default URL applies only with --fake and outside list mode, and has to be filled in
       before the test for a missing URL. */
    if (!o->url && o->fake && !o->input_file) o->url = FAKE_DEFAULT_URL;
    if (!o->url && !o->input_file) return fail(EXIT_USAGE, "no URL given (see --help)");
    if (!o->workers) o->workers = 1;
    /* A file is named by -o, by -O or by each line of the list. */
    named = o->output || o->remote_name || o->input_file;
    if (o->resume && !named) return fail(EXIT_USAGE, "--resume needs -o FILE");
    /* Both decide at which byte the request starts, one from the file on disk and one from the
       command line. */
    if (o->resume && o->range_a >= 0) return fail(EXIT_USAGE, "--resume and --range exclude each other");
    if (o->head && (o->resume || o->chunk || o->parallel || o->range_a >= 0 || o->output || o->md5 ||
                    o->expect_md5))
        return fail(EXIT_USAGE, "--head takes no range, output, parallel or MD5 options");
    /* -j 1 passes without a file, since a single stream delivers its bytes in order and stdout can
       take them. */
    if (o->parallel > 1 && !named)
        return fail(EXIT_USAGE, "--parallel needs -o FILE: its ranges are written at their offsets");
    if (o->head && (o->expect_sha256 || o->expect_sha512 || o->sha256 || o->if_changed))
        return fail(EXIT_USAGE, "--head takes no digest or --if-changed");
    if (o->if_changed && (!named || o->resume || o->range_a >= 0))
        return fail(EXIT_USAGE, "--if-changed needs a file (-o FILE, -O or --input-file), and takes "
                                "no --resume or --range");
    /* Only the stdout form can collide. With a file named the body stays off stdout, which leaves
       -i as the other writer, and the message names whichever of the two is in the way. */
    if (o->json && !strcmp(o->json, "-") && (!named || o->include))
        return fail(EXIT_USAGE, "--json writes to stdout, where the %s goes: use --json=FILE",
                    named ? "-i output" : "body");
    {
        /* Ranges are ours to ask for; a Range line from -H would fight them. */
        drannel_http_request probe;
        /* A throwaway request, zeroed and given just the header list, so that drannel_header_get
           can search the -H lines. A Range line of the user's own is accepted as long as none of
           the options that produce ranges is set; here even -j 1 counts as one. */
        memset(&probe, 0, sizeof probe);
        probe.headers = o->headers;
        probe.header_count = o->header_count;
        if ((drannel_header_get(&probe, "Range") || drannel_header_get(&probe, "If-Range")) &&
            (o->range_a >= 0 || o->resume || o->chunk || o->parallel))
            return fail(EXIT_USAGE, "use --range, --resume, --chunk or --parallel, not both with a Range header");
    }
    return EXIT_OK;
}
