#include "utils/nullable/nullable.h"

// GetNil is a template; this unit keeps the header compiled on its own.
