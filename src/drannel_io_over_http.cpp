// placeholder until the module is written
#include "drannel-http.h"
