/* SPDX-License-Identifier: MIT */
// Test-only entry into the libcurl transport's response reader
// (response.cpp), for the fuzz target that links that unit alone. Hidden:
// not part of the shared object's interface.
#pragma once

#include <stddef.h>

#include "drannel-http.h"

DRANNEL_BEGIN_DECLS

// Splits data into lines (each ending at a line feed, the last one possibly
// without), feeds them one by one through the transport's header callback
// into a fresh transfer record, then releases the collected headers to
// on_header (may be null) as the transport does at the first body bytes.
// No request is ever sent here, so no section can follow a final one.
// Returns 0 when everything was delivered, 1 when on_header asked to stop,
// -1 when collecting a line failed (a zero byte in it, or out of memory),
// -2 when the final header section never ended at its empty line (a cut
// head: nothing delivered). Allocates nothing that outlives the call.
__attribute__((visibility("hidden"))) int drannel_curl_fuzz_headers(const unsigned char *data,
                                                                    size_t n,
                                                                    drannel_on_header_fn on_header,
                                                                    void *user);

DRANNEL_END_DECLS
