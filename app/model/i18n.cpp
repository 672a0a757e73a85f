#include "model/i18n.h"

// The records are plain aggregates; this unit exists so the header is compiled on its own.
