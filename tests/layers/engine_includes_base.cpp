// Compiled as part of engine/: a downward include, which must be found.
#include "base/result.h"
