// SPDX-License-Identifier: MIT
// drannel/cassette/detail/json.hpp: the JSON type the cassette code names.
#pragma once

#include <nlohmann/json.hpp>

#include "../../http/config.hpp"

namespace drannel::testing {

namespace cassette_detail {

using json = nlohmann::json;

}  // namespace cassette_detail

}  // namespace drannel::testing
