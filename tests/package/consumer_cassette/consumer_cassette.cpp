// SPDX-License-Identifier: MIT
// Compiles the installed drannel/cassette.hpp (which includes the test kit,
// the C++ face and nlohmann-json) with only what the drannel::cassette target
// brings, and links the installed library.
#include <drannel/cassette.hpp>

int main()
{
    return drannel_http_fake() ? 0 : 1;
}
