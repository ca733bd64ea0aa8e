// SPDX-License-Identifier: MIT
// The WinHTTP transport exists only on Windows; on this platform the accessor
// reports it unavailable.
#include "drannel-http.h"

extern "C" const drannel_http *drannel_http_winhttp(void) { return nullptr; }
