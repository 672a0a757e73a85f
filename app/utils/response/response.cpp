#include "utils/response/response.h"

// Response and Make are templates; this unit keeps the header compiled on its own.
