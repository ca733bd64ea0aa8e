// SPDX-License-Identifier: MIT
// drannel/http/handlers.hpp: what a header or body handler may return (the
// noexcept trampolines that call handlers from C are in detail/delivery.hpp).
// Part of drannel/http.hpp, whose conventions (5: handlers) hold here.
#pragma once

#include "config.hpp"

namespace drannel::http {

// What a handler may return besides void and bool.
enum class control { proceed, stop };

} // namespace drannel::http
